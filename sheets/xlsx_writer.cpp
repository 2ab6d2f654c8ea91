#include "sheets/xlsx_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <map>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/strings.h"
#include "sheets/deflate.h"
#include "sheets/zip.h"

namespace sheets {
namespace {

constexpr std::string_view kDeclaration =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view kMainNamespace =
    "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kRelationships =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kPackageRelationships =
    "http://schemas.openxmlformats.org/package/2006/relationships";

// Chunks of the large parts, each made and deflated on its own: big enough that deflating them
// apart costs little in size, small enough that every core gets some.
constexpr std::size_t kCellsPerChunk = 8192;
constexpr std::size_t kCharactersPerChunk = std::size_t{1} << 17;
// The sheets' markup repeats itself so much that a level below the default loses little: at
// 60,000 register rows, 37% less time deflating the sheet for 3% more of its deflated bytes.
constexpr int kSheetLevel = 5;
// A part that may reach this size gets 64-bit sizes in the zip container.
constexpr std::uint64_t kLargePart = std::uint64_t{0xFFFFFFFF} - (std::uint64_t{1} << 20);

// ---- Writing XML ------------------------------------------------------------------------------

void Append(std::string& out, std::uint64_t n) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

// The shortest decimal form that reads back as the same double.
void AppendDouble(std::string& out, double value) {
  char digits[32];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// A measure converted from other units, to 15 significant digits, so that 21.6 points read as
// 0.3 inches rather than as the nearest double's 0.30000000000000004.
void AppendMeasure(std::string& out, double value) {
  char digits[32];
  const auto end =
      std::to_chars(digits, digits + sizeof digits, value, std::chars_format::general, 15).ptr;
  out.append(digits, end);
}

// A UTF-8 text as an attribute value or element content.
void AppendEscaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
}

// A number format code (UTF-8) as an attribute value: with the texts' escape "_xHHHH_" for what
// XML 1.0 cannot hold or an attribute would not keep (control characters, U+FFFE, U+FFFF) and
// for an underscore that starts what reads as such an escape.
void AppendFormatCode(std::string& out, std::string_view code) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto escape = [&out](unsigned unit) {
    const char e[7] = {'_',
                       'x',
                       kHex[unit >> 12 & 15],
                       kHex[unit >> 8 & 15],
                       kHex[unit >> 4 & 15],
                       kHex[unit & 15],
                       '_'};
    out.append(e, sizeof e);
  };
  for (std::size_t i = 0; i < code.size(); ++i) {
    const auto c = static_cast<unsigned char>(code[i]);
    const bool escape_like = c == '_' && i + 7 <= code.size() && code[i + 1] == 'x' &&
                             code[i + 6] == '_' &&
                             std::all_of(code.begin() + static_cast<std::ptrdiff_t>(i) + 2,
                                         code.begin() + static_cast<std::ptrdiff_t>(i) + 6,
                                         [](char h) { return platform::HexDigitValue(h) >= 0; });
    if (c < 0x20 || escape_like) {
      escape(c);
    } else if (code.compare(i, 3, "\xEF\xBF\xBE") == 0 || code.compare(i, 3, "\xEF\xBF\xBF") == 0) {
      escape(code[i + 2] == '\xBE' ? 0xFFFE : 0xFFFF);
      i += 2;
    } else {
      AppendEscaped(out, code.substr(i, 1));
    }
  }
}

// Column letters of a 0-based column.
void AppendColumnName(std::string& out, std::uint32_t column) {
  char letters[4];
  int n = 0;
  for (std::uint32_t c = column + 1; c > 0; c = (c - 1) / 26)
    letters[n++] = static_cast<char>('A' + (c - 1) % 26);
  while (n > 0) out += letters[--n];
}

void AppendCellName(std::string& out, std::uint32_t row, std::uint32_t column) {
  AppendColumnName(out, column);
  Append(out, std::uint64_t{row} + 1);
}

// ---- Texts ------------------------------------------------------------------------------------
//
// A text goes into the file in UTF-8 with XML's escapes for &, < and > and with the format's own
// escape "_xHHHH_" (a UTF-16 unit in hex) for every unit that XML 1.0 cannot hold: NUL and the
// other control characters but tab and LF, U+FFFE, U+FFFF and a surrogate without its other half;
// CR too, which XML would read as LF. An underscore that starts what reads as such an escape is
// written as one itself, "_x005F_", so that a reader that decodes the escapes gets the text back.

bool NeedsEscape(char16_t unit) {
  return (unit < 0x20 && unit != u'\t' && unit != u'\n') || unit >= 0xFFFE;
}

void AppendUnitEscape(std::string& out, char16_t unit) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const char escape[7] = {
      '_', 'x', kHex[unit >> 12], kHex[unit >> 8 & 15], kHex[unit >> 4 & 15], kHex[unit & 15], '_'};
  out.append(escape, sizeof escape);
}

bool IsHex(char16_t c) { return c < 0x80 && platform::HexDigitValue(static_cast<char>(c)) >= 0; }

// Whether the text holds "_xHHHH_" from position `i` on.
bool StartsEscapeLike(const TextStore::View& text, std::size_t i) {
  if (i + 7 > text.length || text.At(i + 1) != u'x' || text.At(i + 6) != u'_') return false;
  for (std::size_t k = i + 2; k < i + 6; ++k)
    if (!IsHex(text.At(k))) return false;
  return true;
}

// The form in the file of every byte of the code page, '_' aside: up to seven bytes.
struct ByteForms {
  char bytes[256][8] = {};
  std::uint8_t length[256] = {};
  constexpr ByteForms() {
    constexpr char kHex[] = "0123456789ABCDEF";
    for (int b = 0; b < 256; ++b) {
      char* out = bytes[b];
      std::string_view form(platform::cp1251::kUtf8Forms.bytes[b],
                            platform::cp1251::kUtf8Forms.length[b]);
      const char escape[7] = {'_', 'x', '0', '0', kHex[b >> 4], kHex[b & 15], '_'};
      if (b == '&') form = "&amp;";
      if (b == '<') form = "&lt;";
      if (b == '>') form = "&gt;";
      if (b < 0x20 && b != '\t' && b != '\n') form = std::string_view(escape, 7);
      for (std::size_t i = 0; i < form.size(); ++i) out[i] = form[i];
      length[b] = static_cast<std::uint8_t>(form.size());
    }
  }
};
constexpr ByteForms kByteForms;

void AppendNarrowText(std::string& out, const TextStore::View& text) {
  const std::size_t start = out.size();
  out.resize(start + std::size_t{text.length} * 8);
  char* at = out.data() + start;
  for (std::size_t i = 0; i < text.length; ++i) {
    const auto byte = static_cast<unsigned char>(text.data[i]);
    if (byte == '_' && StartsEscapeLike(text, i)) {
      static constexpr char kEscapedUnderscore[7] = {'_', 'x', '0', '0', '5', 'F', '_'};
      std::memcpy(at, kEscapedUnderscore, sizeof kEscapedUnderscore);
      at += sizeof kEscapedUnderscore;
      continue;
    }
    std::memcpy(at, kByteForms.bytes[byte], 8);
    at += kByteForms.length[byte];
  }
  out.resize(static_cast<std::size_t>(at - out.data()));
}

void AppendWideText(std::string& out, const TextStore::View& text) {
  for (std::size_t i = 0; i < text.length; ++i) {
    const char16_t unit = text.At(i);
    const char16_t next = i + 1 < text.length ? text.At(i + 1) : 0;
    const bool pair = unit >= 0xD800 && unit < 0xDC00 && next >= 0xDC00 && next < 0xE000;
    const bool lone_surrogate = !pair && unit >= 0xD800 && unit < 0xE000;
    if (NeedsEscape(unit) || lone_surrogate || (unit == u'_' && StartsEscapeLike(text, i))) {
      AppendUnitEscape(out, unit);
    } else if (pair) {
      char utf8[4];
      out.append(utf8, platform::EncodeUtf8(
                           0x10000 + ((char32_t{unit} - 0xD800) << 10) + (next - 0xDC00), utf8));
      ++i;
    } else if (unit == u'&') {
      out += "&amp;";
    } else if (unit == u'<') {
      out += "&lt;";
    } else if (unit == u'>') {
      out += "&gt;";
    } else {
      char utf8[4];
      out.append(utf8, platform::EncodeUtf8(unit, utf8));
    }
  }
}

// A text element's content keeps its spaces only when marked so: leading or trailing ones would
// be dropped by readers otherwise.
bool NeedsPreserve(const TextStore::View& text) {
  if (text.length == 0) return false;
  const auto space = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\n'; };
  return space(text.At(0)) || space(text.At(text.length - 1));
}

// ---- The small parts --------------------------------------------------------------------------

std::string ContentTypes(const Book& book, bool shared_strings) {
  std::string x(kDeclaration);
  x += "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">";
  x += "<Default Extension=\"rels\" "
       "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>";
  x += "<Default Extension=\"xml\" ContentType=\"application/xml\"/>";
  const auto override = [&x](std::string_view part, std::string_view type) {
    x += "<Override PartName=\"";
    x += part;
    x += "\" ContentType=\"";
    x += type;
    x += "\"/>";
  };
  override("/docProps/app.xml",
           "application/vnd.openxmlformats-officedocument.extended-properties+xml");
  override("/docProps/core.xml", "application/vnd.openxmlformats-package.core-properties+xml");
  override("/xl/styles.xml",
           "application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml");
  override("/xl/workbook.xml",
           "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml");
  for (std::size_t i = 0; i < book.sheets.size(); ++i)
    override("/xl/worksheets/sheet" + std::to_string(i + 1) + ".xml",
             "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml");
  if (shared_strings)
    override("/xl/sharedStrings.xml",
             "application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml");
  x += "</Types>";
  return x;
}

std::string RootRels() {
  std::string x(kDeclaration);
  x += "<Relationships xmlns=\"";
  x += kPackageRelationships;
  x += "\"><Relationship Id=\"rId1\" Type=\"";
  x += kRelationships;
  x += "/officeDocument\" Target=\"xl/workbook.xml\"/><Relationship Id=\"rId2\" Type=\"";
  x += kPackageRelationships;
  x += "/metadata/core-properties\" Target=\"docProps/core.xml\"/><Relationship Id=\"rId3\" "
       "Type=\"";
  x += kRelationships;
  x += "/extended-properties\" Target=\"docProps/app.xml\"/></Relationships>";
  return x;
}

std::string AppProperties(const Book& book) {
  std::string x(kDeclaration);
  x += "<Properties "
       "xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\" "
       "xmlns:vt=\"http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes\">"
       "<DocSecurity>0</DocSecurity><ScaleCrop>false</ScaleCrop><HeadingPairs>"
       "<vt:vector size=\"2\" baseType=\"variant\"><vt:variant><vt:lpstr>Worksheets</vt:lpstr>"
       "</vt:variant><vt:variant><vt:i4>";
  Append(x, book.sheets.size());
  x += "</vt:i4></vt:variant></vt:vector></HeadingPairs><TitlesOfParts><vt:vector size=\"";
  Append(x, book.sheets.size());
  x += "\" baseType=\"lpstr\">";
  for (const Sheet& sheet : book.sheets) {
    x += "<vt:lpstr>";
    AppendEscaped(x, sheet.name);
    x += "</vt:lpstr>";
  }
  x += "</vt:vector></TitlesOfParts><LinksUpToDate>false</LinksUpToDate>"
       "<SharedDoc>false</SharedDoc><HyperlinksChanged>false</HyperlinksChanged></Properties>";
  return x;
}

std::string CoreProperties() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::string x(kDeclaration);
  x += "<cp:coreProperties "
       "xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
       "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:dcterms=\"http://purl.org/dc/terms/\" "
       "xmlns:dcmitype=\"http://purl.org/dc/dcmitype/\" "
       "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><dc:creator></dc:creator>"
       "<cp:lastModifiedBy></cp:lastModifiedBy><dcterms:created xsi:type=\"dcterms:W3CDTF\">";
  x += stamp;
  x += "</dcterms:created><dcterms:modified xsi:type=\"dcterms:W3CDTF\">";
  x += stamp;
  x += "</dcterms:modified></cp:coreProperties>";
  return x;
}

// A sheet's name as a formula writes it, quoted.
void AppendQuotedSheetName(std::string& out, const std::string& name) {
  out += '\'';
  for (const char c : name) {
    if (c == '\'') out += '\'';  // an apostrophe in the name is doubled
    AppendEscaped(out, std::string_view(&c, 1));
  }
  out += '\'';
}

// The names of each sheet's filter range (hidden, as the application keeps it) and print titles.
void WriteDefinedNames(std::string& x, const Book& book) {
  bool any = false;
  const auto name = [&](std::string_view what, std::size_t sheet, bool hidden) {
    if (!any) x += "<definedNames>";
    any = true;
    x += "<definedName name=\"";
    x += what;
    x += "\" localSheetId=\"";
    Append(x, sheet);
    x += hidden ? "\" hidden=\"1\">" : "\">";
    AppendQuotedSheetName(x, book.sheets[sheet].name);
    x += '!';
  };
  for (std::size_t i = 0; i < book.sheets.size(); ++i) {
    const Sheet& sheet = book.sheets[i];
    if (sheet.has_autofilter) {
      const Rect& a = sheet.autofilter;
      name("_xlnm._FilterDatabase", i, true);
      x += '$';
      AppendColumnName(x, a.first_column);
      x += '$';
      Append(x, std::uint64_t{a.first_row} + 1);
      x += ":$";
      AppendColumnName(x, a.last_column);
      x += '$';
      Append(x, std::uint64_t{a.last_row} + 1);
      x += "</definedName>";
    }
    if (sheet.page_setup.HasTitleRows()) {
      name("_xlnm.Print_Titles", i, false);
      x += '$';
      Append(x, std::uint64_t{sheet.page_setup.title_first_row} + 1);
      x += ":$";
      Append(x, std::uint64_t{sheet.page_setup.title_last_row} + 1);
      x += "</definedName>";
    }
  }
  if (any) x += "</definedNames>";
}

std::string Workbook(const Book& book) {
  std::string x(kDeclaration);
  x += "<workbook xmlns=\"";
  x += kMainNamespace;
  x += "\" xmlns:r=\"";
  x += kRelationships;
  x += "\"><fileVersion appName=\"xl\" lastEdited=\"4\" lowestEdited=\"4\" rupBuild=\"4505\"/>"
       "<workbookPr/><bookViews><workbookView xWindow=\"240\" yWindow=\"15\" "
       "windowWidth=\"16095\" windowHeight=\"9660\"/></bookViews><sheets>";
  for (std::size_t i = 0; i < book.sheets.size(); ++i) {
    x += "<sheet name=\"";
    AppendEscaped(x, book.sheets[i].name);
    x += "\" sheetId=\"";
    Append(x, i + 1);
    x += "\" r:id=\"rId";
    Append(x, i + 1);
    x += "\"/>";
  }
  x += "</sheets>";
  WriteDefinedNames(x, book);
  x += "<calcPr calcId=\"124519\" fullCalcOnLoad=\"1\"/></workbook>";
  return x;
}

std::string WorkbookRels(const Book& book, bool shared_strings) {
  std::string x(kDeclaration);
  x += "<Relationships xmlns=\"";
  x += kPackageRelationships;
  x += "\">";
  std::size_t id = 0;
  const auto relationship = [&](std::string_view type, const std::string& target) {
    x += "<Relationship Id=\"rId";
    Append(x, ++id);
    x += "\" Type=\"";
    x += kRelationships;
    x += type;
    x += "\" Target=\"";
    x += target;
    x += "\"/>";
  };
  for (std::size_t i = 0; i < book.sheets.size(); ++i)
    relationship("/worksheet", "worksheets/sheet" + std::to_string(i + 1) + ".xml");
  relationship("/styles", "styles.xml");
  if (shared_strings) relationship("/sharedStrings", "sharedStrings.xml");
  x += "</Relationships>";
  return x;
}

// ---- Styles -----------------------------------------------------------------------------------
//
// One cell format (xf) per style of the book's table, in the table's order, so that a cell's
// format number is its style id and the sheets need no mapping. Fonts, fills, borders and number
// formats are each written once and shared by the formats that use them.

// Colour integers are 0x00BBGGRR; the file wants ARGB.
void AppendArgb(std::string& out, std::int32_t color) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::uint32_t rgb = ToRgb(color);
  out += "FF";
  for (int shift = 20; shift >= 0; shift -= 4) out += kHex[rgb >> shift & 15];
}

const char* BorderName(LineWeight weight) {
  switch (weight) {
    case LineWeight::kHairline: return "hair";
    case LineWeight::kThin: return "thin";
    case LineWeight::kMedium: return "medium";
    case LineWeight::kThick: return "thick";
  }
  return "thin";
}

// The index of `value` in `list`, added when new.
template <typename T>
std::size_t IndexIn(std::vector<T>& list, const T& value) {
  const auto it = std::find(list.begin(), list.end(), value);
  if (it != list.end()) return static_cast<std::size_t>(it - list.begin());
  list.push_back(value);
  return list.size() - 1;
}

void WriteNumFmts(std::string& x, const Book& book) {
  if (book.number_formats.size() <= 1) return;
  x += "<numFmts count=\"";
  Append(x, book.number_formats.size() - 1);
  x += "\">";
  for (std::size_t i = 1; i < book.number_formats.size(); ++i) {
    x += "<numFmt numFmtId=\"";
    Append(x, 163 + i);  // the first code of a file's own formats is 164
    x += "\" formatCode=\"";
    AppendFormatCode(x, book.number_formats[i]);
    x += "\"/>";
  }
  x += "</numFmts>";
}

void WriteFont(std::string& x, const FontStyle& font) {
  x += "<font>";
  if (font.bold) x += "<b/>";
  x += "<sz val=\"";
  AppendDouble(x, font.size);
  x += "\"/>";
  if (font.color != kAutomatic) {
    x += "<color rgb=\"";
    AppendArgb(x, font.color);
    x += "\"/>";
  }
  x += "<name val=\"Calibri\"/><family val=\"2\"/></font>";
}

void WriteFill(std::string& x, std::int32_t fill) {
  x += "<fill><patternFill patternType=\"solid\"><fgColor rgb=\"";
  AppendArgb(x, fill);
  x += "\"/><bgColor indexed=\"64\"/></patternFill></fill>";
}

void WriteBorder(std::string& x, LineWeight weight) {
  x += "<border>";
  for (const char* edge : {"left", "right", "top", "bottom"}) {
    x += "<";
    x += edge;
    x += " style=\"";
    x += BorderName(weight);
    x += "\"><color auto=\"1\"/></";
    x += edge;
    x += ">";
  }
  x += "<diagonal/></border>";
}

void WriteXf(std::string& x, const Style& style, std::size_t font, std::size_t fill,
             std::size_t border) {
  const std::size_t number_format = style.number_format == 0 ? 0 : 163 + style.number_format;
  const bool aligned =
      style.halign != HAlign::kGeneral || style.valign != VAlign::kBottom || style.wrap;
  x += "<xf numFmtId=\"";
  Append(x, number_format);
  x += "\" fontId=\"";
  Append(x, font);
  x += "\" fillId=\"";
  Append(x, fill);
  x += "\" borderId=\"";
  Append(x, border);
  x += "\" xfId=\"0\"";
  if (number_format != 0) x += " applyNumberFormat=\"1\"";
  if (font != 0) x += " applyFont=\"1\"";
  if (fill != 0) x += " applyFill=\"1\"";
  if (border != 0) x += " applyBorder=\"1\"";
  if (!aligned) {
    x += "/>";
    return;
  }
  x += " applyAlignment=\"1\"><alignment";
  static constexpr const char* kHorizontal[] = {"", "left", "center", "right"};
  static constexpr const char* kVertical[] = {"", "center", "top"};
  if (style.halign != HAlign::kGeneral) {
    x += " horizontal=\"";
    x += kHorizontal[static_cast<int>(style.halign)];
    x += "\"";
  }
  if (style.valign != VAlign::kBottom) {
    x += " vertical=\"";
    x += kVertical[static_cast<int>(style.valign)];
    x += "\"";
  }
  if (style.wrap) x += " wrapText=\"1\"";
  x += "/></xf>";
}

std::string Styles(const Book& book) {
  const StyleTable& table = book.styles;
  std::vector<FontStyle> fonts{table.Get(0).font};
  std::vector<std::int32_t> fills;  // after "none" and the required "gray125"
  std::vector<LineWeight> borders;  // after the empty border
  std::vector<std::tuple<std::size_t, std::size_t, std::size_t>> parts;  // of each style
  for (std::size_t id = 0; id < table.size(); ++id) {
    const Style& s = table.Get(static_cast<std::uint32_t>(id));
    const std::size_t font = IndexIn(fonts, s.font);
    const std::size_t fill = s.fill == kAutomatic ? 0 : 2 + IndexIn(fills, s.fill);
    const std::size_t border =
        s.border_style == LineStyle::kNone ? 0 : 1 + IndexIn(borders, s.border_weight);
    parts.emplace_back(font, fill, border);
  }

  std::string x(kDeclaration);
  x += "<styleSheet xmlns=\"";
  x += kMainNamespace;
  x += "\">";
  WriteNumFmts(x, book);
  x += "<fonts count=\"";
  Append(x, fonts.size());
  x += "\">";
  for (const FontStyle& font : fonts) WriteFont(x, font);
  x += "</fonts><fills count=\"";
  Append(x, fills.size() + 2);
  x += "\"><fill><patternFill patternType=\"none\"/></fill>"
       "<fill><patternFill patternType=\"gray125\"/></fill>";
  for (const std::int32_t fill : fills) WriteFill(x, fill);
  x += "</fills><borders count=\"";
  Append(x, borders.size() + 1);
  x += "\"><border><left/><right/><top/><bottom/><diagonal/></border>";
  for (const LineWeight weight : borders) WriteBorder(x, weight);
  x += "</borders><cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" "
       "borderId=\"0\"/></cellStyleXfs><cellXfs count=\"";
  Append(x, table.size());
  x += "\">";
  for (std::size_t id = 0; id < table.size(); ++id) {
    const auto [font, fill, border] = parts[id];
    WriteXf(x, table.Get(static_cast<std::uint32_t>(id)), font, fill, border);
  }
  x += "</cellXfs><cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/>"
       "</cellStyles><dxfs count=\"0\"/><tableStyles count=\"0\" "
       "defaultTableStyle=\"TableStyleMedium9\" defaultPivotStyle=\"PivotStyleLight16\"/>"
       "</styleSheet>";
  return x;
}

// ---- A worksheet ------------------------------------------------------------------------------

// A column width in characters as the file stores it: the characters of the default font's
// digit (7 pixels) plus the cell's 5 pixels of margin, counted in 1/256 of a digit, and at most
// 255 characters of it.
double StoredWidth(double characters) {
  constexpr double kDigit = 7, kMargin = 5;
  constexpr double kMaxCharacters = (255 * kDigit - kMargin) / kDigit;
  if (characters <= 0) return 0;
  characters = std::min(characters, kMaxCharacters);
  const double pixels = characters < 1 ? std::floor(characters * (kDigit + kMargin) + 0.5)
                                       : std::floor(characters * kDigit + 0.5) + kMargin;
  return static_cast<double>(static_cast<std::uint32_t>(pixels / kDigit * 256)) / 256;
}

class SheetPart {
 public:
  SheetPart(const Book& book, const Sheet& sheet, bool selected)
      : book_(book), sheet_(sheet), selected_(selected) {
    std::size_t cells = 0;
    chunk_starts_.push_back(0);
    for (std::size_t r = 0; r < sheet.rows.size(); ++r) {
      cells += sheet.rows[r].cells.size() + 1;
      if (cells >= kCellsPerChunk && r + 1 < sheet.rows.size()) {
        chunk_starts_.push_back(r + 1);
        cells = 0;
      }
    }
    merged_ = sheet.merged;
    std::erase_if(merged_, [](const Rect& a) {
      // The format keeps no one-cell merged area.
      return a.first_row == a.last_row && a.first_column == a.last_column;
    });
    std::stable_sort(merged_.begin(), merged_.end(),
                     [](const Rect& a, const Rect& b) { return a.first_row < b.first_row; });
  }

  std::size_t chunks() const { return chunk_starts_.size(); }

  // At least the size of the part.
  std::uint64_t Bound() const {
    std::uint64_t bytes = 4096 + 6 * sheet_.page_setup.center_footer.size() +
                          96 * sheet_.columns.size() + 64 * merged_.size();
    for (const Row& row : sheet_.rows) bytes += 96 + 72 * std::uint64_t{row.cells.size()};
    return bytes;
  }

  // The text cells of the chunks made so far.
  std::uint64_t text_cells() const { return text_cells_; }

  void Make(std::size_t chunk, std::string& x) const {
    if (chunk == 0) WriteHead(x);
    const std::size_t first = chunk_starts_[chunk];
    const std::size_t last =
        chunk + 1 < chunk_starts_.size() ? chunk_starts_[chunk + 1] : sheet_.rows.size();
    std::uint64_t texts = 0;
    for (std::size_t r = first; r < last; ++r) WriteRow(x, static_cast<std::uint32_t>(r), texts);
    text_cells_ += texts;
    if (chunk + 1 == chunk_starts_.size()) WriteTail(x);
  }

 private:
  void WriteHead(std::string& x) const {
    x += kDeclaration;
    x += "<worksheet xmlns=\"";
    x += kMainNamespace;
    x += "\" xmlns:r=\"";
    x += kRelationships;
    x += "\">";
    WriteDimension(x);
    WriteSheetViews(x);
    x += "<sheetFormatPr defaultRowHeight=\"15\"/>";
    WriteCols(x);
    x += "<sheetData>";
  }

  // The area of the cells, merged areas and rows of a height of their own.
  void WriteDimension(std::string& x) const {
    std::uint32_t first_row = UINT32_MAX, last_row = 0, first_column = UINT32_MAX, last_column = 0;
    const auto take = [&](std::uint32_t row, std::uint32_t first, std::uint32_t last) {
      first_row = std::min(first_row, row);
      last_row = std::max(last_row, row);
      first_column = std::min(first_column, first);
      last_column = std::max(last_column, last);
    };
    for (std::size_t r = 0; r < sheet_.rows.size(); ++r) {
      const Row& row = sheet_.rows[r];
      if (!row.cells.empty())
        take(static_cast<std::uint32_t>(r), row.cells.front().column, row.cells.back().column);
      else if (row.custom_height)
        take(static_cast<std::uint32_t>(r), first_column == UINT32_MAX ? 0 : first_column, 0);
    }
    for (const Rect& area : merged_) {
      take(area.first_row, area.first_column, area.last_column);
      take(area.last_row, area.first_column, area.last_column);
    }
    x += "<dimension ref=\"";
    if (first_row == UINT32_MAX) {
      x += "A1";
    } else {
      AppendCellName(x, first_row, first_column);
      if (first_row != last_row || first_column != last_column) {
        x += ':';
        AppendCellName(x, last_row, last_column);
      }
    }
    x += "\"/>";
  }

  void WriteSheetViews(std::string& x) const {
    x += selected_ ? "<sheetViews><sheetView tabSelected=\"1\" workbookViewId=\"0\""
                   : "<sheetViews><sheetView workbookViewId=\"0\"";
    if (!sheet_.view.HasFrozenPanes()) {
      x += "/></sheetViews>";
      return;
    }
    x += '>';
    WritePane(x);
    x += "</sheetView></sheetViews>";
  }

  // Frozen panes: the rows above and the columns left of the split stay in view.
  void WritePane(std::string& x) const {
    const SheetView& view = sheet_.view;
    const char* pane = view.split_rows == 0      ? "topRight"
                       : view.split_columns == 0 ? "bottomLeft"
                                                 : "bottomRight";
    x += "<pane";
    if (view.split_columns > 0) {
      x += " xSplit=\"";
      Append(x, view.split_columns);
      x += '"';
    }
    if (view.split_rows > 0) {
      x += " ySplit=\"";
      Append(x, view.split_rows);
      x += '"';
    }
    x += " topLeftCell=\"";
    AppendCellName(x, view.split_rows, view.split_columns);
    x += "\" activePane=\"";
    x += pane;
    x += "\" state=\"frozen\"/><selection pane=\"";
    x += pane;
    x += "\"/>";
  }

  // Runs of columns with a width or a style of their own.
  void WriteCols(std::string& x) const {
    bool any = false;
    for (const ColumnRun& run : sheet_.columns) {
      if (!run.custom_width && run.style == 0) continue;
      if (!any) x += "<cols>";
      any = true;
      x += "<col min=\"";
      Append(x, std::uint64_t{run.first} + 1);
      x += "\" max=\"";
      Append(x, std::uint64_t{run.last} + 1);
      x += "\" width=\"";
      AppendDouble(x, StoredWidth(run.custom_width ? run.width : kDefaultColumnWidth));
      x += "\"";
      if (run.style != 0) {
        x += " style=\"";
        Append(x, run.style);
        x += "\"";
      }
      if (run.custom_width) x += " customWidth=\"1\"";
      x += "/>";
    }
    if (any) x += "</cols>";
  }

  void WriteRow(std::string& x, std::uint32_t r, std::uint64_t& texts) const {
    const Row& row = sheet_.rows[r];
    if (row.cells.empty() && !row.custom_height) return;
    char number[12];
    const auto number_end = std::to_chars(number, number + sizeof number, r + 1).ptr;
    const std::string_view row_number(number, static_cast<std::size_t>(number_end - number));
    x += "<row r=\"";
    x += row_number;
    x += '"';
    if (row.custom_height) {
      x += " ht=\"";
      AppendDouble(x, row.height);
      x += "\" customHeight=\"1\"";
    }
    if (row.cells.empty()) {
      x += "/>";
      return;
    }
    x += '>';
    for (const Cell& cell : row.cells) WriteCell(x, row_number, cell, texts);
    x += "</row>";
  }

  void WriteCell(std::string& x, std::string_view row_number, const Cell& cell,
                 std::uint64_t& texts) const {
    x += "<c r=\"";
    AppendColumnName(x, cell.column);
    x += row_number;
    x += '"';
    if (cell.style != 0) {
      x += " s=\"";
      Append(x, cell.style);
      x += '"';
    }
    switch (cell.kind) {
      case CellKind::kText:
        // An empty text is no text to a reader: the cell stays, blank.
        if (book_.texts.IsEmpty(cell.text)) break;
        ++texts;
        x += " t=\"s\"><v>";
        Append(x, cell.text);
        x += "</v></c>";
        return;
      case CellKind::kNumber:
        x += "><v>";
        AppendDouble(x, cell.number());
        x += "</v></c>";
        return;
      case CellKind::kBool:
        x += cell.boolean ? " t=\"b\"><v>1</v></c>" : " t=\"b\"><v>0</v></c>";
        return;
      case CellKind::kErrorNA: x += " t=\"e\"><f>NA()</f><v>#N/A</v></c>"; return;
      case CellKind::kBlank: break;
    }
    x += "/>";
  }

  void WriteTail(std::string& x) const {
    x += "</sheetData>";
    WriteAutoFilter(x);
    WriteMergeCells(x);
    WritePageMargins(x);
    WritePageSetup(x);
    WriteHeaderFooter(x);
    x += "</worksheet>";
  }

  void WriteAutoFilter(std::string& x) const {
    if (!sheet_.has_autofilter) return;
    const Rect& a = sheet_.autofilter;
    x += "<autoFilter ref=\"";
    AppendCellName(x, a.first_row, a.first_column);
    x += ':';
    AppendCellName(x, a.last_row, a.last_column);
    x += "\"/>";
  }

  // Margins in inches; the model keeps points.
  void WritePageMargins(std::string& x) const {
    constexpr double kPointsPerInch = 72;
    const PageSetup& page = sheet_.page_setup;
    const std::pair<const char*, double> margins[] = {
        {"left", page.left_margin},     {"right", page.right_margin},
        {"top", page.top_margin},       {"bottom", page.bottom_margin},
        {"header", page.header_margin}, {"footer", page.footer_margin}};
    x += "<pageMargins";
    for (const auto& [name, points] : margins) {
      x += ' ';
      x += name;
      x += "=\"";
      AppendMeasure(x, points / kPointsPerInch);
      x += '"';
    }
    x += "/>";
  }

  void WritePageSetup(std::string& x) const {
    const PageSetup& page = sheet_.page_setup;
    x += "<pageSetup paperSize=\"";
    Append(x, static_cast<std::uint64_t>(std::max(page.paper_size, 0)));
    x += page.landscape ? "\" orientation=\"landscape\"/>" : "\" orientation=\"portrait\"/>";
  }

  void WriteHeaderFooter(std::string& x) const {
    const std::string& footer = sheet_.page_setup.center_footer;
    if (footer.empty()) return;
    x += "<headerFooter><oddFooter>&amp;C";
    AppendEscaped(x, footer);
    x += "</oddFooter></headerFooter>";
  }

  void WriteMergeCells(std::string& x) const {
    if (merged_.empty()) return;
    x += "<mergeCells count=\"";
    Append(x, merged_.size());
    x += "\">";
    for (const Rect& area : merged_) {
      x += "<mergeCell ref=\"";
      AppendCellName(x, area.first_row, area.first_column);
      x += ':';
      AppendCellName(x, area.last_row, area.last_column);
      x += "\"/>";
    }
    x += "</mergeCells>";
  }

  const Book& book_;
  const Sheet& sheet_;
  bool selected_;
  std::vector<std::size_t> chunk_starts_;  // the first row of each chunk
  std::vector<Rect> merged_;
  mutable std::atomic<std::uint64_t> text_cells_{0};
};

// ---- The shared strings -----------------------------------------------------------------------

class SharedStringsPart {
 public:
  SharedStringsPart(const TextStore& texts, std::uint64_t references)
      : texts_(texts), references_(references) {
    std::size_t characters = 0;
    chunk_starts_.push_back(0);
    for (std::size_t id = 0; id < texts.size(); ++id) {
      const std::size_t length = texts.Length(static_cast<std::uint32_t>(id));
      characters += length + 16;
      bound_ += 7 * std::uint64_t{length} + 40;
      if (characters >= kCharactersPerChunk && id + 1 < texts.size()) {
        chunk_starts_.push_back(id + 1);
        characters = 0;
      }
    }
  }

  std::size_t chunks() const { return chunk_starts_.size(); }
  std::uint64_t Bound() const { return bound_ + 1024; }

  void Make(std::size_t chunk, std::string& x) const {
    if (chunk == 0) {
      x += kDeclaration;
      x += "<sst xmlns=\"";
      x += kMainNamespace;
      x += "\" count=\"";
      Append(x, references_);
      x += "\" uniqueCount=\"";
      Append(x, texts_.size());
      x += "\">";
    }
    const std::size_t first = chunk_starts_[chunk];
    const std::size_t last =
        chunk + 1 < chunk_starts_.size() ? chunk_starts_[chunk + 1] : texts_.size();
    // The store's own frame cache is not for threads.
    TextStore::Reader reader(texts_);
    for (std::size_t id = first; id < last; ++id)
      WriteSi(x, reader.Get(static_cast<std::uint32_t>(id)));
    if (chunk + 1 == chunk_starts_.size()) x += "</sst>";
  }

 private:
  static void WriteSi(std::string& x, const TextStore::View& text) {
    if (text.length == 0) {
      x += "<si><t/></si>";
      return;
    }
    x += NeedsPreserve(text) ? "<si><t xml:space=\"preserve\">" : "<si><t>";
    if (text.wide)
      AppendWideText(x, text);
    else
      AppendNarrowText(x, text);
    x += "</t></si>";
  }

  const TextStore& texts_;
  std::uint64_t references_;
  std::vector<std::size_t> chunk_starts_;  // the first text of each chunk
  std::uint64_t bound_ = 0;
};

// ---- The package ------------------------------------------------------------------------------

class File {
 public:
  explicit File(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open");
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  void Close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "close");
  }

 private:
  int fd_;
};

template <typename Part>
void WriteLargePart(ZipWriter& zip, const std::string& name, const Part& part, unsigned threads,
                    int level) {
  zip.BeginEntry(name, part.Bound() >= kLargePart);
  const DeflatedTotals totals = DeflateChunks(
      part.chunks(), [&part](std::size_t i, std::string& out) { part.Make(i, out); },
      [&zip](std::string_view deflated) { zip.Write(deflated); }, threads, level);
  zip.EndEntry(totals);
}

}  // namespace

void WriteXlsx(const Book& book, const std::string& path, const XlsxOptions& options) {
  File file(path);
  WriteXlsx(book, file.fd(), options);
  file.Close();
}

void WriteXlsx(const Book& book, int fd, const XlsxOptions& options) {
  ZipWriter zip(fd);
  const bool shared_strings = book.texts.size() > 0;
  zip.AddEntry("[Content_Types].xml", ContentTypes(book, shared_strings));
  zip.AddEntry("_rels/.rels", RootRels());
  zip.AddEntry("docProps/app.xml", AppProperties(book));
  zip.AddEntry("docProps/core.xml", CoreProperties());
  zip.AddEntry("xl/workbook.xml", Workbook(book));
  zip.AddEntry("xl/_rels/workbook.xml.rels", WorkbookRels(book, shared_strings));
  std::uint64_t text_cells = 0;
  for (std::size_t i = 0; i < book.sheets.size(); ++i) {
    const SheetPart part(book, book.sheets[i], i == 0);
    WriteLargePart(zip, "xl/worksheets/sheet" + std::to_string(i + 1) + ".xml", part,
                   options.threads, kSheetLevel);
    text_cells += part.text_cells();
  }
  // After the sheets, which count the cells that refer to the strings.
  if (shared_strings)
    WriteLargePart(zip, "xl/sharedStrings.xml", SharedStringsPart(book.texts, text_cells),
                   options.threads, kDefaultLevel);
  zip.AddEntry("xl/styles.xml", Styles(book));
  zip.Finish();
}

}  // namespace sheets

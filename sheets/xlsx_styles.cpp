/*
 * Builds the whole styles part as one text from the book's style table and number formats. A first
 * pass over the styles gathers the distinct fonts, fills and borders and notes for each style its
 * indexes into them. Only then are the lists written, followed by one xf per style that refers to
 * them by position. The xfs stand in id order, so a cell's or column's style id serves as its
 * index in the file unchanged.
 */
#include "sheets/xlsx_styles.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <vector>

#include "sheets/xlsx_xml.h"

namespace sheets::xlsx {
namespace {

// Six hex digits, highest first, after an opaque alpha: 0x12AB00 becomes FF12AB00.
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
  // Reached only by a value outside the enumerators.
  return "thin";
}

// The index of `value` in `list`, added when new.
template <typename T>
std::size_t IndexIn(std::vector<T>& list, const T& value) {
  // A linear search, so values keep the order in which they first appear, and an index once given
  // stays valid because the list only grows.
  const auto it = std::find(list.begin(), list.end(), value);
  if (it != list.end()) return static_cast<std::size_t>(it - list.begin());
  list.push_back(value);
  return list.size() - 1;
}

void WriteNumFmts(std::string& x, const Book& book) {
  // Entry 0 stands for the built-in format 0 and is never written; a book with no other has no
  // numFmts element.
  if (book.number_formats.size() <= 1) return;
  x += "<numFmts count=\"";
  Append(x, book.number_formats.size() - 1);
  x += "\">";
  for (std::size_t i = 1; i < book.number_formats.size(); ++i) {
    x += "<numFmt numFmtId=\"";
    // WriteXf adds the same 163, and the two must stay in step: entry 1 is 164 in both.
    Append(x, 163 + i);  // the first code of a file's own formats is 164
    x += "\" formatCode=\"";
    AppendXstring(x, book.number_formats[i], true);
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
  // An automatic color is left out, and the reader picks its own.
  if (font.color != kAutomatic) {
    x += "<color rgb=\"";
    AppendArgb(x, font.color);
    x += "\"/>";
  }
  x += "<name val=\"Calibri\"/><family val=\"2\"/></font>";
}

void WriteFill(std::string& x, std::int32_t fill) {
  // In a solid pattern it is the foreground color that fills the cell.
  x += "<fill><patternFill patternType=\"solid\"><fgColor rgb=\"";
  AppendArgb(x, fill);
  x += "\"/><bgColor indexed=\"64\"/></patternFill></fill>";
}

void WriteBorder(std::string& x, LineWeight weight) {
  x += "<border>";
  // One weight serves all four edges.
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

// The three indexes are positions in the written lists, with the fixed entries at their head
// counted in. Index 0 is the default, so the apply marks are set only for the others.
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
  // Both tables are indexed by the enums' numeric values, so they must follow the order of HAlign
  // and VAlign. The empty first entries are for the defaults, which are not written.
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

}  // namespace

std::string Styles(const Book& book) {
  const StyleTable& table = book.styles;
  // Starting with the font of style 0 makes it font 0, the workbook's default. The table must
  // therefore hold at least that style.
  std::vector<FontStyle> fonts{table.Get(0).font};
  std::vector<std::int32_t> fills;  // after "none" and the required "gray125"
  std::vector<LineWeight> borders;  // after the empty border
  std::vector<std::tuple<std::size_t, std::size_t, std::size_t>> parts;  // of each style
  for (std::size_t id = 0; id < table.size(); ++id) {
    const Style& s = table.Get(static_cast<std::uint32_t>(id));
    const std::size_t font = IndexIn(fonts, s.font);
    // The offset skips the two fixed fills: the first color found gets index 2, and a style
    // without a fill gets 0.
    const std::size_t fill = s.fill == kAutomatic ? 0 : 2 + IndexIn(fills, s.fill);
    // Any line style but none counts as a border here, told apart by weight alone; the first
    // weight found gets index 1, after the empty border.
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
  // Both fixed fills are in the count, as the empty border is in the one for borders.
  Append(x, fills.size() + 2);
  x += "\"><fill><patternFill patternType=\"none\"/></fill>"
       "<fill><patternFill patternType=\"gray125\"/></fill>";
  for (const std::int32_t fill : fills) WriteFill(x, fill);
  x += "</fills><borders count=\"";
  Append(x, borders.size() + 1);
  x += "\"><border><left/><right/><top/><bottom/><diagonal/></border>";
  for (const LineWeight weight : borders) WriteBorder(x, weight);
  // The single base format that the xfId of 0 in each xf and in the Normal style refers to.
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

}  // namespace sheets::xlsx

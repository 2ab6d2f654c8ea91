#include "sheets/xls_writer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/exceptions.h"
#include "platform/strings.h"
#include "sheets/cfb.h"

namespace sheets {
namespace {

enum RecordType : std::uint16_t {
  kBof = 0x0809,
  kEof = 0x000A,
  kCodepage = 0x0042,
  kWindow1 = 0x003D,
  kFont = 0x0031,
  kFormat = 0x041E,
  kXf = 0x00E0,
  kStyle = 0x0293,
  kPalette = 0x0092,
  kBoundsheet = 0x0085,
  kSst = 0x00FC,
  kContinue = 0x003C,
  kExtsst = 0x00FF,
  kIndex = 0x020B,
  kDefaultrowheight = 0x0225,
  kDefcolwidth = 0x0055,
  kColinfo = 0x007D,
  kDimensions = 0x0200,
  kRow = 0x0208,
  kLabelsst = 0x00FD,
  kBlank = 0x0201,
  kMulblank = 0x00BE,
  kNumber = 0x0203,
  kBoolerr = 0x0205,
  kDbcell = 0x00D7,
  kMergedcells = 0x00E5,
  kWindow2 = 0x023E,
};

// Longest record data; longer contents continue in CONTINUE records.
constexpr std::size_t kMaxRecordData = 8224;
constexpr std::uint32_t kRowsPerBlock = 32;
constexpr std::size_t kMergedAreasPerRecord = 1026;
constexpr std::size_t kStyleXfs = 15;                // XF 0..14
constexpr std::uint16_t kDefaultCellXf = kStyleXfs;  // XF 15, the default style's
constexpr std::uint16_t kFirstCustomFormat = 164;
constexpr std::size_t kMaxFormatLength = 255;
constexpr std::uint16_t kDefaultRowTwips = static_cast<std::uint16_t>(kDefaultRowHeight * 20);
constexpr std::uint16_t kAutomaticFontColor = 0x7FFF;
constexpr std::uint16_t kSystemText = 64;        // automatic line and pattern colour
constexpr std::uint16_t kSystemBackground = 65;  // automatic pattern background
constexpr std::u16string_view kFontName = u"Calibri";

// The data of one record, built in place, then written with its header.
class Record {
 public:
  explicit Record(std::uint16_t type) : type_(type) {}

  Record& U8(std::uint8_t v) {
    data_[4 + size_++] = v;
    return *this;
  }
  Record& U16(std::uint16_t v) {
    return U8(static_cast<std::uint8_t>(v)).U8(static_cast<std::uint8_t>(v >> 8));
  }
  Record& U32(std::uint32_t v) {
    return U16(static_cast<std::uint16_t>(v)).U16(static_cast<std::uint16_t>(v >> 16));
  }
  Record& F64(double v) {
    std::memcpy(&data_[4 + size_], &v, 8);
    size_ += 8;
    return *this;
  }
  // A text with its character count in `count_bytes` bytes and the flags byte: 8-bit when every
  // character is below U+0100, UTF-16LE otherwise.
  Record& Text(std::u16string_view text, int count_bytes) {
    if (count_bytes == 1)
      U8(static_cast<std::uint8_t>(text.size()));
    else
      U16(static_cast<std::uint16_t>(text.size()));
    const bool wide = std::any_of(text.begin(), text.end(), [](char16_t c) { return c > 0xFF; });
    U8(wide ? 1 : 0);
    for (const char16_t c : text) wide ? U16(c) : U8(static_cast<std::uint8_t>(c));
    return *this;
  }
  void WriteTo(CompoundFileWriter& out) {
    data_[0] = static_cast<std::uint8_t>(type_);
    data_[1] = static_cast<std::uint8_t>(type_ >> 8);
    data_[2] = static_cast<std::uint8_t>(size_);
    data_[3] = static_cast<std::uint8_t>(size_ >> 8);
    out.Append(data_.data(), 4 + size_);
  }

 private:
  std::uint16_t type_;
  std::size_t size_ = 0;
  std::array<std::uint8_t, 4 + kMaxRecordData> data_;
};

// Overwrites 32-bit values written before, from `position` on.
void Put32At(CompoundFileWriter& out, std::uint64_t position,
             const std::vector<std::uint32_t>& values) {
  std::vector<std::uint8_t> bytes;
  for (const std::uint32_t v : values)
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  out.Patch(position, bytes.data(), bytes.size());
}

[[noreturn]] void Raise(const std::string& utf8) {
  throw platform::EOleException(platform::Utf8ToAnsi(utf8));
}

// 65536 as "65,536".
std::string Thousands(std::size_t n) {
  std::string digits = std::to_string(n);
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

// The i-th UTF-16 unit of a stored text, with "?" for a surrogate that is not half of a pair, as
// the .xlsx writer's UTF-8 has it: readers refuse a file with such a unit in it.
char16_t UnitAt(const TextStore::View& text, std::size_t i) {
  if (!text.wide)
    return static_cast<char16_t>(
        platform::cp1251::ToUnicode(static_cast<unsigned char>(text.data[i])));
  const auto unit_at = [&text](std::size_t k) {
    char16_t unit;
    std::memcpy(&unit, text.data + 2 * k, 2);
    return unit;
  };
  const auto high = [](char16_t u) { return u >= 0xD800 && u <= 0xDBFF; };
  const auto low = [](char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; };
  const char16_t unit = unit_at(i);
  if (high(unit)) return i + 1 < text.length && low(unit_at(i + 1)) ? unit : u'?';
  if (low(unit)) return i > 0 && high(unit_at(i - 1)) ? unit : u'?';
  return unit;
}

// Whether every character is below U+0100, so that the text can be stored 8-bit.
bool IsCompressible(const TextStore::View& text) {
  for (std::size_t i = 0; i < text.length; ++i) {
    if (!text.wide && static_cast<unsigned char>(text.data[i]) < 0x80) continue;
    if (UnitAt(text, i) > 0xFF) return false;
  }
  return true;
}

bool IsBlankCell(const Cell& cell, const TextStore& texts) {
  return cell.kind == CellKind::kBlank ||
         (cell.kind == CellKind::kText && texts.Length(cell.text) == 0);
}

// ---------------------------------------------------------------------------------------------
// Colours: the 56 entries of the palette, indices 8 to 63.

constexpr std::uint16_t kFirstPaletteIndex = 8;
constexpr std::array<std::uint32_t, 56> kDefaultPalette = {
    // 0xRRGGBB
    0x000000, 0xFFFFFF, 0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0xFF00FF, 0x00FFFF,
    0x800000, 0x008000, 0x000080, 0x808000, 0x800080, 0x008080, 0xC0C0C0, 0x808080,
    0x9999FF, 0x993366, 0xFFFFCC, 0xCCFFFF, 0x660066, 0xFF8080, 0x0066CC, 0xCCCCFF,
    0x000080, 0xFF00FF, 0xFFFF00, 0x00FFFF, 0x800080, 0x800000, 0x008080, 0x0000FF,
    0x00CCFF, 0xCCFFFF, 0xCCFFCC, 0xFFFF99, 0x99CCFF, 0xFF99CC, 0xCC99FF, 0xFFCC99,
    0x3366FF, 0x33CCCC, 0x99CC00, 0xFFCC00, 0xFF9900, 0xFF6600, 0x666699, 0x969696,
    0x003366, 0x339966, 0x003300, 0x333300, 0x993300, 0x993366, 0x333399, 0x333333,
};

// Colour integers are 0x00BBGGRR.
std::uint32_t ToRgb(std::int32_t color) {
  const auto c = static_cast<std::uint32_t>(color);
  return (c & 0xFF) << 16 | (c & 0xFF00) | (c >> 16 & 0xFF);
}

// The palette of a workbook: the default one, with entries that no used colour matches given to
// colours it lacks; when none is left, a colour takes the nearest entry.
class Palette {
 public:
  explicit Palette(const std::vector<std::int32_t>& colors) : entries_(kDefaultPalette) {
    std::array<bool, 56> taken{};
    std::vector<std::uint32_t> missing;
    for (const std::int32_t color : colors) {
      const std::uint32_t rgb = ToRgb(color);
      const auto it = std::find(kDefaultPalette.begin(), kDefaultPalette.end(), rgb);
      if (it != kDefaultPalette.end())
        taken[static_cast<std::size_t>(it - kDefaultPalette.begin())] = true;
      else if (std::find(missing.begin(), missing.end(), rgb) == missing.end())
        missing.push_back(rgb);
    }
    std::size_t free = entries_.size();
    for (const std::uint32_t rgb : missing) {
      while (free > 0 && taken[free - 1]) --free;
      if (free == 0) break;
      entries_[--free] = rgb;
      taken[free] = true;
      changed_ = true;
    }
  }

  std::uint16_t Index(std::int32_t color) const {
    const std::uint32_t rgb = ToRgb(color);
    std::size_t best = 0;
    long best_distance = -1;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const long dr = static_cast<long>(entries_[i] >> 16) - static_cast<long>(rgb >> 16);
      const long dg =
          static_cast<long>(entries_[i] >> 8 & 0xFF) - static_cast<long>(rgb >> 8 & 0xFF);
      const long db = static_cast<long>(entries_[i] & 0xFF) - static_cast<long>(rgb & 0xFF);
      const long distance = dr * dr + dg * dg + db * db;
      if (best_distance < 0 || distance < best_distance) {
        best = i;
        best_distance = distance;
      }
      if (distance == 0) break;
    }
    return static_cast<std::uint16_t>(kFirstPaletteIndex + best);
  }

  bool changed() const { return changed_; }
  const std::array<std::uint32_t, 56>& entries() const { return entries_; }

 private:
  std::array<std::uint32_t, 56> entries_;
  bool changed_ = false;
};

// ---------------------------------------------------------------------------------------------
// Workbook-wide tables: cell formats, fonts, number formats, colours, shared texts.

struct BuiltInFormat {
  std::string_view code;
  std::uint16_t index;
};
constexpr std::array<BuiltInFormat, 11> kBuiltInFormats = {{
    {"General", 0},
    {"0", 1},
    {"0.00", 2},
    {"#,##0", 3},
    {"#,##0.00", 4},
    {"0%", 9},
    {"0.00%", 10},
    {"0.00E+00", 11},
    {"# ?/?", 12},
    {"# ?\?/?\?", 13},
    {"@", 49},
}};

// Texts of the shared string table, each distinct text once, in order of first use.
class SharedStrings {
 public:
  explicit SharedStrings(const TextStore& texts)
      : texts_(texts), sst_of_text_(texts.size(), kNone) {}

  // The table index of a cell's text, adding the text when it is new.
  std::uint32_t Add(std::uint32_t text_id) {
    ++total_;
    std::uint32_t& known = sst_of_text_[text_id];
    if (known != kNone) return known;
    const TextStore::View text = texts_.GetView(text_id);
    const std::uint64_t hash = Hash(text);
    if ((unique_.size() + 1) * 2 > slots_.size()) Grow();
    std::size_t slot = hash & (slots_.size() - 1);
    for (;; slot = (slot + 1) & (slots_.size() - 1)) {
      Slot& s = slots_[slot];
      if (s.sst == kNone) break;
      if (s.hash != hash) continue;
      if (Same(texts_.GetView(unique_[s.sst]), text)) return known = s.sst;
    }
    known = static_cast<std::uint32_t>(unique_.size());
    slots_[slot] = {hash, known};
    unique_.push_back(text_id);
    return known;
  }

  std::uint32_t Index(std::uint32_t text_id) const { return sst_of_text_[text_id]; }
  // Text ids of the table's entries, in table order.
  const std::vector<std::uint32_t>& unique() const { return unique_; }
  // Cells that refer to the table.
  std::uint32_t total() const { return total_; }

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t sst = kNone;
  };

  // Equal texts are stored alike, so their bytes decide.
  static std::string_view Bytes(const TextStore::View& text) {
    return {text.data, text.length * (text.wide ? std::size_t{2} : std::size_t{1})};
  }
  static std::uint64_t Hash(const TextStore::View& text) {
    return std::hash<std::string_view>{}(Bytes(text)) ^ text.wide;
  }
  static bool Same(const TextStore::View& a, const TextStore::View& b) {
    return a.wide == b.wide && Bytes(a) == Bytes(b);
  }

  void Grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(std::max<std::size_t>(1024, old.size() * 2), Slot{});
    for (const Slot& s : old) {
      if (s.sst == kNone) continue;
      std::size_t slot = s.hash & (slots_.size() - 1);
      while (slots_[slot].sst != kNone) slot = (slot + 1) & (slots_.size() - 1);
      slots_[slot] = s;
    }
  }

  const TextStore& texts_;
  std::vector<std::uint32_t> sst_of_text_;
  std::vector<std::uint32_t> unique_;
  std::vector<Slot> slots_;
  std::uint32_t total_ = 0;
};

struct FontRecord {
  bool bold;
  std::uint16_t color;  // palette index or kAutomaticFontColor
  std::uint16_t twips;
  bool operator==(const FontRecord&) const = default;
};

// What a cell XF records, with fonts, formats and colours resolved to their indices.
struct XfLook {
  std::uint16_t font = 0;
  std::uint16_t format = 0;
  HAlign halign = HAlign::kGeneral;
  VAlign valign = VAlign::kBottom;
  bool wrap = false;
  std::uint8_t line = 0;   // the line of every edge, 0 for none
  std::uint16_t fill = 0;  // palette index of a solid fill, 0 for none

  std::uint64_t Key() const {
    return std::uint64_t{font} | std::uint64_t{format} << 16 | std::uint64_t{fill} << 32 |
           std::uint64_t{line} << 40 | static_cast<std::uint64_t>(halign) << 48 |
           static_cast<std::uint64_t>(valign) << 52 | std::uint64_t{wrap} << 56;
  }
};

struct CustomFormat {
  std::uint16_t index;
  std::u16string code;
};

// Everything the globals describe and the sheets refer to.
class WorkbookTables {
 public:
  explicit WorkbookTables(const Book& book)
      : book_(book),
        xf_of_style_(book.styles.size(), 0),
        format_of_code_(book.number_formats.size(), kUnset),
        sst_(book.texts) {
    std::vector<std::uint32_t> used{0};  // styles of cells and columns, in order of first use
    std::vector<bool> seen(book.styles.size());
    seen[0] = true;
    const auto use = [&](std::uint32_t style) {
      if (!seen[style]) {
        seen[style] = true;
        used.push_back(style);
      }
    };
    for (const Sheet& sheet : book.sheets) {
      for (const ColumnRun& run : sheet.columns)
        if (run.first < kXlsMaxColumns) use(run.style);
      for (const Row& row : sheet.rows)
        for (const Cell& cell : row.cells) {
          use(cell.style);
          if (cell.kind == CellKind::kText && book.texts.Length(cell.text) > 0) sst_.Add(cell.text);
        }
    }

    std::vector<std::int32_t> colors;
    for (const std::uint32_t id : used) {
      const Style& style = book.styles.Get(id);
      if (style.font.color != kAutomatic) colors.push_back(style.font.color);
      if (style.fill != kAutomatic) colors.push_back(style.fill);
    }
    palette_ = Palette(colors);

    // Styles that look alike in this format (colours that share a palette entry) share an XF.
    fonts_.push_back(FontOf(book.styles.Get(0).font));
    std::unordered_map<std::uint64_t, std::uint16_t> xf_of_look;
    for (const std::uint32_t id : used) {
      const XfLook look = LookOf(book.styles.Get(id));
      const auto [it, added] = xf_of_look.try_emplace(
          look.Key(), static_cast<std::uint16_t>(kDefaultCellXf + cell_xfs_.size()));
      if (added) cell_xfs_.push_back(look);
      xf_of_style_[id] = it->second;
    }
    if (cell_xfs_.size() > kXlsMaxCellFormats)
      Raise("The workbook uses " + Thousands(cell_xfs_.size()) +
            " different cell formats; the .xls format holds at most " +
            Thousands(kXlsMaxCellFormats) + ". Save it as .xlsx.");
  }

  std::uint16_t Xf(std::uint32_t style) const { return xf_of_style_[style]; }
  // The cell XFs from XF 15 on, in XF order.
  const std::vector<XfLook>& cell_xfs() const { return cell_xfs_; }
  const Palette& palette() const { return palette_; }
  // Font records in record order; the first is the default font.
  const std::vector<FontRecord>& fonts() const { return fonts_; }
  const std::vector<CustomFormat>& custom_formats() const { return custom_formats_; }
  const SharedStrings& sst() const { return sst_; }

 private:
  static constexpr std::uint16_t kUnset = 0xFFFF;

  XfLook LookOf(const Style& s) {
    XfLook look;
    look.font = FontIndex(s.font);
    look.format = FormatIndex(s.number_format);
    look.halign = s.halign;
    look.valign = s.valign;
    look.wrap = s.wrap;
    if (s.border_style == LineStyle::kContinuous) {
      static constexpr std::uint8_t kLine[] = {7, 1, 2, 5};  // hair, thin, medium, thick
      look.line = kLine[static_cast<int>(s.border_weight)];
    }
    if (s.fill != kAutomatic) look.fill = palette_.Index(s.fill);
    return look;
  }

  // Index of the font record of `font`; the format has no font 4, so records from the fifth on
  // are numbered from 5.
  std::uint16_t FontIndex(const FontStyle& font) {
    const FontRecord record = FontOf(font);
    auto it = std::find(fonts_.begin(), fonts_.end(), record);
    if (it == fonts_.end()) it = fonts_.insert(fonts_.end(), record);
    const auto n = static_cast<std::uint16_t>(it - fonts_.begin());
    return n == 0 ? 0 : static_cast<std::uint16_t>(n + 4);
  }

  std::uint16_t FormatIndex(std::uint32_t number_format) {
    std::uint16_t& index = format_of_code_[number_format];
    if (index != kUnset) return index;
    const std::string& code = book_.number_formats[number_format];
    for (const BuiltInFormat& f : kBuiltInFormats)
      if (f.code == code) return index = f.index;
    std::u16string wide = platform::Utf8ToWide(code);
    if (wide.size() > kMaxFormatLength)
      Raise("The number format \"" + code + "\" is longer than the 255 characters a format holds.");
    index = static_cast<std::uint16_t>(kFirstCustomFormat + custom_formats_.size());
    custom_formats_.push_back({index, std::move(wide)});
    return index;
  }

  FontRecord FontOf(const FontStyle& font) const {
    return {font.bold, font.color == kAutomatic ? kAutomaticFontColor : palette_.Index(font.color),
            static_cast<std::uint16_t>(std::clamp(std::lround(font.size * 20), 20L, 8191L))};
  }

  const Book& book_;
  std::vector<std::uint16_t> xf_of_style_;  // 0 for a style no cell or column uses
  std::vector<std::uint16_t> format_of_code_;
  Palette palette_{{}};
  std::vector<FontRecord> fonts_;
  std::vector<CustomFormat> custom_formats_;
  std::vector<XfLook> cell_xfs_;
  SharedStrings sst_;
};

// ---------------------------------------------------------------------------------------------
// Records of the workbook globals.

void WriteBof(CompoundFileWriter& out, std::uint16_t substream) {
  Record(kBof).U16(0x0600).U16(substream).U16(0x0DBB).U16(0x07CC).U32(0).U32(0x06).WriteTo(out);
}

void WriteEof(CompoundFileWriter& out) { Record(kEof).WriteTo(out); }

void WriteCodepage(CompoundFileWriter& out) { Record(kCodepage).U16(1200).WriteTo(out); }  // UTF-16

void WriteWindow1(CompoundFileWriter& out) {
  // Window position and size in twips, scroll bars and sheet tabs shown, first sheet active.
  Record(kWindow1)
      .U16(0)
      .U16(0)
      .U16(0x4000)
      .U16(0x2000)
      .U16(0x0038)
      .U16(0)
      .U16(0)
      .U16(1)
      .U16(0x0258)
      .WriteTo(out);
}

void WriteFont(CompoundFileWriter& out, const FontRecord& font) {
  Record(kFont)
      .U16(font.twips)
      .U16(font.bold ? 0x0001 : 0)  // the old bold bit, for readers that still look at it
      .U16(font.color)
      .U16(font.bold ? 700 : 400)  // weight
      .U16(0)                      // no super- or subscript
      .U8(0)                       // not underlined
      .U8(2)                       // swiss family
      .U8(0)                       // character set
      .U8(0)
      .Text(kFontName, 1)
      .WriteTo(out);
}

void WriteFormat(CompoundFileWriter& out, const CustomFormat& format) {
  Record(kFormat).U16(format.index).Text(format.code, 2).WriteTo(out);
}

// `used` flags the attribute groups that the XF sets itself (cell XFs) or that its cells may not
// set (style XFs).
void WriteXf(CompoundFileWriter& out, const XfLook& look, bool style, std::uint8_t used) {
  static constexpr std::uint8_t kHAlign[] = {0, 1, 2, 3};  // general, left, centre, right
  static constexpr std::uint8_t kVAlign[] = {2, 1, 0};     // bottom, centre, top
  const std::uint32_t line_color = look.line ? kSystemText : 0;
  const std::uint32_t lines = look.line * 0x1111u | line_color << 16 | line_color << 23;
  const std::uint32_t fls = look.fill ? 1 : 0;
  const std::uint32_t colors = line_color | line_color << 7 | fls << 26;
  const std::uint16_t fore = look.fill ? look.fill : kSystemText;
  const std::uint16_t back = look.fill ? kSystemText : kSystemBackground;
  Record(kXf)
      .U16(look.font)
      .U16(look.format)
      .U16(style ? 0xFFF5 : 0x0001)  // locked; a style XF has no parent, a cell XF has XF 0
      .U8(static_cast<std::uint8_t>(kHAlign[static_cast<int>(look.halign)] |
                                    (look.wrap ? 0x08 : 0) |
                                    kVAlign[static_cast<int>(look.valign)] << 4))
      .U8(0)  // rotation
      .U8(0)  // indent, shrink, reading order
      .U8(used)
      .U32(lines)
      .U32(colors)
      .U16(static_cast<std::uint16_t>(fore | back << 7))
      .WriteTo(out);
}

void WriteStyle(CompoundFileWriter& out) {
  Record(kStyle).U16(0x8000).U8(0).U8(0xFF).WriteTo(out);  // built-in "Normal" on XF 0
}

void WritePalette(CompoundFileWriter& out, const Palette& palette) {
  Record record(kPalette);
  record.U16(static_cast<std::uint16_t>(palette.entries().size()));
  for (const std::uint32_t rgb : palette.entries())
    record.U8(static_cast<std::uint8_t>(rgb >> 16))
        .U8(static_cast<std::uint8_t>(rgb >> 8))
        .U8(static_cast<std::uint8_t>(rgb))
        .U8(0);
  record.WriteTo(out);
}

// Returns the stream position of the sheet offset, to be patched once the sheet is written.
std::uint64_t WriteBoundsheet(CompoundFileWriter& out, const std::string& name) {
  const std::uint64_t at = out.Position() + 4;
  Record(kBoundsheet)
      .U32(0)
      .U8(0)
      .U8(0)
      .Text(platform::Utf8ToWide(name), 1)
      .WriteTo(out);  // visible worksheet
  return at;
}

struct ExtsstBucket {
  std::uint64_t position;  // of the string in the stream
  std::uint16_t offset;    // of the string in its record, header included
};

// The shared string table, split into CONTINUE records: a string's header and first character
// share a record, characters are never split, and a string continued in a new record starts that
// record with its flags byte again.
class SstWriter {
 public:
  SstWriter(CompoundFileWriter& out, std::uint32_t total, std::uint32_t unique,
            std::uint32_t bucket_size)
      : out_(out), record_(out.Position()), bucket_size_(bucket_size) {
    Put16(static_cast<std::uint16_t>(total));
    Put16(static_cast<std::uint16_t>(total >> 16));
    Put16(static_cast<std::uint16_t>(unique));
    Put16(static_cast<std::uint16_t>(unique >> 16));
  }

  void Add(const TextStore::View& text) {
    const bool wide = !IsCompressible(text);
    const std::size_t width = wide ? 2 : 1;
    if (kMaxRecordData - used_ < 3 + (text.length == 0 ? 0 : width)) Flush();
    if (count_++ % bucket_size_ == 0)
      buckets_.push_back({record_ + 4 + used_, static_cast<std::uint16_t>(4 + used_)});
    Put16(static_cast<std::uint16_t>(text.length));
    buffer_[used_++] = wide ? 1 : 0;
    std::size_t i = 0;
    while (i < text.length) {
      std::size_t room = (kMaxRecordData - used_) / width;
      if (room == 0) {
        Flush();
        buffer_[used_++] = wide ? 1 : 0;
        room = (kMaxRecordData - used_) / width;
      }
      const std::size_t n = std::min<std::size_t>(room, text.length - i);
      if (wide) {
        for (std::size_t k = 0; k < n; ++k) Put16(UnitAt(text, i + k));
      } else {
        for (std::size_t k = 0; k < n; ++k)
          buffer_[used_++] = static_cast<std::uint8_t>(UnitAt(text, i + k));
      }
      i += n;
    }
  }

  // Writes the last record; returns the EXTSST buckets.
  std::vector<ExtsstBucket> Finish() {
    Flush();
    return std::move(buckets_);
  }

 private:
  void Put16(std::uint16_t v) {
    buffer_[used_++] = static_cast<std::uint8_t>(v);
    buffer_[used_++] = static_cast<std::uint8_t>(v >> 8);
  }

  void Flush() {
    const std::uint8_t header[4] = {
        static_cast<std::uint8_t>(type_), static_cast<std::uint8_t>(type_ >> 8),
        static_cast<std::uint8_t>(used_), static_cast<std::uint8_t>(used_ >> 8)};
    out_.Append(header, 4);
    out_.Append(buffer_, used_);
    type_ = kContinue;
    used_ = 0;
    record_ = out_.Position();
  }

  CompoundFileWriter& out_;
  std::uint16_t type_ = kSst;
  std::uint64_t record_;  // stream position of the current record
  std::uint8_t buffer_[kMaxRecordData];
  std::size_t used_ = 0;
  std::uint32_t bucket_size_;
  std::uint32_t count_ = 0;
  std::vector<ExtsstBucket> buckets_;
};

// Strings per EXTSST bucket: at least 8, and at most 128 buckets.
std::uint32_t ExtsstBucketSize(std::size_t unique) {
  return static_cast<std::uint32_t>(std::max<std::size_t>(8, (unique + 127) / 128));
}

std::vector<ExtsstBucket> WriteSst(CompoundFileWriter& out, const Book& book,
                                   const SharedStrings& sst) {
  SstWriter writer(out, sst.total(), static_cast<std::uint32_t>(sst.unique().size()),
                   ExtsstBucketSize(sst.unique().size()));
  for (const std::uint32_t id : sst.unique()) writer.Add(book.texts.GetView(id));
  return writer.Finish();
}

void WriteExtsst(CompoundFileWriter& out, std::size_t unique,
                 const std::vector<ExtsstBucket>& buckets) {
  Record record(kExtsst);
  record.U16(static_cast<std::uint16_t>(ExtsstBucketSize(unique)));
  for (const ExtsstBucket& b : buckets)
    record.U32(static_cast<std::uint32_t>(b.position)).U16(b.offset).U16(0);
  record.WriteTo(out);
}

// Writes the globals; returns, per sheet, where its BOUNDSHEET keeps the sheet's position.
std::vector<std::uint64_t> WriteGlobals(CompoundFileWriter& out, const Book& book,
                                        const WorkbookTables& tables) {
  WriteBof(out, 0x0005);
  WriteCodepage(out);
  WriteWindow1(out);
  const std::vector<FontRecord>& fonts = tables.fonts();
  for (int i = 0; i < 4; ++i) WriteFont(out, fonts[0]);
  for (std::size_t i = 1; i < fonts.size(); ++i) WriteFont(out, fonts[i]);
  for (const CustomFormat& format : tables.custom_formats()) WriteFormat(out, format);

  const XfLook plain;
  WriteXf(out, plain, true, 0x00);
  for (std::size_t i = 1; i < kStyleXfs; ++i) WriteXf(out, plain, true, 0xF4);
  for (const XfLook& look : tables.cell_xfs()) WriteXf(out, look, false, 0xFC);
  WriteStyle(out);
  if (tables.palette().changed()) WritePalette(out, tables.palette());

  std::vector<std::uint64_t> sheet_offsets;
  for (const Sheet& sheet : book.sheets) sheet_offsets.push_back(WriteBoundsheet(out, sheet.name));
  const std::vector<ExtsstBucket> buckets = WriteSst(out, book, tables.sst());
  WriteExtsst(out, tables.sst().unique().size(), buckets);
  WriteEof(out);
  return sheet_offsets;
}

// ---------------------------------------------------------------------------------------------
// Records of a worksheet.

// Returns the stream position of the record, whose offsets are patched later.
std::uint64_t WriteIndex(CompoundFileWriter& out, std::uint32_t first_row, std::uint32_t end_row,
                         std::size_t blocks) {
  const std::uint64_t at = out.Position();
  Record record(kIndex);
  record.U32(0).U32(first_row).U32(end_row).U32(0);
  for (std::size_t i = 0; i < blocks; ++i) record.U32(0);
  record.WriteTo(out);
  return at;
}

void WriteDefaultrowheight(CompoundFileWriter& out) {
  Record(kDefaultrowheight).U16(0).U16(kDefaultRowTwips).WriteTo(out);
}

void WriteDefcolwidth(CompoundFileWriter& out) { Record(kDefcolwidth).U16(8).WriteTo(out); }

// Widths are kept in 1/256 of the default font's digit width, cell margins included: with the
// 11-point default font a digit is 7 pixels wide and the margins take 5.
std::uint16_t ColumnWidthUnits(double characters) {
  if (characters <= 0) return 0;
  const double pixels =
      characters < 1 ? std::round(characters * 12) : std::round(characters * 7) + 5;
  return static_cast<std::uint16_t>(std::min(65535.0, std::floor(pixels * 256 / 7)));
}

void WriteColinfo(CompoundFileWriter& out, const ColumnRun& run, std::uint16_t xf) {
  const double width = run.custom_width ? run.width : kDefaultColumnWidth;
  std::uint16_t flags = run.custom_width ? 0x0002 : 0;
  if (width <= 0) flags |= 0x0001;  // hidden
  Record(kColinfo)
      .U16(static_cast<std::uint16_t>(run.first))
      .U16(static_cast<std::uint16_t>(std::min(run.last, kXlsMaxColumns - 1)))
      .U16(ColumnWidthUnits(width))
      .U16(xf)
      .U16(flags)
      .U16(0)
      .WriteTo(out);
}

void WriteDimensions(CompoundFileWriter& out, std::uint32_t first_row, std::uint32_t end_row,
                     std::uint16_t first_column, std::uint16_t end_column) {
  Record(kDimensions)
      .U32(first_row)
      .U32(end_row)
      .U16(first_column)
      .U16(end_column)
      .U16(0)
      .WriteTo(out);
}

void WriteRow(CompoundFileWriter& out, std::uint32_t index, const Row& row) {
  const std::uint16_t first = row.cells.empty() ? 0 : row.cells.front().column;
  const std::uint16_t end =
      row.cells.empty() ? 0 : static_cast<std::uint16_t>(row.cells.back().column + 1);
  std::uint16_t twips = kDefaultRowTwips;
  std::uint32_t flags = 0x0100 | std::uint32_t{kDefaultCellXf} << 16;
  if (row.custom_height) {
    twips = static_cast<std::uint16_t>(std::clamp(std::lround(row.height * 20), 0L, 0x7FFFL));
    flags |= 0x0040;                  // height set by hand
    if (twips == 0) flags |= 0x0020;  // hidden
  }
  Record(kRow)
      .U16(static_cast<std::uint16_t>(index))
      .U16(first)
      .U16(end)
      .U16(twips)
      .U16(0)
      .U16(0)
      .U32(flags)
      .WriteTo(out);
}

void WriteLabelsst(CompoundFileWriter& out, std::uint16_t row, std::uint16_t column,
                   std::uint16_t xf, std::uint32_t sst) {
  Record(kLabelsst).U16(row).U16(column).U16(xf).U32(sst).WriteTo(out);
}

void WriteBlank(CompoundFileWriter& out, std::uint16_t row, std::uint16_t column,
                std::uint16_t xf) {
  Record(kBlank).U16(row).U16(column).U16(xf).WriteTo(out);
}

// Blank cells of consecutive columns, one XF each.
void WriteMulblank(CompoundFileWriter& out, std::uint16_t row, std::uint16_t first_column,
                   const std::uint16_t* xfs, std::size_t count) {
  Record record(kMulblank);
  record.U16(row).U16(first_column);
  for (std::size_t i = 0; i < count; ++i) record.U16(xfs[i]);
  record.U16(static_cast<std::uint16_t>(first_column + count - 1)).WriteTo(out);
}

void WriteNumber(CompoundFileWriter& out, std::uint16_t row, std::uint16_t column, std::uint16_t xf,
                 double value) {
  Record(kNumber).U16(row).U16(column).U16(xf).F64(value).WriteTo(out);
}

// A truth value, or the error value #N/A.
void WriteBoolerr(CompoundFileWriter& out, std::uint16_t row, std::uint16_t column,
                  std::uint16_t xf, std::uint8_t value, bool error) {
  Record(kBoolerr).U16(row).U16(column).U16(xf).U8(value).U8(error ? 1 : 0).WriteTo(out);
}

void WriteDbcell(CompoundFileWriter& out, std::uint32_t to_first_row,
                 const std::vector<std::uint16_t>& cell_offsets) {
  Record record(kDbcell);
  record.U32(to_first_row);
  for (const std::uint16_t offset : cell_offsets) record.U16(offset);
  record.WriteTo(out);
}

void WriteMergedcells(CompoundFileWriter& out, const Rect* areas, std::size_t count) {
  Record record(kMergedcells);
  record.U16(static_cast<std::uint16_t>(count));
  for (std::size_t i = 0; i < count; ++i)
    record.U16(static_cast<std::uint16_t>(areas[i].first_row))
        .U16(static_cast<std::uint16_t>(areas[i].last_row))
        .U16(static_cast<std::uint16_t>(areas[i].first_column))
        .U16(static_cast<std::uint16_t>(areas[i].last_column));
  record.WriteTo(out);
}

void WriteWindow2(CompoundFileWriter& out, bool selected) {
  // Grid lines, headers, zeros, outline symbols, automatic grid colour; the first sheet is the
  // selected and shown one.
  const std::uint16_t flags = selected ? 0x06B6 : 0x00B6;
  Record(kWindow2).U16(flags).U16(0).U16(0).U32(kSystemText).U16(0).U16(0).U32(0).WriteTo(out);
}

void WriteCells(CompoundFileWriter& out, std::uint16_t r, const Row& row, const Book& book,
                const WorkbookTables& tables) {
  const std::vector<Cell>& cells = row.cells;
  std::uint16_t blanks[kXlsMaxColumns];
  for (std::size_t i = 0; i < cells.size();) {
    const Cell& cell = cells[i];
    const std::uint16_t xf = tables.Xf(cell.style);
    if (IsBlankCell(cell, book.texts)) {
      std::size_t n = 0;
      while (i + n < cells.size() && IsBlankCell(cells[i + n], book.texts) &&
             cells[i + n].column == cell.column + n) {
        blanks[n] = tables.Xf(cells[i + n].style);
        ++n;
      }
      if (n == 1)
        WriteBlank(out, r, cell.column, xf);
      else
        WriteMulblank(out, r, cell.column, blanks, n);
      i += n;
      continue;
    }
    switch (cell.kind) {
      case CellKind::kText:
        WriteLabelsst(out, r, cell.column, xf, tables.sst().Index(cell.text));
        break;
      case CellKind::kNumber: WriteNumber(out, r, cell.column, xf, cell.number); break;
      case CellKind::kBool:
        WriteBoolerr(out, r, cell.column, xf, cell.boolean ? 1 : 0, false);
        break;
      case CellKind::kErrorNA: WriteBoolerr(out, r, cell.column, xf, 0x2A, true); break;
      case CellKind::kBlank: break;
    }
    ++i;
  }
}

bool HasRecord(const Row& row) { return !row.cells.empty() || row.custom_height; }

void WriteSheet(CompoundFileWriter& out, const Book& book, const Sheet& sheet,
                const WorkbookTables& tables, bool selected) {
  const auto rows =
      static_cast<std::uint32_t>(std::min<std::size_t>(sheet.rows.size(), kXlsMaxRows));
  std::uint32_t first_row = 0, end_row = 0;
  std::uint16_t first_column = 0xFFFF, end_column = 0;
  std::vector<std::uint32_t> block_starts;  // first row of each row block
  for (std::uint32_t r = 0; r < rows; ++r) {
    const Row& row = sheet.rows[r];
    if (!HasRecord(row)) continue;
    if (end_row == 0) first_row = r;
    end_row = r + 1;
    if (block_starts.empty() || r / kRowsPerBlock != block_starts.back() / kRowsPerBlock)
      block_starts.push_back(r);
    if (!row.cells.empty()) {
      first_column = std::min(first_column, row.cells.front().column);
      end_column = std::max<std::uint16_t>(end_column,
                                           static_cast<std::uint16_t>(row.cells.back().column + 1));
    }
  }
  if (end_column == 0) first_column = 0;

  WriteBof(out, 0x0010);
  const std::uint64_t index = WriteIndex(out, first_row, end_row, block_starts.size());
  WriteDefaultrowheight(out);
  // The INDEX record gets the positions of DEFCOLWIDTH and of every DBCELL once they are known.
  std::vector<std::uint32_t> index_positions{static_cast<std::uint32_t>(out.Position())};
  WriteDefcolwidth(out);
  for (const ColumnRun& run : sheet.columns)
    if (run.first < kXlsMaxColumns && (run.custom_width || run.style != 0))
      WriteColinfo(out, run, tables.Xf(run.style));
  WriteDimensions(out, first_row, end_row, first_column, end_column);

  std::vector<std::uint16_t> cell_offsets;
  for (std::size_t b = 0; b < block_starts.size(); ++b) {
    const std::uint32_t begin = block_starts[b];
    const std::uint32_t end = std::min(rows, (begin / kRowsPerBlock + 1) * kRowsPerBlock);
    const std::uint64_t first_row_record = out.Position();
    for (std::uint32_t r = begin; r < end; ++r)
      if (HasRecord(sheet.rows[r])) WriteRow(out, r, sheet.rows[r]);
    // Offsets to each row's first cell: the first from the end of the first ROW record, the
    // others from the previous row's first cell.
    cell_offsets.clear();
    std::uint64_t previous = first_row_record + 20;
    for (std::uint32_t r = begin; r < end; ++r) {
      if (!HasRecord(sheet.rows[r])) continue;
      const std::uint64_t start = out.Position();
      cell_offsets.push_back(static_cast<std::uint16_t>(start - previous));
      previous = start;
      WriteCells(out, static_cast<std::uint16_t>(r), sheet.rows[r], book, tables);
    }
    index_positions.push_back(static_cast<std::uint32_t>(out.Position()));
    WriteDbcell(out, static_cast<std::uint32_t>(out.Position() - first_row_record), cell_offsets);
  }

  Put32At(out, index + 16, index_positions);

  WriteWindow2(out, selected);
  std::vector<Rect> merged;
  for (const Rect& area : sheet.merged)
    if (area.first_row != area.last_row || area.first_column != area.last_column)
      merged.push_back(area);
  for (std::size_t i = 0; i < merged.size(); i += kMergedAreasPerRecord)
    WriteMergedcells(out, merged.data() + i, std::min(kMergedAreasPerRecord, merged.size() - i));
  WriteEof(out);
}

}  // namespace

void CheckXlsLimits(const Book& book) {
  for (const Sheet& sheet : book.sheets) {
    std::size_t rows = 0, columns = 0;
    for (std::size_t r = 0; r < sheet.rows.size(); ++r) {
      const Row& row = sheet.rows[r];
      if (row.cells.empty() && !row.custom_height) continue;
      rows = r + 1;
      if (!row.cells.empty())
        columns = std::max<std::size_t>(columns, row.cells.back().column + 1u);
    }
    for (const Rect& area : sheet.merged) {
      rows = std::max<std::size_t>(rows, area.last_row + 1u);
      columns = std::max<std::size_t>(columns, area.last_column + 1u);
    }
    if (rows > kXlsMaxRows || columns > kXlsMaxColumns)
      Raise("Sheet \"" + sheet.name + "\" uses " + Thousands(rows) + " rows and " +
            Thousands(columns) + " columns; the .xls format holds at most " +
            Thousands(kXlsMaxRows) + " rows and " + Thousands(kXlsMaxColumns) +
            " columns. Save the workbook as .xlsx.");
  }
}

void WriteXls(const Book& book, int fd) {
  WorkbookTables tables(book);
  CompoundFileWriter out(fd, u"Workbook");
  const std::vector<std::uint64_t> sheet_offsets = WriteGlobals(out, book, tables);
  for (std::size_t i = 0; i < book.sheets.size(); ++i) {
    Put32At(out, sheet_offsets[i], {static_cast<std::uint32_t>(out.Position())});
    WriteSheet(out, book, book.sheets[i], tables, i == 0);
  }
  out.Finish();
}

}  // namespace sheets

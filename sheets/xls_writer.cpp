#include "sheets/xls_writer.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/exceptions.h"
#include "platform/strings.h"
#include "platform/sysutils.h"
#include "sheets/cfb.h"
#include "sheets/errors.h"

namespace sheets {
namespace {

// Counts and limits of the workbook in messages, as "65,536".
std::string Thousands(std::size_t n) { return platform::Thousands(static_cast<std::int64_t>(n)); }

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
  kInterfacehdr = 0x00E1,
  kMms = 0x00C1,
  kInterfaceend = 0x00E2,
  kWriteaccess = 0x005C,
  kDsf = 0x0161,
  kTabid = 0x013D,
  kFngroupcount = 0x009C,
  kWindowprotect = 0x0019,
  kProtect = 0x0012,
  kPassword = 0x0013,
  kProt4rev = 0x01AF,
  kProt4revpass = 0x01BC,
  kBackup = 0x0040,
  kHideobj = 0x008D,
  kDate1904 = 0x0022,
  kPrecision = 0x000E,
  kRefreshall = 0x01B7,
  kBookbool = 0x00DA,
  kUseselfs = 0x0160,
  kCountry = 0x008C,
  kSupbook = 0x01AE,
  kExternsheet = 0x0017,
  kName = 0x0018,
  kCalcmode = 0x000D,
  kCalccount = 0x000C,
  kRefmode = 0x000F,
  kIteration = 0x0011,
  kDelta = 0x0010,
  kSaverecalc = 0x005F,
  kPrintheaders = 0x002A,
  kPrintgridlines = 0x002B,
  kGridset = 0x0082,
  kGuts = 0x0080,
  kWsbool = 0x0081,
  kHeader = 0x0014,
  kFooter = 0x0015,
  kHcenter = 0x0083,
  kVcenter = 0x0084,
  kLeftmargin = 0x0026,
  kRightmargin = 0x0027,
  kTopmargin = 0x0028,
  kBottommargin = 0x0029,
  kSetup = 0x00A1,
  kAutofilterinfo = 0x009D,
  kPane = 0x0041,
  kMsodrawinggroup = 0x00EB,
  kMsodrawing = 0x00EC,
  kObj = 0x005D,
  kSelection = 0x001D,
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

// BOF: the format's version, the build and year of the application that wrote the file, and the
// lowest version that can read it; the substream that follows.
constexpr std::uint16_t kBiff8 = 0x0600;
constexpr std::uint16_t kBuildId = 0x0DBB;
constexpr std::uint16_t kBuildYear = 0x07CC;  // 1996
constexpr std::uint32_t kFileHistory = 0x09;  // see WriteBof
constexpr std::uint32_t kLowestBiffVersion = 0x06;
constexpr std::uint16_t kGlobalsSubstream = 0x0005;
constexpr std::uint16_t kWorksheetSubstream = 0x0010;
constexpr std::uint16_t kUtf16Codepage = 1200;
// ROW: the flag every ROW record sets, the height set by hand, the row hidden (height 0).
constexpr std::uint32_t kRowAlwaysSet = 0x0100;
constexpr std::uint32_t kRowCustomHeight = 0x0040;
constexpr std::uint32_t kRowHidden = 0x0020;
constexpr std::size_t kRowRecordSize = 20;  // header and data
// COLINFO: the width set by hand, the column hidden.
constexpr std::uint16_t kColumnCustomWidth = 0x0002;
constexpr std::uint16_t kColumnHidden = 0x0001;
// The error value #N/A in a BOOLERR record.
constexpr std::uint8_t kErrorNA = 0x2A;
// The attribute groups of an XF (number format, font, alignment, border, pattern, protection) that
// it sets itself (a cell XF) or that cells of the style may not set (a style XF).
constexpr std::uint8_t kNormalStyleGroups = 0x00;
constexpr std::uint8_t kStyleXfGroups = 0xF4;
constexpr std::uint8_t kCellXfGroups = 0xFC;

// The data of one record, built in place, then written with its header.
class Record {
 public:
  explicit Record(std::uint16_t type) : type_(type) {}

  Record& U8(std::uint8_t v) {
    assert(size_ < kMaxRecordData);  // a record that needs more is split by its writer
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
    assert(size_ + 8 <= kMaxRecordData);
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

// The Windows-1251 bytes whose characters lie below U+0100: a text of such bytes alone is stored
// 8-bit, as those characters.
constexpr std::array<bool, 256> kLatin1Bytes = [] {
  std::array<bool, 256> latin1{};
  for (int b = 0; b < 256; ++b)
    latin1[b] = platform::cp1251::ToUnicode(static_cast<unsigned char>(b)) <= 0xFF;
  return latin1;
}();

// Whether every character is below U+0100, so that the text can be stored 8-bit.
bool IsCompressible(const TextStore::View& text) {
  if (!text.wide) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data);
    return std::all_of(bytes, bytes + text.length, [](unsigned char b) { return kLatin1Bytes[b]; });
  }
  for (std::size_t i = 0; i < text.length; ++i)
    if (text.At(i) > 0xFF) return false;
  return true;
}

bool IsBlankCell(const Cell& cell, const TextStore& texts) {
  return cell.kind == CellKind::kBlank ||
         (cell.kind == CellKind::kText && texts.IsEmpty(cell.text));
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

// Texts of the shared string table, each distinct text once, in order of first use. The text
// store keeps each text once, so distinct ids are distinct texts and no text is compared here.
class SharedStrings {
 public:
  explicit SharedStrings(const TextStore& texts) : sst_of_text_(texts.size(), kNone) {}

  // The table index of a cell's text, adding the text when it is new.
  std::uint32_t Add(std::uint32_t text_id) {
    ++total_;
    std::uint32_t& known = sst_of_text_[text_id];
    if (known != kNone) return known;
    known = static_cast<std::uint32_t>(unique_.size());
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

  std::vector<std::uint32_t> sst_of_text_;
  std::vector<std::uint32_t> unique_;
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
          if (cell.kind == CellKind::kText && !book.texts.IsEmpty(cell.text)) sst_.Add(cell.text);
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

// History flags: last saved on Windows (fWin), and saved there before (fWinAny); readable from
// BIFF8 on.
void WriteBof(CompoundFileWriter& out, std::uint16_t substream) {
  Record(kBof)
      .U16(kBiff8)
      .U16(substream)
      .U16(kBuildId)
      .U16(kBuildYear)
      .U32(kFileHistory)
      .U32(kLowestBiffVersion)
      .WriteTo(out);
}

void WriteEof(CompoundFileWriter& out) { Record(kEof).WriteTo(out); }

void WriteCodepage(CompoundFileWriter& out) { Record(kCodepage).U16(kUtf16Codepage).WriteTo(out); }

void WriteInterfacehdr(CompoundFileWriter& out) { Record(kInterfacehdr).U16(1200).WriteTo(out); }

void WriteMms(CompoundFileWriter& out) { Record(kMms).U8(0).U8(0).WriteTo(out); }

void WriteInterfaceend(CompoundFileWriter& out) { Record(kInterfaceend).WriteTo(out); }

// The user who saved the file, padded with blanks to the record's fixed 112 bytes.
void WriteWriteaccess(CompoundFileWriter& out) {
  constexpr std::u16string_view kUser = u"docreg";
  Record record(kWriteaccess);
  record.Text(kUser, 2);
  for (std::size_t i = 3 + kUser.size(); i < 112; ++i) record.U8(' ');
  record.WriteTo(out);
}

// Only the BIFF8 stream is in the file.
void WriteDsf(CompoundFileWriter& out) { Record(kDsf).U16(0).WriteTo(out); }

// The revision ids of the sheets, 1 to n.
void WriteTabid(CompoundFileWriter& out, std::size_t sheets) {
  Record record(kTabid);
  for (std::size_t i = 1; i <= sheets; ++i) record.U16(static_cast<std::uint16_t>(i));
  record.WriteTo(out);
}

// The 14 built-in function groups.
void WriteFngroupcount(CompoundFileWriter& out) { Record(kFngroupcount).U16(14).WriteTo(out); }

// The workbook's protection: none, and no passwords.
void WriteWindowprotect(CompoundFileWriter& out) { Record(kWindowprotect).U16(0).WriteTo(out); }
void WriteProtect(CompoundFileWriter& out) { Record(kProtect).U16(0).WriteTo(out); }
void WritePassword(CompoundFileWriter& out) { Record(kPassword).U16(0).WriteTo(out); }
void WriteProt4rev(CompoundFileWriter& out) { Record(kProt4rev).U16(0).WriteTo(out); }
void WriteProt4revpass(CompoundFileWriter& out) { Record(kProt4revpass).U16(0).WriteTo(out); }

void WriteBackup(CompoundFileWriter& out) { Record(kBackup).U16(0).WriteTo(out); }  // none kept

void WriteHideobj(CompoundFileWriter& out) { Record(kHideobj).U16(0).WriteTo(out); }  // all shown

// Dates count from 1900.
void WriteDate1904(CompoundFileWriter& out) { Record(kDate1904).U16(0).WriteTo(out); }

// Calculation with full precision, not as displayed.
void WritePrecision(CompoundFileWriter& out) { Record(kPrecision).U16(1).WriteTo(out); }

void WriteRefreshall(CompoundFileWriter& out) { Record(kRefreshall).U16(0).WriteTo(out); }

// External link values are saved.
void WriteBookbool(CompoundFileWriter& out) { Record(kBookbool).U16(0).WriteTo(out); }

// Natural-language formulas off.
void WriteUseselfs(CompoundFileWriter& out) { Record(kUseselfs).U16(0).WriteTo(out); }

// The default country codes of the user interface and of the system settings.
void WriteCountry(CompoundFileWriter& out) { Record(kCountry).U16(1).U16(1).WriteTo(out); }

// The workbook's own sheets as the target of the names' references.
void WriteSupbook(CompoundFileWriter& out, std::size_t sheets) {
  Record(kSupbook).U16(static_cast<std::uint16_t>(sheets)).U16(0x0401).WriteTo(out);
}

// One reference entry per sheet, entry i naming sheet i.
void WriteExternsheet(CompoundFileWriter& out, std::size_t sheets) {
  Record record(kExternsheet);
  record.U16(static_cast<std::uint16_t>(sheets));
  for (std::size_t i = 0; i < sheets; ++i)
    record.U16(0).U16(static_cast<std::uint16_t>(i)).U16(static_cast<std::uint16_t>(i));
  record.WriteTo(out);
}

void WriteWindow1(CompoundFileWriter& out) {
  constexpr std::uint16_t kWidthTwips = 0x4000;
  constexpr std::uint16_t kHeightTwips = 0x2000;
  constexpr std::uint16_t kScrollBarsAndTabs = 0x0038;  // horizontal, vertical, sheet tabs
  constexpr std::uint16_t kTabRatio = 0x0258;           // 600/1000 of the width for the tabs
  // Window position and size, first sheet active, one sheet selected.
  Record(kWindow1)
      .U16(0)
      .U16(0)
      .U16(kWidthTwips)
      .U16(kHeightTwips)
      .U16(kScrollBarsAndTabs)
      .U16(0)
      .U16(0)
      .U16(1)
      .U16(kTabRatio)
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

void WriteFormat(CompoundFileWriter& out, std::uint16_t index, std::u16string_view code) {
  Record(kFormat).U16(index).Text(code, 2).WriteTo(out);
}

// The currency and accounting formats that the format's grammar has every workbook carry.
struct LocaleFormat {
  std::uint16_t index;
  std::u16string_view code;
};
constexpr std::array<LocaleFormat, 8> kLocaleFormats = {{
    {5, u"\"$\"#,##0_);\\(\"$\"#,##0\\)"},
    {6, u"\"$\"#,##0_);[Red]\\(\"$\"#,##0\\)"},
    {7, u"\"$\"#,##0.00_);\\(\"$\"#,##0.00\\)"},
    {8, u"\"$\"#,##0.00_);[Red]\\(\"$\"#,##0.00\\)"},
    {42, u"_(\"$\"* #,##0_);_(\"$\"* \\(#,##0\\);_(\"$\"* \"-\"_);_(@_)"},
    {41, u"_(* #,##0_);_(* \\(#,##0\\);_(* \"-\"_);_(@_)"},
    {44, u"_(\"$\"* #,##0.00_);_(\"$\"* \\(#,##0.00\\);_(\"$\"* \"-\"??_);_(@_)"},
    {43, u"_(* #,##0.00_);_(* \\(#,##0.00\\);_(* \"-\"??_);_(@_)"},
}};

// `used` flags the attribute groups that the XF sets itself (cell XFs) or that its cells may not
// set (style XFs).
void WriteXf(CompoundFileWriter& out, const XfLook& look, bool style, std::uint8_t used) {
  // Locked; a style XF (0x0004) has no parent (0xFFF), a cell XF has XF 0.
  constexpr std::uint16_t kStyleXfFlags = 0xFFF5;
  constexpr std::uint16_t kCellXfFlags = 0x0001;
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
      .U16(style ? kStyleXfFlags : kCellXfFlags)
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
  constexpr std::uint16_t kBuiltInOnXf0 = 0x8000;
  constexpr std::uint8_t kNormal = 0;  // the built-in style's id
  constexpr std::uint8_t kNoOutlineLevel = 0xFF;
  Record(kStyle).U16(kBuiltInOnXf0).U8(kNormal).U8(kNoOutlineLevel).WriteTo(out);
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

// A built-in name of a sheet: its print titles, or the range of its filter.
struct BuiltInName {
  std::uint8_t code;
  std::uint16_t sheet;  // 0-based; also the sheet's EXTERNSHEET entry
  Rect area;
};
constexpr std::uint8_t kPrintTitles = 0x07;
constexpr std::uint8_t kFilterDatabase = 0x0D;

// Whether the sheet's filter starts inside the grid; a range that reaches beyond is cut to it.
bool HasXlsAutofilter(const Sheet& sheet) {
  return sheet.has_autofilter && sheet.autofilter.first_row < kXlsMaxRows &&
         sheet.autofilter.first_column < kXlsMaxColumns;
}

// The names the sheets need, those of each sheet in order of their codes.
std::vector<BuiltInName> BuiltInNames(const Book& book) {
  std::vector<BuiltInName> names;
  for (std::size_t i = 0; i < book.sheets.size(); ++i) {
    const Sheet& sheet = book.sheets[i];
    const auto index = static_cast<std::uint16_t>(i);
    const PageSetup& page = sheet.page_setup;
    if (page.HasTitleRows() && page.title_first_row < kXlsMaxRows)
      names.push_back({kPrintTitles, index,
                       Rect{page.title_first_row, 0, page.title_last_row, kXlsMaxColumns - 1}});
    if (HasXlsAutofilter(sheet)) names.push_back({kFilterDatabase, index, sheet.autofilter});
  }
  return names;
}

// A name local to its sheet whose formula is one absolute 3-D area reference; the filter's
// range is hidden, as the application keeps it.
void WriteName(CompoundFileWriter& out, const BuiltInName& name) {
  constexpr std::uint8_t kPtgArea3d = 0x3B;
  const std::uint16_t hidden = name.code == kFilterDatabase ? 0x0001 : 0;
  Record(kName)
      .U16(static_cast<std::uint16_t>(0x0020 | hidden))  // built-in
      .U8(0)                                             // no shortcut key
      .U8(1)                                             // the name: one code
      .U16(11)                                           // the formula's size
      .U16(0)
      .U16(static_cast<std::uint16_t>(name.sheet + 1))
      .U32(0)  // no menu, description, help or status texts
      .U8(0)   // 8-bit name
      .U8(name.code)
      .U8(kPtgArea3d)
      .U16(name.sheet)
      .U16(static_cast<std::uint16_t>(name.area.first_row))
      .U16(static_cast<std::uint16_t>(std::min(name.area.last_row, kXlsMaxRows - 1)))
      .U16(static_cast<std::uint16_t>(name.area.first_column))
      .U16(static_cast<std::uint16_t>(std::min(name.area.last_column, kXlsMaxColumns - 1)))
      .WriteTo(out);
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
      : out_(out),
        record_(out.Position()),
        buffer_(out.Room(4 + kMaxRecordData) + 4),
        bucket_size_(bucket_size) {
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
      if (wide && !text.wide) {
        platform::AnsiToUtf16Le(platform::AnsiStringView(text.data + i, n), buffer_ + used_);
        used_ += 2 * n;
      } else if (wide) {
        for (std::size_t k = 0; k < n; ++k) Put16(text.At(i + k));
      } else {
        for (std::size_t k = 0; k < n; ++k)
          buffer_[used_++] = static_cast<std::uint8_t>(text.At(i + k));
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

  // Appends the record built in the stream writer's room and starts the next one there.
  void Flush() {
    std::uint8_t* const header = buffer_ - 4;
    header[0] = static_cast<std::uint8_t>(type_);
    header[1] = static_cast<std::uint8_t>(type_ >> 8);
    header[2] = static_cast<std::uint8_t>(used_);
    header[3] = static_cast<std::uint8_t>(used_ >> 8);
    out_.Commit(4 + used_);
    type_ = kContinue;
    used_ = 0;
    record_ = out_.Position();
    buffer_ = out_.Room(4 + kMaxRecordData) + 4;
  }

  CompoundFileWriter& out_;
  std::uint16_t type_ = kSst;
  std::uint64_t record_;  // stream position of the current record
  // The current record's data, in the stream writer's room after the record's header; nothing
  // else is appended to the stream while the table is written.
  std::uint8_t* buffer_;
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

// ---------------------------------------------------------------------------------------------
// The filter's drop-down buttons: the format keeps them as drawing objects, one combo box over
// each caption cell, in a drawing per sheet (Office Art records) with an OBJ record each. Readers
// that find the filter's range but no buttons show the filter without them.

// The columns of a sheet's filter that get a button; 0 when it has no filter in the grid.
std::uint32_t FilterButtons(const Sheet& sheet) {
  if (!HasXlsAutofilter(sheet)) return 0;
  return std::min(sheet.autofilter.last_column, kXlsMaxColumns - 1) -
         sheet.autofilter.first_column + 1;
}

// An Office Art record header: version and instance, type, length of what follows.
Record& ArtHeader(Record& r, std::uint16_t version, std::uint16_t instance, std::uint16_t type,
                  std::uint32_t length) {
  return r.U16(static_cast<std::uint16_t>(version | instance << 4)).U16(type).U32(length);
}

constexpr std::uint32_t kShapesPerDrawing = 1024;  // a drawing's block of shape ids
constexpr std::uint32_t kButtonContainer = 88;     // the Office Art bytes of one button
constexpr std::uint32_t kGroupContainer = 40;      // those of the drawing's group shape

// The workbook's drawing group: one shape-id cluster per drawing, each drawing `buttons[i]`
// buttons and its group shape, and the default look of shapes.
void WriteMsodrawinggroup(CompoundFileWriter& out, const std::vector<std::uint32_t>& buttons) {
  const auto drawings = static_cast<std::uint32_t>(buttons.size());
  std::uint32_t shapes = 0;
  for (const std::uint32_t n : buttons) shapes += n + 1;
  Record r(kMsodrawinggroup);
  ArtHeader(r, 0xF, 0, 0xF000, 8 + 16 + 8 * drawings + 8 + 18 + 8 + 16);
  ArtHeader(r, 0, 0, 0xF006, 16 + 8 * drawings)
      .U32(drawings * kShapesPerDrawing + buttons.back())  // the last shape id used
      .U32(drawings + 1)
      .U32(shapes)
      .U32(drawings);
  for (std::uint32_t i = 0; i < drawings; ++i) r.U32(i + 1).U32(buttons[i] + 1);
  ArtHeader(r, 3, 3, 0xF00B, 18)  // shapes fit their text, white fill, black lines by default
      .U16(0x00BF)
      .U32(0x00080008)
      .U16(0x0181)
      .U32(0x08000009)
      .U16(0x01C0)
      .U32(0x08000040);
  ArtHeader(r, 0, 4, 0xF11E, 16).U32(0x0800000D).U32(0x0800000C).U32(0x08000017).U32(0x100000F7);
  r.WriteTo(out);
}

// One button's shape: a host control over the cell at `row`, `column`, moved with the cells.
void PutButtonShape(Record& r, std::uint32_t spid, std::uint32_t row, std::uint32_t column) {
  ArtHeader(r, 0xF, 0, 0xF004, kButtonContainer);
  ArtHeader(r, 2, 201, 0xF00A, 8).U32(spid).U32(0x00000A00);  // has an anchor and a shape type
  ArtHeader(r, 3, 5, 0xF00B, 30)
      .U16(0x007F)
      .U32(0x01040104)  // locked against grouping, no text editing
      .U16(0x00BF)
      .U32(0x00080008)
      .U16(0x01BF)
      .U32(0x00010000)  // no fill
      .U16(0x01FF)
      .U32(0x00080000)  // no line
      .U16(0x03BF)
      .U32(0x000A0000);  // not printed
  ArtHeader(r, 0, 0, 0xF010, 18)
      .U16(0x0001)
      .U16(static_cast<std::uint16_t>(column))
      .U16(0)
      .U16(static_cast<std::uint16_t>(row))
      .U16(0)
      .U16(static_cast<std::uint16_t>(column + 1))
      .U16(0)
      .U16(static_cast<std::uint16_t>(row + 1))
      .U16(0);
  ArtHeader(r, 0, 0, 0xF011, 0);
}

// The drawing of sheet `drawing` (1-based) up to its first button, then that button's shape.
void WriteFirstMsodrawing(CompoundFileWriter& out, std::uint32_t drawing, std::uint32_t buttons,
                          std::uint32_t row, std::uint32_t column) {
  const std::uint32_t base = drawing * kShapesPerDrawing;
  const std::uint32_t group = 8 + kGroupContainer + buttons * (8 + kButtonContainer);
  Record r(kMsodrawing);
  ArtHeader(r, 0xF, 0, 0xF002, 16 + 8 + group);
  ArtHeader(r, 0, static_cast<std::uint16_t>(drawing), 0xF008, 8)
      .U32(buttons + 1)
      .U32(base + buttons);
  ArtHeader(r, 0xF, 0, 0xF003, group);
  ArtHeader(r, 0xF, 0, 0xF004, kGroupContainer);
  ArtHeader(r, 1, 0, 0xF009, 16).U32(0).U32(0).U32(0).U32(0);
  ArtHeader(r, 2, 0, 0xF00A, 8).U32(base).U32(0x00000005);  // the group, the drawing's root
  PutButtonShape(r, base + 1, row, column);
  r.WriteTo(out);
}

void WriteMsodrawing(CompoundFileWriter& out, std::uint32_t spid, std::uint32_t row,
                     std::uint32_t column) {
  Record r(kMsodrawing);
  PutButtonShape(r, spid, row, column);
  r.WriteTo(out);
}

// The object of a filter button: a locked combo box of the filter, object id `id`.
void WriteObj(CompoundFileWriter& out, std::uint16_t id) {
  Record r(kObj);
  r.U16(0x0015).U16(18).U16(0x0014).U16(id).U16(0x2101);  // common data: a combo box
  for (int i = 0; i < 12; ++i) r.U8(0);
  r.U16(0x000C).U16(20);  // scroll bar data, none
  for (int i = 0; i < 20; ++i) r.U8(0);
  r.U16(0x0013).U16(0x0010);  // list box data: no formula, no lines, a filter's drop-down
  r.U16(0).U16(0).U16(0).U16(0x0301).U16(0).U16(0x0002).U16(0x0014).U16(0x0082);
  r.U16(0).U16(0);  // the end
  r.WriteTo(out);
}

// The buttons of a sheet's filter, when it has one.
void WriteFilterButtons(CompoundFileWriter& out, const Sheet& sheet, std::uint32_t drawing) {
  const std::uint32_t buttons = FilterButtons(sheet);
  if (buttons == 0) return;
  const Rect& area = sheet.autofilter;
  for (std::uint32_t i = 0; i < buttons; ++i) {
    if (i == 0)
      WriteFirstMsodrawing(out, drawing, buttons, area.first_row, area.first_column);
    else
      WriteMsodrawing(out, drawing * kShapesPerDrawing + 1 + i, area.first_row,
                      area.first_column + i);
    WriteObj(out, static_cast<std::uint16_t>(i + 1));
  }
}

// Writes the globals; returns, per sheet, where its BOUNDSHEET keeps the sheet's position.
std::vector<std::uint64_t> WriteGlobals(CompoundFileWriter& out, const Book& book,
                                        const WorkbookTables& tables) {
  const std::size_t sheets = book.sheets.size();
  WriteBof(out, kGlobalsSubstream);
  WriteInterfacehdr(out);
  WriteMms(out);
  WriteInterfaceend(out);
  WriteWriteaccess(out);
  WriteCodepage(out);
  WriteDsf(out);
  WriteTabid(out, sheets);
  WriteFngroupcount(out);
  WriteWindowprotect(out);
  WriteProtect(out);
  WritePassword(out);
  WriteProt4rev(out);
  WriteProt4revpass(out);
  WriteWindow1(out);
  WriteBackup(out);
  WriteHideobj(out);
  WriteDate1904(out);
  WritePrecision(out);
  WriteRefreshall(out);
  WriteBookbool(out);
  const std::vector<FontRecord>& fonts = tables.fonts();
  for (int i = 0; i < 4; ++i) WriteFont(out, fonts[0]);
  for (std::size_t i = 1; i < fonts.size(); ++i) WriteFont(out, fonts[i]);
  for (const LocaleFormat& format : kLocaleFormats) WriteFormat(out, format.index, format.code);
  for (const CustomFormat& format : tables.custom_formats())
    WriteFormat(out, format.index, format.code);

  const XfLook plain;
  WriteXf(out, plain, true, kNormalStyleGroups);
  for (std::size_t i = 1; i < kStyleXfs; ++i) WriteXf(out, plain, true, kStyleXfGroups);
  for (const XfLook& look : tables.cell_xfs()) WriteXf(out, look, false, kCellXfGroups);
  WriteStyle(out);
  if (tables.palette().changed()) WritePalette(out, tables.palette());

  WriteUseselfs(out);

  std::vector<std::uint64_t> sheet_offsets;
  sheet_offsets.reserve(book.sheets.size());
  for (const Sheet& sheet : book.sheets) sheet_offsets.push_back(WriteBoundsheet(out, sheet.name));
  WriteCountry(out);
  const std::vector<BuiltInName> names = BuiltInNames(book);
  if (!names.empty()) {
    WriteSupbook(out, sheets);
    WriteExternsheet(out, sheets);
    for (const BuiltInName& name : names) WriteName(out, name);
  }
  std::vector<std::uint32_t> buttons;
  for (const Sheet& sheet : book.sheets)
    if (const std::uint32_t n = FilterButtons(sheet); n > 0) buttons.push_back(n);
  if (!buttons.empty()) WriteMsodrawinggroup(out, buttons);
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

// Calculation: automatic, at most 100 iterations of at most 0.001 change, but no iterating;
// A1 references; recalculated before saving.
void WriteCalcmode(CompoundFileWriter& out) { Record(kCalcmode).U16(1).WriteTo(out); }
void WriteCalccount(CompoundFileWriter& out) { Record(kCalccount).U16(100).WriteTo(out); }
void WriteRefmode(CompoundFileWriter& out) { Record(kRefmode).U16(1).WriteTo(out); }
void WriteIteration(CompoundFileWriter& out) { Record(kIteration).U16(0).WriteTo(out); }
void WriteDelta(CompoundFileWriter& out) { Record(kDelta).F64(0.001).WriteTo(out); }
void WriteSaverecalc(CompoundFileWriter& out) { Record(kSaverecalc).U16(1).WriteTo(out); }

// Row and column headings and grid lines are not printed; the grid-lines setting was made.
void WritePrintheaders(CompoundFileWriter& out) { Record(kPrintheaders).U16(0).WriteTo(out); }
void WritePrintgridlines(CompoundFileWriter& out) { Record(kPrintgridlines).U16(0).WriteTo(out); }
void WriteGridset(CompoundFileWriter& out) { Record(kGridset).U16(1).WriteTo(out); }

// No outline, so no room for its symbols.
void WriteGuts(CompoundFileWriter& out) { Record(kGuts).U16(0).U16(0).U16(0).U16(0).WriteTo(out); }

// A worksheet showing automatic page breaks and outline symbols, summary rows below and summary
// columns right of their details.
void WriteWsbool(CompoundFileWriter& out) { Record(kWsbool).U16(0x04C1).WriteTo(out); }

// A header or footer: the text with its section codes, or an empty record for none.
void WriteHeaderFooter(CompoundFileWriter& out, std::uint16_t type, const std::string& utf8) {
  Record record(type);
  if (!utf8.empty()) record.Text(platform::Utf8ToWide(utf8), 2);
  record.WriteTo(out);
}

void WriteHeader(CompoundFileWriter& out) { WriteHeaderFooter(out, kHeader, ""); }

void WriteFooter(CompoundFileWriter& out, const PageSetup& page) {
  WriteHeaderFooter(out, kFooter, page.center_footer.empty() ? "" : "&C" + page.center_footer);
}

// The printed area is not centred on the page.
void WriteHcenter(CompoundFileWriter& out) { Record(kHcenter).U16(0).WriteTo(out); }
void WriteVcenter(CompoundFileWriter& out) { Record(kVcenter).U16(0).WriteTo(out); }

constexpr double kPointsPerInch = 72;

// A margin record: the margin in inches.
void WriteMargin(CompoundFileWriter& out, std::uint16_t type, double points) {
  Record(type).F64(points / kPointsPerInch).WriteTo(out);
}

void WriteLeftmargin(CompoundFileWriter& out, const PageSetup& page) {
  WriteMargin(out, kLeftmargin, page.left_margin);
}
void WriteRightmargin(CompoundFileWriter& out, const PageSetup& page) {
  WriteMargin(out, kRightmargin, page.right_margin);
}
void WriteTopmargin(CompoundFileWriter& out, const PageSetup& page) {
  WriteMargin(out, kTopmargin, page.top_margin);
}
void WriteBottommargin(CompoundFileWriter& out, const PageSetup& page) {
  WriteMargin(out, kBottommargin, page.bottom_margin);
}

// Paper and orientation, at full scale from page 1, pages down then across, the header and
// footer margins in inches; the printer settings are valid.
void WriteSetup(CompoundFileWriter& out, const PageSetup& page) {
  const std::uint16_t flags = page.landscape ? 0x0000 : 0x0002;  // fPortrait
  Record(kSetup)
      .U16(static_cast<std::uint16_t>(page.paper_size))
      .U16(100)  // scale, per cent
      .U16(1)    // first page number
      .U16(1)    // pages wide and high when fitted, which it is not
      .U16(1)
      .U16(flags)
      .U16(600)  // resolution, dots per inch
      .U16(600)
      .F64(page.header_margin / kPointsPerInch)
      .F64(page.footer_margin / kPointsPerInch)
      .U16(1)  // copies
      .WriteTo(out);
}

// The filter's drop-down entries, one per column of its range.
void WriteAutofilterinfo(CompoundFileWriter& out, const Rect& area) {
  const std::uint32_t last = std::min(area.last_column, kXlsMaxColumns - 1);
  Record(kAutofilterinfo)
      .U16(static_cast<std::uint16_t>(last - area.first_column + 1))
      .WriteTo(out);
}

// Widths are kept in 1/256 of the default font's digit width, cell margins included: with the
// 11-point default font a digit is 7 pixels wide and the margins take 5.
std::uint16_t ColumnWidthUnits(double characters) {
  if (characters <= 0) return 0;
  const double pixels =
      characters < 1 ? std::round(characters * 12) : std::round(characters * 7) + 5;
  // The format holds at most 255 digits, margins included.
  return static_cast<std::uint16_t>(std::floor(std::min(pixels, 255.0 * 7) * 256 / 7));
}

void WriteColinfo(CompoundFileWriter& out, const ColumnRun& run, std::uint16_t xf) {
  const double width = run.custom_width ? run.width : kDefaultColumnWidth;
  std::uint16_t flags = run.custom_width ? kColumnCustomWidth : 0;
  if (width <= 0) flags |= kColumnHidden;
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
  std::uint32_t flags = kRowAlwaysSet | std::uint32_t{kDefaultCellXf} << 16;
  if (row.custom_height) {
    twips = static_cast<std::uint16_t>(std::clamp(std::lround(row.height * 20), 0L, 0x7FFFL));
    flags |= kRowCustomHeight;
    if (twips == 0) flags |= kRowHidden;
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
  assert(count >= 2);  // one blank cell is a BLANK record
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
  assert(count > 0 && count <= kMergedAreasPerRecord);
  Record record(kMergedcells);
  record.U16(static_cast<std::uint16_t>(count));
  for (std::size_t i = 0; i < count; ++i)
    record.U16(static_cast<std::uint16_t>(areas[i].first_row))
        .U16(static_cast<std::uint16_t>(areas[i].last_row))
        .U16(static_cast<std::uint16_t>(areas[i].first_column))
        .U16(static_cast<std::uint16_t>(areas[i].last_column));
  record.WriteTo(out);
}

void WriteWindow2(CompoundFileWriter& out, bool selected, const SheetView& view) {
  // Grid lines, headers, zeros, automatic grid colour, outline symbols; the first sheet is also
  // the selected and shown one. Frozen panes are frozen without a split bar.
  constexpr std::uint16_t kShown = 0x00B6;
  constexpr std::uint16_t kSelectedAndActive = 0x0600;
  constexpr std::uint16_t kFrozenWithoutSplit = 0x0108;
  std::uint16_t flags = selected ? kShown | kSelectedAndActive : kShown;
  if (view.HasFrozenPanes()) flags |= kFrozenWithoutSplit;
  Record(kWindow2).U16(flags).U16(0).U16(0).U32(kSystemText).U16(0).U16(0).U32(0).WriteTo(out);
}

// The panes of a frozen view, and which of them is active (0 lower right, 1 upper right, 2 lower
// left, 3 upper left).
std::uint8_t ActivePane(const SheetView& view) {
  if (!view.HasFrozenPanes()) return 3;
  if (view.split_rows > 0 && view.split_columns > 0) return 0;
  return view.split_rows > 0 ? 2 : 1;
}

// Frozen panes: the rows above and the columns left of the split, where the lower right pane
// starts, and the active pane.
void WritePane(CompoundFileWriter& out, const SheetView& view) {
  const auto columns = static_cast<std::uint16_t>(std::min(view.split_columns, kXlsMaxColumns - 1));
  const auto rows = static_cast<std::uint16_t>(std::min(view.split_rows, kXlsMaxRows - 1));
  Record(kPane)
      .U16(columns)
      .U16(rows)
      .U16(rows)
      .U16(columns)
      .U8(ActivePane(view))
      .U8(0)
      .WriteTo(out);
}

// The selection of one pane: its first cell, active and selected alone.
void WriteSelection(CompoundFileWriter& out, std::uint8_t pane, std::uint16_t row,
                    std::uint16_t column) {
  Record(kSelection)
      .U8(pane)
      .U16(row)
      .U16(column)
      .U16(0)  // the active cell lies in the first selected area
      .U16(1)
      .U16(row)
      .U16(row)
      .U8(static_cast<std::uint8_t>(column))
      .U8(static_cast<std::uint8_t>(column))
      .WriteTo(out);
}

void WriteCells(CompoundFileWriter& out, std::uint16_t r, const Row& row, const Book& book,
                const WorkbookTables& tables) {
  const std::vector<Cell>& cells = row.cells;
  std::uint16_t blanks[kXlsMaxColumns];
  for (std::size_t i = 0; i < cells.size();) {
    const Cell& cell = cells[i];
    assert(i == 0 || cells[i - 1].column < cell.column);  // sorted, one cell per column
    assert(cell.column < kXlsMaxColumns);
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
      case CellKind::kNumber: WriteNumber(out, r, cell.column, xf, cell.number()); break;
      case CellKind::kBool:
        WriteBoolerr(out, r, cell.column, xf, cell.boolean ? 1 : 0, false);
        break;
      case CellKind::kErrorNA: WriteBoolerr(out, r, cell.column, xf, kErrorNA, true); break;
      case CellKind::kBlank: break;
    }
    ++i;
  }
}

bool HasRecord(const Row& row) { return !row.cells.empty() || row.custom_height; }

// The rows and columns of a sheet that records describe, and where its row blocks begin.
struct SheetExtent {
  std::uint32_t rows = 0;  // rows the format holds, of those the sheet has
  std::uint32_t first_row = 0, end_row = 0;
  std::uint16_t first_column = 0, end_column = 0;
  std::vector<std::uint32_t> block_starts;  // first row of each row block
};

SheetExtent ExtentOf(const Sheet& sheet) {
  SheetExtent e;
  e.rows = static_cast<std::uint32_t>(std::min<std::size_t>(sheet.rows.size(), kXlsMaxRows));
  e.first_column = 0xFFFF;
  for (std::uint32_t r = 0; r < e.rows; ++r) {
    const Row& row = sheet.rows[r];
    if (!HasRecord(row)) continue;
    if (e.end_row == 0) e.first_row = r;
    e.end_row = r + 1;
    if (e.block_starts.empty() || r / kRowsPerBlock != e.block_starts.back() / kRowsPerBlock)
      e.block_starts.push_back(r);
    if (!row.cells.empty()) {
      e.first_column = std::min<std::uint16_t>(e.first_column, row.cells.front().column);
      e.end_column = std::max<std::uint16_t>(
          e.end_column, static_cast<std::uint16_t>(row.cells.back().column + 1));
    }
  }
  if (e.end_column == 0) e.first_column = 0;
  return e;
}

// The cell table: per block of 32 rows, the ROW records, the rows' cells, and a DBCELL. Appends
// the position of each DBCELL to `index_positions`, for the INDEX record.
void WriteCellTable(CompoundFileWriter& out, const Book& book, const Sheet& sheet,
                    const WorkbookTables& tables, const SheetExtent& extent,
                    std::vector<std::uint32_t>& index_positions) {
  std::vector<std::uint16_t> cell_offsets;
  for (const std::uint32_t begin : extent.block_starts) {
    const std::uint32_t end = std::min(extent.rows, (begin / kRowsPerBlock + 1) * kRowsPerBlock);
    const std::uint64_t first_row_record = out.Position();
    for (std::uint32_t r = begin; r < end; ++r)
      if (HasRecord(sheet.rows[r])) WriteRow(out, r, sheet.rows[r]);
    // Offsets to each row's first cell: the first from the end of the first ROW record, the
    // others from the previous row's first cell.
    cell_offsets.clear();
    std::uint64_t previous = first_row_record + kRowRecordSize;
    for (std::uint32_t r = begin; r < end; ++r) {
      if (!HasRecord(sheet.rows[r])) continue;
      const std::uint64_t start = out.Position();
      assert(start - previous <= 0xFFFF);  // a DBCELL offset has 16 bits
      cell_offsets.push_back(static_cast<std::uint16_t>(start - previous));
      previous = start;
      WriteCells(out, static_cast<std::uint16_t>(r), sheet.rows[r], book, tables);
    }
    index_positions.push_back(static_cast<std::uint32_t>(out.Position()));
    WriteDbcell(out, static_cast<std::uint32_t>(out.Position() - first_row_record), cell_offsets);
  }
}

// WINDOW2, and the panes and selections of the sheet's window.
void WriteSheetView(CompoundFileWriter& out, const SheetView& view, bool selected) {
  WriteWindow2(out, selected, view);
  if (view.HasFrozenPanes()) {
    WritePane(out, view);
    const auto row = static_cast<std::uint16_t>(std::min(view.split_rows, kXlsMaxRows - 1));
    const auto column =
        static_cast<std::uint16_t>(std::min(view.split_columns, kXlsMaxColumns - 1));
    // The upper left pane keeps its first cell; the active pane gets its own first cell.
    WriteSelection(out, 3, 0, 0);
    WriteSelection(out, ActivePane(view), ActivePane(view) == 1 ? 0 : row,
                   ActivePane(view) == 2 ? 0 : column);
  } else {
    WriteSelection(out, 3, 0, 0);
  }
}

// The merged areas of more than one cell, at most 1,026 a record.
void WriteMergedAreas(CompoundFileWriter& out, const Sheet& sheet) {
  std::vector<Rect> merged;
  for (const Rect& area : sheet.merged)
    if (area.first_row != area.last_row || area.first_column != area.last_column)
      merged.push_back(area);
  for (std::size_t i = 0; i < merged.size(); i += kMergedAreasPerRecord)
    WriteMergedcells(out, merged.data() + i, std::min(kMergedAreasPerRecord, merged.size() - i));
}

// `drawing`: the number of the sheet's drawing, for a sheet with filter buttons.
void WriteSheet(CompoundFileWriter& out, const Book& book, const Sheet& sheet,
                const WorkbookTables& tables, bool selected, std::uint32_t drawing) {
  const SheetExtent extent = ExtentOf(sheet);
  WriteBof(out, kWorksheetSubstream);
  const std::uint64_t index =
      WriteIndex(out, extent.first_row, extent.end_row, extent.block_starts.size());
  WriteCalcmode(out);
  WriteCalccount(out);
  WriteRefmode(out);
  WriteIteration(out);
  WriteDelta(out);
  WriteSaverecalc(out);
  WritePrintheaders(out);
  WritePrintgridlines(out);
  WriteGridset(out);
  WriteGuts(out);
  WriteDefaultrowheight(out);
  WriteWsbool(out);
  const PageSetup& page = sheet.page_setup;
  WriteHeader(out);
  WriteFooter(out, page);
  WriteHcenter(out);
  WriteVcenter(out);
  WriteLeftmargin(out, page);
  WriteRightmargin(out, page);
  WriteTopmargin(out, page);
  WriteBottommargin(out, page);
  WriteSetup(out, page);
  // The INDEX record gets the positions of DEFCOLWIDTH and of every DBCELL once they are known.
  std::vector<std::uint32_t> index_positions{static_cast<std::uint32_t>(out.Position())};
  WriteDefcolwidth(out);
  for (const ColumnRun& run : sheet.columns)
    if (run.first < kXlsMaxColumns && (run.custom_width || run.style != 0))
      WriteColinfo(out, run, tables.Xf(run.style));
  if (HasXlsAutofilter(sheet)) WriteAutofilterinfo(out, sheet.autofilter);
  WriteDimensions(out, extent.first_row, extent.end_row, extent.first_column, extent.end_column);
  WriteCellTable(out, book, sheet, tables, extent, index_positions);
  Put32At(out, index + 16, index_positions);

  WriteFilterButtons(out, sheet, drawing);
  WriteSheetView(out, sheet.view, selected);
  WriteMergedAreas(out, sheet);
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
  std::uint32_t drawing = 0;
  for (std::size_t i = 0; i < book.sheets.size(); ++i) {
    Put32At(out, sheet_offsets[i], {static_cast<std::uint32_t>(out.Position())});
    if (FilterButtons(book.sheets[i]) > 0) ++drawing;
    WriteSheet(out, book, book.sheets[i], tables, i == 0, drawing);
  }
  out.Finish();
}

}  // namespace sheets

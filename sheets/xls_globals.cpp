#include "sheets/xls_globals.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "platform/strings.h"
#include "sheets/xls_drawing.h"
#include "sheets/xls_record.h"

namespace sheets::xls {
namespace {

constexpr std::u16string_view kFontName = u"Calibri";
constexpr std::uint16_t kUtf16Codepage = 1200;
// The attribute groups of an XF (number format, font, alignment, border, pattern, protection) that
// it sets itself (a cell XF) or that cells of the style may not set (a style XF).
constexpr std::uint8_t kNormalStyleGroups = 0x00;
constexpr std::uint8_t kStyleXfGroups = 0xF4;
constexpr std::uint8_t kCellXfGroups = 0xFC;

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

}  // namespace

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

}  // namespace sheets::xls

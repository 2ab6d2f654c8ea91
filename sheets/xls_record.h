// The records of the Excel 97-2003 binary format (BIFF8) and what the parts of its writer share:
// a record built in place and written with its header, the record types, the cell formats (XF)
// that every workbook starts with, and the colours the system fills in.
#pragma once

#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "sheets/cfb.h"
#include "sheets/model.h"
#include "sheets/xls_writer.h"

namespace sheets::xls {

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
constexpr std::size_t kStyleXfs = 15;                // XF 0..14
constexpr std::uint16_t kDefaultCellXf = kStyleXfs;  // XF 15, the default style's
constexpr std::uint16_t kSystemText = 64;            // automatic line and pattern colour
constexpr std::uint16_t kSystemBackground = 65;      // automatic pattern background

// The substreams that a BOF record starts.
constexpr std::uint16_t kGlobalsSubstream = 0x0005;
constexpr std::uint16_t kWorksheetSubstream = 0x0010;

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

// BOF: the start of the globals or of a sheet, `substream`.
void WriteBof(CompoundFileWriter& out, std::uint16_t substream);
// EOF: the end of the substream.
void WriteEof(CompoundFileWriter& out);

// Overwrites 32-bit values written before, from `position` on.
void Put32At(CompoundFileWriter& out, std::uint64_t position,
             const std::vector<std::uint32_t>& values);

// Whether the sheet's filter starts inside the grid; a range that reaches beyond is cut to it.
inline bool HasXlsAutofilter(const Sheet& sheet) {
  return sheet.has_autofilter && sheet.autofilter.first_row < kXlsMaxRows &&
         sheet.autofilter.first_column < kXlsMaxColumns;
}

}  // namespace sheets::xls

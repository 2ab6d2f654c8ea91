#include "sheets/xls_record.h"

namespace sheets::xls {
namespace {

// BOF: the format's version, the build and year of the application that wrote the file, and the
// lowest version that can read it.
constexpr std::uint16_t kBiff8 = 0x0600;
constexpr std::uint16_t kBuildId = 0x0DBB;
constexpr std::uint16_t kBuildYear = 0x07CC;  // 1996
constexpr std::uint32_t kFileHistory = 0x09;  // see WriteBof
constexpr std::uint32_t kLowestBiffVersion = 0x06;

}  // namespace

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

void Put32At(CompoundFileWriter& out, std::uint64_t position,
             const std::vector<std::uint32_t>& values) {
  std::vector<std::uint8_t> bytes;
  for (const std::uint32_t v : values)
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  out.Patch(position, bytes.data(), bytes.size());
}

}  // namespace sheets::xls

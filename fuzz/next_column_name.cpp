// NextColumnName, which counts the export's columns from "A" on.
//
// Properties: for a name of Latin letters (either case) the result is the column right of it,
// counted in the bijective base 26 of column names, in capitals; for any other text it returns
// without fault.
#include <cstdint>
#include <cstdlib>

#include "export/uDM.h"
#include "fuzz/property.h"

namespace {

using fuzzing::Check;

// The 1-based number of a column name in capitals; 0 for a name that is not one, or too long to
// count in 64 bits.
std::uint64_t ColumnNumber(platform::AnsiStringView name) {
  if (name.empty() || name.size() > 13) return 0;  // 26^13 < 2^64
  std::uint64_t number = 0;
  for (const char c : name) {
    if (c < 'A' || c > 'Z') return 0;
    number = number * 26 + static_cast<std::uint64_t>(c - 'A' + 1);
  }
  return number;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const platform::AnsiStringView name(reinterpret_cast<const char*>(data), size);
  const platform::AnsiString next = exporter::NextColumnName(name);
  platform::AnsiString upper(name);
  bool letters = true;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    letters = letters && c >= 'A' && c <= 'Z';
  }
  if (name.empty()) Check(next == "A");
  if (letters && !upper.empty() && upper.size() <= 12)
    Check(ColumnNumber(next) == ColumnNumber(upper) + 1);
  return 0;
}

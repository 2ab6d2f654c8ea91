// The parser of caption lists: "field=caption" lines that choose and name the exported columns.
//
// Properties: one entry for each line (split at CR, LF or CR LF) that holds a "=", in order; the
// entry's field name is the line before its first "=" and its caption the rest of the line, cut
// to 99 characters; neither holds a line break.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "export/uDM.h"
#include "fuzz/property.h"

namespace {

using fuzzing::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const platform::AnsiStringView list(reinterpret_cast<const char*>(data), size);
  const std::vector<exporter::CaptionLine> lines = exporter::ParseCaptionList(list);

  // The lines with a "=", found here by another way: a break is CR LF, else CR, else LF.
  std::vector<platform::AnsiStringView> expected;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= size; ++i) {
    if (i < size && list[i] != '\r' && list[i] != '\n') continue;
    const platform::AnsiStringView line = list.substr(start, i - start);
    if (line.find('=') != platform::AnsiStringView::npos) expected.push_back(line);
    if (i + 1 < size && list[i] == '\r' && list[i + 1] == '\n') ++i;
    start = i + 1;
  }

  Check(lines.size() == expected.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const exporter::CaptionLine& got = lines[i];
    const std::size_t eq = expected[i].find('=');
    Check(got.field_name == expected[i].substr(0, eq));
    Check(got.caption == expected[i].substr(eq + 1, 99));
    Check(got.field_name.find_first_of("\r\n=") == platform::AnsiString::npos);
    Check(got.caption.find_first_of("\r\n") == platform::AnsiString::npos);
  }
  return 0;
}

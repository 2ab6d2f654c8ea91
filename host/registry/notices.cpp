#include "host/registry/notices.h"

namespace host {

std::vector<std::string> Notices::Lines(bool with_failures) const {
  std::vector<std::string> lines;
  if (replaced_ == 1)
    lines.push_back("docreg: 1 character that Windows-1251 lacks was replaced by \"?\"");
  else if (replaced_ > 1)
    lines.push_back("docreg: " + std::to_string(replaced_) +
                    " characters that Windows-1251 lacks were replaced by \"?\"");
  if (!with_failures) return lines;
  if (reads_.count == 1)
    lines.push_back("docreg: 1 value could not be read: " + reads_.first);
  else if (reads_.count > 1)
    lines.push_back("docreg: " + std::to_string(reads_.count) +
                    " values could not be read; the first: " + reads_.first);
  if (queries_.count == 1)
    lines.push_back("docreg: 1 query of the plug-in failed: " + queries_.first);
  else if (queries_.count > 1)
    lines.push_back("docreg: " + std::to_string(queries_.count) +
                    " queries of the plug-in failed; the first: " + queries_.first);
  return lines;
}

}  // namespace host

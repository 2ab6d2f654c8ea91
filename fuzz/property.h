// How a fuzz target says that a property it states does not hold: a line on standard error and an
// abort, which libFuzzer takes for a finding and keeps the input of.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzzing {

// Ends the run as a finding unless `condition` holds; `what` names the property, `input` the text
// it was broken on (left out when empty).
inline void Check(bool condition, const char* what = "the target's property",
                  std::string_view input = {}) {
  if (condition) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  if (!input.empty())
    std::fprintf(stderr, "  in: %.*s\n", static_cast<int>(input.size()), input.data());
  std::abort();
}

// How many times `needle` stands in `text`, overlapping ones counted.
inline std::size_t Occurrences(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + 1))
    ++n;
  return n;
}

}  // namespace fuzzing

// Look-up in the application's collections (Workbooks, Worksheets) as automation indexes them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/exceptions.h"
#include "platform/strings.h"
#include "platform/variant.h"

namespace sheets {

// The 0-based position of the item that `index` names among `count` items: a 1-based position,
// or a name in any letter case, `name_of(i)` giving the UTF-8 name of item i. Raises "Subscript
// out of range" when it names none.
template <typename NameOf>
std::size_t ItemPosition(const platform::OleVariant& index, std::size_t count, NameOf name_of) {
  if (index.type() == platform::OleVariant::Type::kString) {
    const platform::AnsiString wanted = platform::WideToAnsi(index.AsString());
    for (std::size_t i = 0; i < count; ++i)
      if (platform::SameText(platform::Utf8ToAnsi(name_of(i)), wanted)) return i;
  } else {
    const std::int32_t i = index.AsInteger();
    if (i >= 1 && static_cast<std::size_t>(i) <= count) return static_cast<std::size_t>(i - 1);
  }
  throw platform::EOleException("Subscript out of range"_cp);
}

}  // namespace sheets

// The application's errors as its callers see them.
#pragma once

#include <string_view>

namespace sheets {

// Raises the automation error (platform::EOleException) with a message written in UTF-8; the
// caller reads it in Windows-1251, a character the code page lacks as "?".
[[noreturn]] void Raise(std::string_view utf8);

}  // namespace sheets

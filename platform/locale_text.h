// Texts of the system. What the C library and the system give (strerror, dlerror, file names,
// what the user types on the terminal) is in the character set of the process's locale (LC_CTYPE,
// as the program set it with setlocale); the runtime's own texts are Windows-1251, UTF-8 and
// UTF-16 (strings.h). These convert between the two, once, where a text crosses: a system text
// where it is taken into a message, a file name where it goes to the system or comes from it.
//
// A locale of plain ASCII (C, POSIX) has no characters beyond ASCII: its texts are taken as UTF-8,
// so that names and texts go through as they are.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/strings.h"

namespace platform {

// True when the locale's texts are UTF-8 (or ASCII, taken as UTF-8): the conversions below then
// return their text as it is.
bool LocaleIsUtf8();

// `text`, in the locale's character set, in UTF-8. A byte that is no character of the set becomes
// "?", and is counted in `replaced` when that is not null.
std::string LocaleToUtf8(std::string_view text, std::size_t* replaced = nullptr);
// `utf8` in the locale's character set. A character that the set lacks becomes "?", and is
// counted in `replaced` when that is not null.
std::string Utf8ToLocale(std::string_view utf8, std::size_t* replaced = nullptr);

// The system's message for the error number `errnum` (strerror's, in the user's language), in
// UTF-8.
std::string SystemErrorText(int errnum);

// The name by which the system knows the file that the automation surface names `name`: its bytes
// in the locale's character set. A character that the set lacks becomes "?", and is counted in
// `replaced` when that is not null.
std::string SystemFileName(std::u16string_view name, std::size_t* replaced = nullptr);
// The system's file name `name` as the automation surface holds names.
WideString WideFileName(std::string_view name);

}  // namespace platform

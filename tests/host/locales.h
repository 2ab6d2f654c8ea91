// Locales made for the tests with localedef in a folder of their own (LOCPATH), so that nothing
// system-wide changes: bg_BG.UTF-8, bg_BG.CP1251 and en_US.UTF-8.
#pragma once

#include <string>

#include "process.h"

namespace host_testing {

// The folder of the made locales; empty when the locale sources are not installed (Debian's
// `locales`, which scripts/bootstrap --tests installs). Made once a process.
const std::string& TestLocales();

// What a test says when it skips for want of them.
inline constexpr const char* kNoTestLocales =
    "the locale sources are not installed (scripts/bootstrap --tests installs locales)";

// `env` for a program run in the test locales: LOCPATH set to their folder, and every locale
// variable that `env` does not set removed, so that only `env` chooses.
EnvChanges InLocale(EnvChanges env);

// `utf8` in Windows-1251 (or any other character set iconv knows), as a terminal of that set
// shows it.
std::string Encoded(const std::string& utf8, const char* charset = "CP1251");

}  // namespace host_testing

// docreg's own messages in the user's language, and everything docreg prints in the locale's
// character set.
//
// One rule for texts: inside docreg a message is UTF-8, and it is converted to the locale's
// character set once, where it is written (Say, the progress line, --help). Texts of the system
// come in the locale's set (strerror, dlerror, libpq's own messages, an exception of the standard
// library, and every file name: a name is the bytes the user typed or the system gave), and are
// converted to UTF-8 where they are taken into a message (FromLocale,
// platform::SystemErrorText); file names themselves stay the system's bytes for the system
// calls. SQLite's and GTK's messages, and the plug-in's texts (converted from Windows-1251), are
// UTF-8 already.
//
// The messages are English in the source and translated with gettext (the "docreg" domain; po/
// holds the translations); the plug-in's own texts (its captions, dialog titles and message
// headings) are never translated, only converted like every other text.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace host {

// Sets the locale from the environment (LC_ALL, LC_MESSAGES, LANG; LANGUAGE for the messages)
// and finds the translations: a "locale" folder beside the program (the build folder), else the
// installed one.
void InitMessages();

// Marks `message` for translation where it is defined; Tr translates it where it is used.
constexpr const char* TrNoop(const char* message) { return message; }

// The translation of `message` (UTF-8), or `message` itself.
const char* Tr(const char* message);
// The translation of `one` or `many` for `n`, as the language's plural forms choose.
const char* TrN(const char* one, const char* many, unsigned long n);

// `pattern` with each "{}" replaced by the next of `values`, in order (translations keep the
// values' order).
std::string Fill(std::string_view pattern, std::initializer_list<std::string_view> values);

// `n` in digits, grouped as the locale groups numbers (LC_NUMERIC: "70,000" in English; where a
// locale groups only amounts of money, as bg_BG does, with that separator: "70 000" with a narrow
// no-break space), in UTF-8. Without grouping in the locale (C, POSIX), the plain digits.
std::string Grouped(std::int64_t n);

// `utf8` in the locale's character set, for the terminal: characters the set lacks become "?".
// In a locale of plain ASCII (C, POSIX), which has no characters for the registry's texts, the
// bytes go out unchanged, so that file names stay what they are.
std::string ToLocale(std::string_view utf8);
// A text of the system, or one typed by the user (an argument, a file name, a line at the
// prompt), given in the locale's character set, in UTF-8: for a message, or for a text that goes
// on as a text (the title, the query).
std::string FromLocale(std::string_view text);

}  // namespace host

// docreg's own messages in the user's language, and everything docreg prints in the locale's
// character set. The messages are English in the source and translated with gettext (the
// "docreg" domain; po/ holds the translations); the system's own texts (the plug-in's captions,
// dialog titles and message headings) are never translated, only converted to the character set
// like every other text.
#pragma once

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

// `utf8` in the locale's character set, for the terminal: characters the set lacks become "?".
// In a locale of plain ASCII (C, POSIX), which has no characters for the registry's texts, the
// bytes go out unchanged, so that file names stay what they are.
std::string ToLocale(const std::string& utf8);
// A text given in the locale's character set (an argument typed on a CP1251 terminal) in UTF-8.
std::string FromLocale(const std::string& text);

}  // namespace host

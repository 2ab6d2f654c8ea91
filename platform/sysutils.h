// Text helpers of the runtime: numbers as text, the Format routine, replacing and trimming.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "platform/strings.h"

namespace platform {

// Decimal text of a number, with a minus sign when negative and no leading zeros.
AnsiString IntToStr(std::int64_t value);

// A whole number as messages show counts, with a comma between thousands: 65536 as "65,536".
// The text is ASCII, the same in UTF-8 and Windows-1251.
std::string Thousands(std::int64_t n);

// Reads a whole number written in decimal (an optional minus sign, then digits only, within 64
// bits). Raises EConvertError for anything else, naming the text.
std::int64_t StrToInt64(AnsiStringView text);

// One argument of Format: a number for %d, a text for %s.
using FormatArg = std::variant<std::int64_t, AnsiString>;

// Fills a pattern: each %d takes the next argument as a decimal number, each %s the next one as
// text, %% is a percent sign; every other character stands for itself. An argument of the wrong
// kind, or too few arguments, raises EConvertError.
AnsiString Format(AnsiStringView pattern, std::initializer_list<FormatArg> args);

enum class ReplaceFlags { kFirst, kAll };

// Replaces the first occurrence of `from` in `text` by `to` (every occurrence with kAll).
AnsiString StringReplace(AnsiStringView text, AnsiStringView from, AnsiStringView to,
                         ReplaceFlags flags = ReplaceFlags::kFirst);

// The text without its leading and trailing characters of codes 0 to 32.
AnsiString Trim(AnsiStringView text);

// True when the last component of a path has an extension: a full stop followed by at least one
// character. The path may be UTF-8 or Windows-1251 ("/" and "." are the same bytes in both).
bool HasFileExtension(std::string_view path);
inline bool HasFileExtension(AnsiStringView path) {
  return HasFileExtension(std::string_view(path.data(), path.size()));
}

// The workbook format that a file's name chooses, by its extension (HasFileExtension's, in any
// case): the one rule of the writer that saves a workbook and of the host that names one, so
// that a name is never written in one format and reported in another. A name that is only an
// extension (".xlsx") has one, as the save dialog sees it.
enum class WorkbookFormat {
  kNone,   // no extension: the save dialog adds its default one
  kXls,    // Excel 97-2003
  kXlsx,   // Office Open XML
  kOther,  // an extension of another kind of file
};
WorkbookFormat WorkbookFormatOf(std::string_view path);

}  // namespace platform

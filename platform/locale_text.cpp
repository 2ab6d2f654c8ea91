#include "platform/locale_text.h"

#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

// The locale's character set as iconv names it; null when texts are UTF-8. Asked at every
// conversion: the program may set its locale after the runtime is loaded.
const char* Codeset() {
  const char* name = nl_langinfo(CODESET);
  if (!name || !*name || std::strcmp(name, "UTF-8") == 0 ||
      std::strcmp(name, "ANSI_X3.4-1968") == 0)
    return nullptr;
  return name;
}

bool Continues(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// `text` from the set `from` to the set `to`; what cannot be converted becomes "?".
std::string Convert(std::string_view text, const char* from, const char* to,
                    std::size_t* replaced) {
  iconv_t cd = iconv_open(to, from);
  // iconv_open's failure value is (iconv_t)-1: a set that iconv does not know, whose texts go
  // through as they are.
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(text);  // NOLINT
  const bool from_utf8 = std::strcmp(from, "UTF-8") == 0;
  std::string out;
  out.reserve(text.size());
  char buffer[1024];
  char* in = const_cast<char*>(text.data());
  std::size_t left = text.size();
  while (left > 0) {
    char* at = buffer;
    std::size_t room = sizeof buffer;
    const std::size_t r = iconv(cd, &in, &left, &at, &room);
    out.append(buffer, static_cast<std::size_t>(at - buffer));
    if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
      // A character that the set lacks, or a byte that is no character: one "?" for it.
      out += '?';
      if (replaced) ++*replaced;
      ++in, --left;
      while (from_utf8 && left > 0 && Continues(*in)) ++in, --left;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return out;
}

}  // namespace

bool LocaleIsUtf8() { return Codeset() == nullptr; }

std::string LocaleToUtf8(std::string_view text, std::size_t* replaced) {
  const char* codeset = Codeset();
  if (!codeset) return std::string(text);
  return Convert(text, codeset, "UTF-8", replaced);
}

std::string Utf8ToLocale(std::string_view utf8, std::size_t* replaced) {
  const char* codeset = Codeset();
  if (!codeset) return std::string(utf8);
  return Convert(utf8, "UTF-8", codeset, replaced);
}

std::string SystemErrorText(int errnum) { return LocaleToUtf8(std::strerror(errnum)); }

std::string SystemFileName(std::u16string_view name, std::size_t* replaced) {
  return Utf8ToLocale(WideToUtf8(name, replaced), replaced);
}

WideString WideFileName(std::string_view name) { return Utf8ToWide(LocaleToUtf8(name)); }

}  // namespace platform

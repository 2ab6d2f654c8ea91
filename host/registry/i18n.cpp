#include "host/registry/i18n.h"

#include <iconv.h>
#include <langinfo.h>
#include <libintl.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <filesystem>

namespace host {
namespace {

constexpr const char* kDomain = "docreg";

// The locale's character set, as iconv names it; empty when texts go out as UTF-8.
const std::string& Codeset() {
  static const std::string codeset = [] {
    std::string name = nl_langinfo(CODESET);
    if (name == "UTF-8" || name == "ANSI_X3.4-1968" || name.empty()) return std::string();
    return name;
  }();
  return codeset;
}

// `text` from the set `from` to the set `to`; what cannot be converted becomes "?".
std::string Convert(const std::string& text, const std::string& from, const std::string& to) {
  iconv_t cd = iconv_open(to.c_str(), from.c_str());
  // iconv_open's failure value is (iconv_t)-1.
  if (cd == reinterpret_cast<iconv_t>(-1)) return text;  // NOLINT(performance-no-int-to-ptr)
  std::string out;
  char buffer[1024];
  char* in = const_cast<char*>(text.data());
  std::size_t left = text.size();
  while (left > 0) {
    char* at = buffer;
    std::size_t room = sizeof buffer;
    const std::size_t r = iconv(cd, &in, &left, &at, &room);
    out.append(buffer, static_cast<std::size_t>(at - buffer));
    if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
      // A character the set lacks, or a byte that is no character: one "?" for it.
      out += '?';
      ++in, --left;
      while (left > 0 && (static_cast<unsigned char>(*in) & 0xC0) == 0x80 && from == "UTF-8")
        ++in, --left;
    }
  }
  iconv_close(cd);
  return out;
}

}  // namespace

void InitMessages() {
  std::setlocale(LC_ALL, "");
  // The build folder has them beside the program; an installed docreg under its prefix's
  // share/locale, wherever the prefix is.
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::string folder = DOCREG_LOCALEDIR;
  for (const auto& candidate :
       {program.parent_path() / "locale", program.parent_path().parent_path() / "share" / "locale"})
    if (std::error_code missing; !ec && std::filesystem::is_directory(candidate, missing)) {
      folder = candidate.string();
      break;
    }
  bindtextdomain(kDomain, folder.c_str());
  // docreg works in UTF-8 inside; ToLocale converts at the edge.
  bind_textdomain_codeset(kDomain, "UTF-8");
  textdomain(kDomain);
}

const char* Tr(const char* message) { return dgettext(kDomain, message); }

const char* TrN(const char* one, const char* many, unsigned long n) {
  return dngettext(kDomain, one, many, n);
}

std::string Fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  auto value = values.begin();
  for (std::size_t at = 0; at < pattern.size(); ++at) {
    if (pattern.compare(at, 2, "{}") == 0 && value != values.end()) {
      out += *value++;
      ++at;
    } else {
      out += pattern[at];
    }
  }
  return out;
}

std::string ToLocale(const std::string& utf8) {
  if (Codeset().empty()) return utf8;
  return Convert(utf8, "UTF-8", Codeset());
}

std::string FromLocale(const std::string& text) {
  if (Codeset().empty()) return text;
  return Convert(text, Codeset(), "UTF-8");
}

}  // namespace host

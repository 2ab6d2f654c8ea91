#include "locales.h"

#include <iconv.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "tests/support/temp_dir.h"

namespace host_testing {

const std::string& TestLocales() {
  static const testing_support::TempDir dir;
  static const std::string folder = [] {
    if (!std::filesystem::exists("/usr/share/i18n/locales/bg_BG")) return std::string();
    for (const auto& [source, charset] :
         {std::pair{"bg_BG", "UTF-8"}, std::pair{"bg_BG", "CP1251"}, std::pair{"en_US", "UTF-8"}}) {
      const std::string command = std::string("localedef -i ") + source + " -f " + charset + " " +
                                  dir.File(std::string(source) + "." + charset) + " 2>/dev/null";
      if (std::system(command.c_str()) != 0) return std::string();
    }
    return dir.path().string();
  }();
  return folder;
}

EnvChanges InLocale(EnvChanges env) {
  env.emplace("LOCPATH", TestLocales());
  if (const char* source = std::getenv("DOCREG_SOURCE_DIR"))
    env.emplace("LSAN_OPTIONS", std::string("suppressions=") + source +
                                    "/tests/host/lsan-gettext.supp:print_suppressions=0");
  for (const char* name : {"LANG", "LC_ALL", "LC_MESSAGES", "LC_CTYPE", "LC_NUMERIC", "LANGUAGE"})
    env.emplace(name, std::nullopt);
  return env;
}

std::string Encoded(const std::string& utf8, const char* charset) {
  iconv_t cd = iconv_open(charset, "UTF-8");
  // iconv_open's failure value is (iconv_t)-1.
  if (cd == reinterpret_cast<iconv_t>(-1))  // NOLINT(performance-no-int-to-ptr)
    throw std::runtime_error("no such character set");
  std::string out(utf8.size() * 4, '\0');
  char* in = const_cast<char*>(utf8.data());
  std::size_t left = utf8.size();
  char* at = out.data();
  std::size_t room = out.size();
  const std::size_t r = iconv(cd, &in, &left, &at, &room);
  iconv_close(cd);
  if (r == static_cast<std::size_t>(-1)) throw std::runtime_error("not in " + std::string(charset));
  out.resize(out.size() - room);
  return out;
}

}  // namespace host_testing

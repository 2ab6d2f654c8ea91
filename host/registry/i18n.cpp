#include "host/registry/i18n.h"

#include <libintl.h>

#include <climits>
#include <clocale>
#include <filesystem>
#include <vector>

#include "platform/locale_text.h"

namespace host {
namespace {

constexpr const char* kDomain = "docreg";

// `digits` grouped by `grouping` (localeconv's: each byte the size of a group from the right,
// the last one repeated; none, or CHAR_MAX and beyond (-1 read as a byte), ends the grouping),
// `separator` between the groups.
std::string GroupDigits(std::string_view digits, const char* grouping, std::string_view separator) {
  std::vector<std::string_view> groups;  // from the right
  std::size_t end = digits.size();
  int size = 0;
  for (const char* g = grouping;;) {
    if (*g != 0) size = static_cast<unsigned char>(*g++);
    if (size == 0 || size >= CHAR_MAX || end <= static_cast<std::size_t>(size)) break;
    end -= static_cast<std::size_t>(size);
    groups.push_back(digits.substr(end, static_cast<std::size_t>(size)));
  }
  std::string out(digits.substr(0, end));
  for (auto group = groups.rbegin(); group != groups.rend(); ++group) {
    out += separator;
    out += *group;
  }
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

std::string Grouped(std::int64_t n) {
  const std::string digits =
      std::to_string(n < 0 ? -static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n));
  const lconv* conventions = std::localeconv();
  std::string_view separator = conventions->thousands_sep;
  const char* grouping = conventions->grouping;
  // bg_BG writes numbers without a separator in LC_NUMERIC, but groups its amounts, as Bulgarian
  // text groups numbers.
  if (separator.empty()) {
    separator = conventions->mon_thousands_sep;
    grouping = conventions->mon_grouping;
  }
  const std::string grouped =
      separator.empty() ? digits : GroupDigits(digits, grouping, FromLocale(separator));
  return n < 0 ? "-" + grouped : grouped;
}

std::string ToLocale(std::string_view utf8) { return platform::Utf8ToLocale(utf8); }

std::string FromLocale(std::string_view text) { return platform::LocaleToUtf8(text); }

}  // namespace host

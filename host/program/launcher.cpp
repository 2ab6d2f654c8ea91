#include "host/program/launcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "host/program/cli.h"
#include "host/program/commands.h"
#include "host/program/desktop.h"
#include "host/program/gtk_desktop.h"
#include "host/program/say.h"
#include "host/registry/db_text.h"
#include "host/registry/errors.h"
#include "host/registry/i18n.h"
#include "platform/locale_text.h"

namespace host {
namespace {

std::string_view Trimmed(std::string_view s) {
  const std::size_t begin = s.find_first_not_of(" \t\r");
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(" \t\r") - begin + 1);
}

// A key as keys are written: a short word of letters (any alphabet's), digits, "_" and "-".
// Anything else before an "=" is no key (a server's text cut at an "=" in its password, say),
// and is not quoted as one.
bool LooksLikeKey(std::string_view key) {
  if (key.empty() || key.size() > 64) return false;
  for (const char c : key)
    if (!(c == '_' || c == '-' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
          (c >= '0' && c <= '9') || static_cast<unsigned char>(c) >= 0x80))
      return false;
  return true;
}

// The error of line `number` of `file`: "FILE, line N: WHAT".
[[noreturn]] void Wrong(const std::filesystem::path& file, int number, const std::string& what) {
  throw HostError(
      Fill(Tr("{}, line {}: {}"), {FromLocale(file.string()), std::to_string(number), what}));
}

// The whole of `file`, read without waiting and without reading more than it may hold: a FIFO
// put there would block an open or a read for ever, and a huge file would fill the memory.
std::string ReadSmallFile(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) throw HostError(Fill(Tr("there is no {}"), {FromLocale(file.string())}));
    throw HostError(Fill(Tr("cannot read {}: {}"),
                         {FromLocale(file.string()), platform::SystemErrorText(errno)}));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    throw HostError(Fill(Tr("cannot read {}: {}"),
                         {FromLocale(file.string()), platform::SystemErrorText(errno)}));
  if (!S_ISREG(st.st_mode))
    throw HostError(Fill(Tr("{} is not a regular file"), {FromLocale(file.string())}));
  const std::string too_large =
      Fill(Tr("{} is larger than {} KiB, the most a docreg.conf may hold"),
           {FromLocale(file.string()), std::to_string(kLauncherConfigMaxBytes / 1024)});
  if (static_cast<unsigned long long>(st.st_size) > kLauncherConfigMaxBytes)
    throw HostError(too_large);
  // One byte more than it may hold tells a file that grew meanwhile.
  std::string text(kLauncherConfigMaxBytes + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      throw HostError(Fill(Tr("cannot read {}: {}"),
                           {FromLocale(file.string()), platform::SystemErrorText(errno)}));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kLauncherConfigMaxBytes) throw HostError(too_large);
  text.resize(got);
  return text;
}

// The value of "open": yes or no, in English or in Bulgarian.
std::optional<bool> YesOrNo(std::string_view value) {
  std::string lower(value);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const std::string_view yes : {"yes", "true", "да", "Да", "ДА"})
    if (lower == yes) return true;
  for (const std::string_view no : {"no", "false", "не", "Не", "НЕ"})
    if (lower == no) return false;
  return std::nullopt;
}

// The registry that line `number` names: a server's text as it is written (UTF-8), a file by the
// name the system knows it by, in the locale's character set. A name that starts with "~/" is in
// the home folder, as the shell would have it.
std::string RegistryOf(const std::string& registry, const std::filesystem::path& file, int number) {
  if (IsPostgres(registry)) return registry;
  std::size_t replaced = 0;
  std::string name = platform::Utf8ToLocale(registry, &replaced);
  if (replaced)
    Wrong(file, number,
          Tr("the registry's name holds characters that the locale's character set lacks"));
  if (!name.starts_with("~/")) return name;
  const char* home = std::getenv("HOME");
  if (!home || *home != '/')
    Wrong(file, number, Tr("the registry starts with ~/, but HOME is not set"));
  return std::string(home) + name.substr(1);
}

}  // namespace

std::filesystem::path LauncherConfigFile() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base;
  // XDG's base-directory rules ignore a relative value.
  if (xdg && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    // An unset or empty HOME gives /.config/docreg/docreg.conf.
    base = std::filesystem::path(home && *home ? home : "/") / ".config";
  }
  return base / "docreg" / "docreg.conf";
}

LauncherConfig ReadLauncherConfig(const std::filesystem::path& file) {
  const std::string contents = ReadSmallFile(file);
  std::string_view rest = contents;
  // Editors on other systems begin a UTF-8 file with a byte-order mark.
  if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  if (rest.find('\0') != std::string_view::npos)
    throw HostError(
        Fill(Tr("{} is not a text file: it holds a zero byte"), {FromLocale(file.string())}));
  LauncherConfig config;
  bool seen[3] = {false, false, false};
  for (int number = 1; !rest.empty(); ++number) {
    const std::size_t end = rest.find('\n');
    const std::string_view text = Trimmed(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (text.empty() || text[0] == '#') continue;
    const std::size_t eq = text.find('=');
    const std::string_view key = Trimmed(text.substr(0, eq));
    if (eq == std::string_view::npos || !LooksLikeKey(key))
      Wrong(file, number, Fill(Tr("\"{}\" is no key = value"), {Quoted(text)}));
    const std::string value(Trimmed(text.substr(eq + 1)));
    const int index = key == "registry" ? 0 : key == "title" ? 1 : key == "open" ? 2 : -1;
    if (index < 0) Wrong(file, number, Fill(Tr("unknown key \"{}\""), {key}));
    if (seen[index]) Wrong(file, number, Fill(Tr("{} is given more than once"), {key}));
    seen[index] = true;
    if (index == 0) {
      config.registry = RegistryOf(value, file, number);
    } else if (index == 1) {
      config.title = value;
    } else if (const std::optional<bool> open = YesOrNo(value)) {
      config.open = *open;
    } else {
      Wrong(file, number, Fill(Tr("open takes yes or no (да or не), not \"{}\""), {Quoted(value)}));
    }
  }
  if (config.registry.empty())
    throw HostError(Fill(Tr("{} names no registry"), {FromLocale(file.string())}));
  return config;
}

std::string LauncherConfigHelp(const std::filesystem::path& file) {
  return Fill(Tr("Write the file {} with lines like these:\n\n"
                 "registry = /srv/registry/documents.db\n"
                 "title = Регистър на входящите документи\n"
                 "open = yes\n\n"
                 "registry: the registry, an SQLite file (~/ for the home folder) or a PostgreSQL\n"
                 "URI (postgresql://host/db); title: the title above the table; open: yes or no\n"
                 "(да or не), whether the saved register opens in the spreadsheet application."),
              {FromLocale(file.string())});
}

int RunLaunch() {
  const std::filesystem::path file = LauncherConfigFile();
  LauncherConfig config;
  try {
    config = ReadLauncherConfig(file);
  } catch (const HostError& e) {
    const std::string text = Fill(Tr("docreg cannot export from the desktop: {}.\n\n{}"),
                                  {e.what(), LauncherConfigHelp(file)});
    Say(text);
    if (HaveDisplay()) {
      try {
        if (const auto desktop = OpenDesktopForMessages()) desktop->ShowMessage(text, 0, true);
      } catch (const WindowModuleError& module) {
        Say(module.what());
      }
    }
    return kExitError;
  }
  ExportOptions options;
  options.db = config.registry;
  options.title = config.title;
  options.open = config.open;
  options.gui = true;
  return RunExport(options);
}

}  // namespace host

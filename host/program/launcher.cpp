/*
 * Runs an export started from the desktop, with its settings taken from a file of key = value
 * lines instead of a command line. RunLaunch finds the file, has it parsed and checked, and passes
 * the result to RunExport as options. Parsing raises HostError at the first fault, and RunLaunch
 * turns that into one text, the reason followed by a sample file, for Say and, where a display
 * opens, a message box.
 */
#include "host/program/launcher.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <string_view>

#include "host/program/commands.h"
#include "host/program/desktop.h"
#include "host/program/gtk_desktop.h"
#include "host/program/say.h"
#include "host/registry/errors.h"

namespace host {
namespace {

std::string Trimmed(const std::string& s) {
  // The "\r" goes too, since getline leaves it on lines that end in CR LF: "open = yes\r" becomes
  // "open = yes".
  const std::size_t begin = s.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return "";
  return s.substr(begin, s.find_last_not_of(" \t\r") - begin + 1);
}

// The error of line `number` of `file`: "FILE, line N: " and the parts of `what`.
[[noreturn]] void Wrong(const std::filesystem::path& file, int number,
                        std::initializer_list<std::string_view> what) {
  std::string message = file.string();
  message += ", line ";
  message += std::to_string(number);
  message += ": ";
  for (const std::string_view part : what) message += part;
  throw HostError(message);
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
  std::ifstream in(file);
  if (!in) throw HostError("there is no readable " + file.string());
  LauncherConfig config;
  bool seen[3] = {false, false, false};
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    const std::string text = Trimmed(line);
    if (text.empty() || text[0] == '#') continue;
    // Only the first "=" splits the line, so a value may hold more of them: "title = a=b" gives
    // "a=b". Likewise "#" starts a comment only at the head of a line.
    const std::size_t eq = text.find('=');
    if (eq == std::string::npos) Wrong(file, number, {"\"", text, "\" is no key = value"});
    const std::string key = Trimmed(text.substr(0, eq));
    const std::string value = Trimmed(text.substr(eq + 1));
    const int index = key == "registry" ? 0 : key == "title" ? 1 : key == "open" ? 2 : -1;
    // Must come before seen[index], which -1 would read out of bounds.
    if (index < 0) Wrong(file, number, {"unknown key \"", key, "\""});
    if (seen[index]) Wrong(file, number, {key, " is given more than once"});
    seen[index] = true;
    if (index == 0) {
      config.registry = value;
    } else if (index == 1) {
      config.title = value;
    } else if (value == "yes" || value == "true") {
      config.open = true;
    } else if (value == "no" || value == "false") {
      config.open = false;
    } else {
      Wrong(file, number, {"open takes yes or no, not \"", value, "\""});
    }
  }
  // getline ends the loop at the end of the file and on a read error alike; without this check a
  // file read in part would pass as whole.
  if (in.bad()) throw HostError("cannot read " + file.string());
  // Catches both a missing key and an empty "registry =".
  if (config.registry.empty()) throw HostError(file.string() + " names no registry");
  return config;
}

std::string LauncherConfigHelp(const std::filesystem::path& file) {
  return "Write the file " + file.string() +
         " with lines like these:\n\n"
         "registry = /srv/registry/documents.db\n"
         "title = Регистър на входящите документи\n"
         "open = yes\n\n"
         "registry: the registry, an SQLite file or a PostgreSQL URI (postgresql://host/db);\n"
         "title: the title above the table; open: yes or no, whether the saved register\n"
         "opens in the spreadsheet application.";
}

int RunLaunch() {
  const std::filesystem::path file = LauncherConfigFile();
  LauncherConfig config;
  try {
    config = ReadLauncherConfig(file);
  } catch (const HostError& e) {
    const std::string text = std::string("docreg cannot export from the desktop: ") + e.what() +
                             ".\n\n" + LauncherConfigHelp(file);
    // Said before any window is tried, so the reason is given even when no display opens or the
    // window module fails to load.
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
  // Outside the try: an error raised by the export itself is not reported as a fault of the
  // configuration file.
  return RunExport(options);
}

}  // namespace host

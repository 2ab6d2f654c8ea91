// The desktop's launcher: docreg started from the menu exports the registry that the user's
// configuration names, with its dialogs as windows. The configuration is the host's alone
// ($XDG_CONFIG_HOME/docreg/docreg.conf); the plug-in reads none.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace host {

// What docreg.conf says: lines "key = value" in UTF-8 (a byte-order mark before the first is
// passed over); blank lines and lines starting with # are skipped.
struct LauncherConfig {
  // "registry" (required): a PostgreSQL URI as written, or an SQLite file by the name the system
  // knows it by (in the locale's character set; "~/" expanded)
  std::string registry;
  std::string title;  // "title": the title above the table (UTF-8)
  bool open = true;   // "open": yes or no (да or не), open the saved workbook on the desktop
};

// The most docreg.conf may hold: a few lines are all it needs.
inline constexpr std::size_t kLauncherConfigMaxBytes = std::size_t{64} * 1024;

// $XDG_CONFIG_HOME/docreg/docreg.conf, with ~/.config for an unset or relative XDG_CONFIG_HOME.
std::filesystem::path LauncherConfigFile();

// Reads the configuration. Only a regular file of at most kLauncherConfigMaxBytes is read (a
// FIFO or a device there is refused at once, never waited on). A registry that starts with "~/"
// is in the home folder. Raises HostError saying what is wrong and where: a file missing,
// unreadable, of another kind or too large, a line without "=", an unknown key, a key twice, no
// registry, an open that is neither yes nor no. A message quotes the file's text as the command
// line's are quoted (Quoted): never a password, and at a readable length.
LauncherConfig ReadLauncherConfig(const std::filesystem::path& file);

// How to write the configuration file `file`, for a user who has none or a wrong one.
std::string LauncherConfigHelp(const std::filesystem::path& file);

// The launch command: reads the configuration and runs the export in windows. A missing or wrong
// configuration is explained in a message box (and on standard error) and gives kExitError.
int RunLaunch();

}  // namespace host

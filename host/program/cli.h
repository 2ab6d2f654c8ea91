// docreg's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace host {

inline constexpr int kDefaultBusyTimeoutMs = 5000;
inline constexpr const char* kDefaultQuery = "SELECT * FROM documents ORDER BY doc_id";

struct ExportOptions {
  std::optional<std::string> db;  // none: the built-in sample registry
  std::string query = kDefaultQuery;
  std::string title;                  // UTF-8
  std::optional<std::string> output;  // none: the save dialog asks
  std::optional<std::string> plugin;  // none: KIVU_DRB.so in the plug-in folder
  bool open = false;
  // The spreadsheet application behind the plug-in: "engine" or "libreoffice"; none: as
  // DOCREG_APPLICATION says, else the engine.
  std::optional<std::string> application;
  bool headless = false;  // LibreOffice: a private office that shows nothing and ends with docreg
  // How long an SQLite registry that another program holds locked is waited for.
  int busy_timeout_ms = kDefaultBusyTimeoutMs;
  // The dialogs as windows (true) or on the terminal (false); none: windows when there is a
  // display and standard input is no terminal, as when started from the desktop's menu.
  std::optional<bool> gui;
};

struct SampleOptions {
  std::string file;  // an SQLite file, or a PostgreSQL server's URI or key=value string
  int documents = 200;
  std::uint64_t seed = 1;
  bool force = false;  // replace an existing file
};

struct PluginsOptions {};
// The desktop's launcher: an export as docreg.conf says, in windows.
struct LaunchOptions {};
struct HelpRequest {};
struct VersionRequest {};

using Command = std::variant<HelpRequest, VersionRequest, ExportOptions, SampleOptions,
                             PluginsOptions, LaunchOptions>;

// Reads the arguments after the program name. Options take their value as the next argument or
// after "="; an option given twice, and an empty value where a name is needed, are refused;
// --help and --version win wherever they stand.
// Raises UsageError saying what is wrong.
Command ParseCommandLine(int argc, const char* const* argv);

// The text of --help.
std::string UsageText();

}  // namespace host

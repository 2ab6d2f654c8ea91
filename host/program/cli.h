// docreg's command line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host/registry/i18n.h"
#include "host/registry/selection.h"

namespace host {

// What a workbook's name may end in, as the user is told.
inline constexpr const char* kWorkbookFormats =
    TrNoop("a workbook is FILE.xls (Excel 97-2003) or FILE.xlsx (Excel 2007 and later)");

inline constexpr int kDefaultBusyTimeoutMs = 5000;
inline constexpr const char* kDefaultQuery = "SELECT * FROM documents ORDER BY doc_id";

struct ExportOptions {
  std::optional<std::string> db;  // none: the built-in sample registry
  std::string query = kDefaultQuery;
  Selection selection;  // in place of --query: the documents of the default query it leaves
  std::string title;    // UTF-8 (--title is converted from the locale's character set)
  // none: the save dialog asks; "-" (also given as /dev/stdout): the workbook goes to standard
  // output, in `format`
  std::optional<std::string> output;
  std::string format = "xls";         // of the workbook on standard output: "xls" or "xlsx"
  bool quiet = false;                 // tell errors only
  std::optional<std::string> plugin;  // none: KIVU_DRB.so in the plug-in folder
  bool open = false;
  // The spreadsheet application behind the plug-in: "engine" or "libreoffice"; none: as
  // DOCREG_APPLICATION says, else the engine.
  std::optional<std::string> application;
  bool headless = false;  // LibreOffice: a private office that shows nothing and ends with docreg
  // How long an SQLite registry that another program holds locked is waited for.
  int busy_timeout_ms = kDefaultBusyTimeoutMs;
  // The dialogs as windows (true) or on the terminal (false); none: windows when no --output is
  // given, there is a display and standard input is no terminal, as when started from the
  // desktop's menu.
  std::optional<bool> gui;
  // For a program that runs docreg (docreg serve), not in --help: the progress as lines on this
  // descriptor (progress_pipe.h), and the --db value read from this one to its end, so that a
  // password never stands in the arguments or the environment.
  std::optional<int> progress_fd;
  std::optional<int> db_fd;
};

struct SampleOptions {
  std::string file;  // an SQLite file, or a PostgreSQL server's URI or key=value string
  int documents = 200;
  std::uint64_t seed = 1;
  bool force = false;  // replace an existing file
  bool quiet = false;
};

struct PluginsOptions {};
// The desktop's launcher: an export as docreg.conf says, in windows.
struct LaunchOptions {};
// docreg serve: its arguments, read by host/serve (serve_options.h).
struct ServeRequest {
  std::vector<std::string> arguments;
};
struct HelpRequest {};
struct VersionRequest {};

using Command = std::variant<HelpRequest, VersionRequest, ExportOptions, SampleOptions,
                             PluginsOptions, LaunchOptions, ServeRequest>;

// Reads the arguments after the program name. Options take their value as the next argument or
// after "="; an option given twice, and an empty value where a name is needed, are refused;
// --help (-h) wins wherever it stands; --version (-V) stands alone.
// Raises UsageError saying what is wrong.
Command ParseCommandLine(int argc, const char* const* argv);

// The text of --help.
std::string UsageText();

// How many characters of a text the user gave a message quotes at most.
inline constexpr std::size_t kQuotedCharacters = 80;

// A text that the user gave (an argument, a line of docreg.conf) as a message quotes it: without
// the password of a server that it names (a URI or a connection string, where the text starts,
// after an "=" or after a blank), and cut to kQuotedCharacters, "..." marking a cut. Where a
// password would still show by another reading of the text, the text after its first "=", or
// the whole text, is left out; control characters show as "?". The one rule for every text
// docreg quotes back: messages go to the terminal, to cron's mail and into message boxes.
std::string Quoted(std::string_view text);

}  // namespace host

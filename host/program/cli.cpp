#include "host/program/cli.h"

#include <charconv>
#include <string_view>
#include <vector>

#include "host/postgres/pg_connection.h"
#include "host/registry/errors.h"

namespace host {
namespace {

// One command's arguments, taken from the front.
class Arguments {
 public:
  Arguments(std::vector<std::string_view> args) : args_(std::move(args)) {}

  bool Done() const { return at_ >= args_.size(); }
  std::string_view Next() { return args_[at_++]; }

  // When `arg` is the option `name` (alone or as name=value): its value, from the next argument
  // when it is not given after "=". An option given twice is refused: in a script the second
  // would silently undo the first.
  std::optional<std::string> Value(std::string_view arg, std::string_view name) {
    std::optional<std::string> value;
    if (arg == name) {
      if (Done()) throw UsageError(std::string(name) + " needs a value");
      value = std::string(Next());
    } else if (arg.size() > name.size() && arg.substr(0, name.size()) == name &&
               arg[name.size()] == '=') {
      value = std::string(arg.substr(name.size() + 1));
    } else {
      return std::nullopt;
    }
    Once(name);
    return value;
  }

  // A flag `name` seen: refused when it was seen before.
  void Once(std::string_view name) {
    for (std::string_view seen : seen_)
      if (seen == name) throw UsageError(std::string(name) + " is given more than once");
    seen_.push_back(name);
  }

 private:
  std::vector<std::string_view> args_;
  std::size_t at_ = 0;
  std::vector<std::string_view> seen_;
};

// An argument as a message quotes it: without the passwords of a server that it names, itself
// or as an option's value (a mistyped option, a forgotten --db), for messages go to the terminal
// and to cron's mail.
std::string Quoted(std::string_view arg) {
  std::string shown = WithoutPassword(arg);
  const std::size_t eq = shown.find('=');
  if (eq != std::string::npos && IsPostgres(std::string_view(shown).substr(eq + 1)))
    shown = shown.substr(0, eq + 1) + WithoutPassword(std::string_view(shown).substr(eq + 1));
  return shown;
}

// A value that must name something: not empty, not only blanks.
std::string Named(std::string value, std::string_view option, std::string_view what) {
  if (value.find_first_not_of(" \t\n\r\f\v") == std::string::npos)
    throw UsageError(std::string(option) + " needs " + std::string(what));
  return value;
}

template <typename T>
T WholeNumber(const std::string& text, std::string_view option, T low, T high) {
  T value{};
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || value < low || value > high)
    throw UsageError(std::string(option) + " takes a whole number from " + std::to_string(low) +
                     " to " + std::to_string(high) + ", not '" + Quoted(text) + "'");
  return value;
}

std::string Application(const std::string& name) {
  if (name != "engine" && name != "libreoffice")
    throw UsageError("--application takes engine or libreoffice, not '" + name + "'");
  return name;
}

[[noreturn]] void Unexpected(std::string_view arg) {
  if (arg.size() > 1 && arg[0] == '-') throw UsageError("unknown option " + Quoted(arg));
  throw UsageError("unexpected argument '" + Quoted(arg) + "'");
}

ExportOptions ParseExport(Arguments& args) {
  ExportOptions o;
  while (!args.Done()) {
    const std::string_view arg = args.Next();
    if (auto db = args.Value(arg, "--db"))
      o.db = Named(*db, "--db", "a file or a URI");
    else if (auto query = args.Value(arg, "--query"))
      o.query = Named(*query, "--query", "an SQL select");
    else if (auto title = args.Value(arg, "--title"))
      o.title = *title;
    else if (auto output = args.Value(arg, "--output"))
      o.output = Named(*output, "--output", "a file name");
    else if (auto plugin = args.Value(arg, "--plugin"))
      o.plugin = Named(*plugin, "--plugin", "a file name");
    else if (auto timeout = args.Value(arg, "--busy-timeout"))
      o.busy_timeout_ms = WholeNumber<int>(*timeout, "--busy-timeout", 0, 3600) * 1000;
    else if (auto application = args.Value(arg, "--application"))
      o.application = Application(*application);
    else if (arg == "--headless")
      args.Once("--headless"), o.headless = true;
    else if (arg == "--open")
      args.Once("--open"), o.open = true;
    else if (arg == "--gui" || arg == "--no-gui") {
      args.Once("--gui or --no-gui");
      o.gui = arg == "--gui";
    } else
      Unexpected(arg);
  }
  return o;
}

SampleOptions ParseSample(Arguments& args) {
  SampleOptions o;
  std::optional<std::string> file, db;
  while (!args.Done()) {
    const std::string_view arg = args.Next();
    if (auto documents = args.Value(arg, "--documents"))
      o.documents = WholeNumber<int>(*documents, "--documents", 0, 10'000'000);
    else if (auto seed = args.Value(arg, "--seed"))
      o.seed = WholeNumber<std::uint64_t>(*seed, "--seed", 0, UINT64_MAX);
    else if (auto uri = args.Value(arg, "--db"))
      db = Named(*uri, "--db", "a file or a URI");
    else if (arg == "--force")
      args.Once("--force"), o.force = true;
    else if (!file && !arg.empty() && arg[0] != '-')
      file = std::string(arg);
    else
      Unexpected(arg);
  }
  if (file && db) throw UsageError("sample writes to FILE or to --db, not both");
  if (!file && !db) throw UsageError("sample needs the FILE to write");
  o.file = file ? *file : *db;
  if (o.force && IsPostgres(o.file))
    throw UsageError("--force is for a sample file; a server's tables are never replaced");
  return o;
}

}  // namespace

Command ParseCommandLine(int argc, const char* const* argv) {
  std::vector<std::string_view> all(argv + std::min(argc, 1), argv + argc);
  for (std::string_view arg : all) {
    if (arg == "--help" || arg == "-h") return HelpRequest{};
    if (arg == "--version") return VersionRequest{};
  }
  if (all.empty()) throw UsageError("no command given");
  const std::string_view command = all.front();
  Arguments args(std::vector<std::string_view>(all.begin() + 1, all.end()));
  if (command == "export") return ParseExport(args);
  if (command == "sample") return ParseSample(args);
  if (command == "launch") {
    if (!args.Done()) Unexpected(args.Next());
    return LaunchOptions{};
  }
  if (command == "plugins") {
    if (!args.Done()) Unexpected(args.Next());
    return PluginsOptions{};
  }
  if (command.size() > 1 && command[0] == '-') Unexpected(command);
  throw UsageError("unknown command '" + Quoted(command) + "'");
}

std::string UsageText() {
  return R"(Usage:
  docreg export [--db FILE|URI] [--query SQL] [--title TEXT] [--output FILE] [--plugin FILE]
                [--busy-timeout SECONDS] [--open]
                [--application engine|libreoffice] [--headless] [--gui|--no-gui]
  docreg launch
  docreg sample FILE|--db URI [--documents N] [--seed N] [--force]
  docreg plugins
  docreg --help | --version

Commands:
  export    export the registry's documents into a workbook with an export plug-in
  launch    export as ~/.config/docreg/docreg.conf says, in windows (the desktop's menu)
  sample    write a sample registry of made-up documents to FILE (SQLite) or a server
  plugins   list the plug-ins in the plug-in folder

Export:
  --db FILE|URI  the registry: an SQLite file, or a PostgreSQL server given as a
                 postgresql:// or postgres:// URI or as a key=value connection string
                 ("host=... dbname=..."); the password is best kept in the password
                 file (~/.pgpass) or a service file, out of sight of other users;
                 without --db a built-in sample of 200 documents
  --query SQL    the select that makes the dataset
                 (default: SELECT * FROM documents ORDER BY doc_id)
  --title TEXT   the title above the table
  --output FILE  the workbook to write, as if typed in the plug-in's save dialog (.xls, or
                 .xlsx); without it the save dialog asks, in a window or on the terminal
  --plugin FILE  the plug-in to load (default: KIVU_DRB.so in the plug-in folder)
  --busy-timeout SECONDS
                 how long to wait for an SQLite registry that another program is
                 writing to (default: 5; 0 fails at once)
  --open         open the saved workbook with the desktop's opener
  --application engine|libreoffice
                 the spreadsheet application that writes the workbook: docreg's own
                 engine (the default), or LibreOffice Calc, which shows the rows as they
                 arrive and keeps the workbook open (the LibreOffice listening on the
                 pipe docreg-UID, else one started in your profile); without the option
                 the environment variable DOCREG_APPLICATION says which
  --headless     with LibreOffice: a private office that shows nothing and ends with
                 docreg (for scripts, servers and cron; DOCREG_HEADLESS=1 alike)
  --gui, --no-gui
                 the save dialog, the message boxes and the progress as windows, or on
                 the terminal; without either, windows when there is a display (DISPLAY
                 or WAYLAND_DISPLAY) and standard input is not a terminal

  Ctrl-C, SIGTERM or SIGHUP stops an export and keeps the partial workbook; a second one quits
  at once. An export that fails or is stopped before its last save leaves FILE as it was.

Sample:
  --db FILE|URI  where to write the sample, in place of FILE: a PostgreSQL server is
                 given as a URI or key=value string, and its tables must not exist yet
  --documents N  how many documents (default: 200)
  --seed N       the seed of the made-up data (default: 1); the same seed on the same day
                 gives the same registry
  --force        replace FILE when it exists (through a symbolic link, the file it
                 points to); without it an existing FILE is refused

Exit status:
  0    the workbook was saved and every read and query succeeded, or the dialog was
       cancelled at the prompt; sample and plugins: done
  1    an error: nothing was saved (launch: also a missing or wrong docreg.conf)
  2    a wrong command line (also: no --output and no terminal to ask on)
  3    the workbook was saved, but values or queries failed (their count is shown)
  129, 130, 143
       stopped by SIGHUP, SIGINT (Ctrl-C) or SIGTERM
)";
}

}  // namespace host

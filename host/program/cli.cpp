/*
 * Turns argv into one Command value, and supplies the help text and the quoting of user text for
 * messages. ParseCommandLine settles help and version over the whole line first, then takes the
 * first word as the command and gives the rest to that command's parser through an Arguments,
 * which hands them out once, front to back. The export and sample parsers fill their options in a
 * loop and check combinations only after it, so the order of options does not matter. A wrong line
 * leaves as a UsageError, and the user's own words pass through Quoted on their way into its
 * message, which takes out server passwords before it shortens.
 */
#include "host/program/cli.h"

#include <charconv>
#include <string_view>
#include <vector>

#include "host/program/standard_output.h"
#include "host/registry/db_text.h"
#include "host/registry/errors.h"
#include "host/registry/i18n.h"

namespace host {
namespace {

// One command's arguments, taken from the front.
class Arguments {
 public:
  // Holds views, not copies: the characters they point to (argv's, from ParseCommandLine) must
  // outlive this object.
  Arguments(std::vector<std::string_view> args) : args_(std::move(args)) {}

  bool Done() const { return at_ >= args_.size(); }
  // Has no bounds check: call it only after Done() has returned false.
  std::string_view Next() { return args_[at_++]; }

  // When `arg` is the option `name` (alone or as name=value): its value, from the next argument
  // when it is not given after "=". An option given twice is refused: in a script the second
  // would silently undo the first.
  std::optional<std::string> Value(std::string_view arg, std::string_view name) {
    // No value means that `arg` is some other option, and nothing was consumed, so callers can try
    // one name after another. "--db-fd=3" is no "--db": the character after the name is "-", not
    // "=".
    std::optional<std::string> value;
    if (arg == name) {
      if (Done()) throw UsageError(Fill(Tr("{} needs a value"), {name}));
      // The next argument is the value whatever it looks like, which is what lets "--output -"
      // work; it is not tried as an option of its own.
      value = std::string(Next());
    } else if (arg.size() > name.size() && arg.substr(0, name.size()) == name &&
               arg[name.size()] == '=') {
      // Only the "=" right after the name splits: "--query=a=b" gives "a=b". "--title=" gives an
      // empty text, not a missing one; options that need something in it check with Named.
      value = std::string(arg.substr(name.size() + 1));
    } else {
      return std::nullopt;
    }
    Once(name);
    return value;
  }

  // A flag `name` seen: refused when it was seen before.
  void Once(std::string_view name) {
    // The list keeps the view it is given, so a name must outlive this object. Spellings that mean
    // the same option must come here under one name, as -q does under "--quiet".
    for (std::string_view seen : seen_)
      if (seen == name) throw UsageError(Fill(Tr("{} is given more than once"), {name}));
    seen_.push_back(name);
  }

 private:
  std::vector<std::string_view> args_;
  std::size_t at_ = 0;
  std::vector<std::string_view> seen_;
};

// A value that must name something: not empty, not only blanks.
std::string Named(std::string value, std::string_view option, std::string_view what) {
  // Only tests the blanks and trims nothing: " a.db" comes back with its leading space.
  if (value.find_first_not_of(" \t\n\r\f\v") == std::string::npos)
    throw UsageError(Fill(Tr("{} needs {}"), {option, what}));
  return value;
}

// Reads a decimal number in the range low to high, both included. For an unsigned T a minus sign
// is refused by the reading itself, so "-1" as a seed does not wrap round to a huge number.
template <typename T>
T WholeNumber(const std::string& text, std::string_view option, T low, T high) {
  T value{};
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  // All four tests are needed: too large a number for T sets ec, while "12x" reads as 12 without
  // an error and is caught only because ptr stops at the "x".
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || value < low || value > high)
    throw UsageError(
        Fill(Tr("{} takes a whole number from {} to {}, not '{}'"),
             {option, std::to_string(low), std::to_string(high), Quoted(FromLocale(text))}));
  return value;
}

// The workbook --output names; the names of standard output are "-".
std::string OutputFile(const std::string& value) {
  // Called for its refusal alone; the value it returns is the one already at hand.
  Named(value, "--output", Tr("a file name"));
  // One spelling for standard output from here on: ParseExport and the export itself compare with
  // "-" and nothing else.
  return IsStandardOutput(value) ? "-" : value;
}

// The match is exact, so "XLSX" is refused rather than folded to lower case.
std::string Format(const std::string& name) {
  if (name != "xls" && name != "xlsx")
    throw UsageError(Fill(Tr("--format takes xls or xlsx, not '{}'"), {Quoted(FromLocale(name))}));
  return name;
}

Day DayOf(const std::string& text, std::string_view option) {
  if (const std::optional<Day> day = ParseDay(text)) return *day;
  throw UsageError(Fill(Tr("{} takes a date as YYYY-MM-DD or DD.MM.YYYY, not '{}'"),
                        {option, Quoted(FromLocale(text))}));
}

// ChooseApplication takes every name but "libreoffice" for the engine, so a name admitted here
// needs a case there too.
std::string Application(const std::string& name) {
  if (name != "engine" && name != "libreoffice")
    throw UsageError(Fill(Tr("--application takes engine or libreoffice, not '{}'"),
                          {Quoted(FromLocale(name))}));
  return name;
}

// A lone "-" and an empty argument count as arguments, not options, hence the length test before
// the first character is read.
[[noreturn]] void Unexpected(std::string_view arg) {
  if (arg.size() > 1 && arg[0] == '-')
    throw UsageError(Fill(Tr("unknown option {}"), {Quoted(FromLocale(arg))}));
  throw UsageError(Fill(Tr("unexpected argument '{}'"), {Quoted(FromLocale(arg))}));
}

// Each turn of the loop takes one argument, and a value after it only when an option matches. A
// flag is compared whole, so "--open=1" matches nothing and ends in Unexpected.
ExportOptions ParseExport(Arguments& args) {
  ExportOptions o;
  // Both options have defaults in ExportOptions, so the stored value cannot tell whether the user
  // gave it; "--format xls" must be refused for a file although it changes nothing.
  bool format_given = false;
  bool query_given = false;
  while (!args.Done()) {
    const std::string_view arg = args.Next();
    if (auto db = args.Value(arg, "--db"))
      o.db = Named(*db, "--db", Tr("a file or a URI"));
    else if (auto query = args.Value(arg, "--query"))
      // Typed in the terminal's character set; the registry's texts are UTF-8.
      o.query = FromLocale(Named(*query, "--query", Tr("an SQL select"))), query_given = true;
    else if (auto from = args.Value(arg, "--from"))
      o.selection.from = DayOf(*from, "--from");
    else if (auto to = args.Value(arg, "--to"))
      o.selection.to = DayOf(*to, "--to");
    else if (arg == "--unfinished")
      args.Once("--unfinished"), o.selection.unfinished = true;
    else if (arg == "--overdue")
      args.Once("--overdue"), o.selection.overdue = true;
    else if (auto title = args.Value(arg, "--title"))
      o.title = FromLocale(*title);  // typed in the terminal's character set
    else if (auto output = args.Value(arg, "--output"))
      o.output = OutputFile(*output);
    else if (auto format = args.Value(arg, "--format"))
      o.format = Format(*format), format_given = true;
    else if (auto plugin = args.Value(arg, "--plugin"))
      o.plugin = Named(*plugin, "--plugin", Tr("a file name"));
    else if (auto timeout = args.Value(arg, "--busy-timeout"))
      o.busy_timeout_ms = WholeNumber<int>(*timeout, "--busy-timeout", 0, 3600) * 1000;
    else if (auto application = args.Value(arg, "--application"))
      o.application = Application(*application);
    else if (arg == "--headless")
      args.Once("--headless"), o.headless = true;
    else if (arg == "--open")
      args.Once("--open"), o.open = true;
    else if (arg == "--quiet" || arg == "-q")
      args.Once("--quiet"), o.quiet = true;
    else if (arg == "--gui" || arg == "--no-gui") {
      // One name for the two flags, so that "--gui --no-gui" is refused like a repeated --gui
      // instead of the last one winning.
      args.Once(Tr("--gui or --no-gui"));
      // An explicit false differs from no value: without either flag RunExport decides by the
      // output, the display and standard input.
      o.gui = arg == "--gui";
    } else if (auto progress_fd = args.Value(arg, "--progress-fd"))
      o.progress_fd = WholeNumber<int>(*progress_fd, "--progress-fd", 3, 65535);
    else if (auto db_fd = args.Value(arg, "--db-fd"))
      o.db_fd = WholeNumber<int>(*db_fd, "--db-fd", 3, 65535);
    else
      Unexpected(arg);
  }
  if (o.db && o.db_fd) throw UsageError(Tr("--db and --db-fd name the registry twice"));
  // The first test matters: two empty optionals compare equal, and without it every plain export
  // would be refused. One descriptor cannot serve both, as the registry's is read to its end and
  // closed before progress begins.
  if (o.db_fd && o.db_fd == o.progress_fd)
    throw UsageError(Tr("--db-fd and --progress-fd need two descriptors"));
  // DocumentsQuery looks at the query only when there is no selection, so a query given beside one
  // would be dropped without a word.
  if (query_given && o.selection.Any())
    throw UsageError(
        Tr("--query makes its own selection: --from, --to, --unfinished and --overdue cannot be "
           "added to it"));
  // Dates in the form yyyy-mm-dd sort as text in the order of the calendar. Equal days pass: from
  // and to the same day selects that day.
  if (o.selection.from && o.selection.to && o.selection.to->iso < o.selection.from->iso)
    throw UsageError(
        Fill(Tr("--to {} is before --from {}"), {o.selection.to->iso, o.selection.from->iso}));
  // With no --output this is false, so an export that will ask for its file counts as one to a
  // file: --open is allowed and --format is refused.
  const bool to_stdout = o.output == "-";
  if (format_given && !to_stdout)
    throw UsageError(Tr("--format is for --output -; a file's name chooses its own format"));
  if (o.open && to_stdout)
    throw UsageError(Tr("--open needs a file: the workbook goes to standard output"));
  return o;
}

// FILE may stand anywhere among the options. A second one falls through to Unexpected, as does a
// name that starts with "-"; such a file can be given as "./-name".
SampleOptions ParseSample(Arguments& args) {
  SampleOptions o;
  // Kept apart until the loop is over, as o.file alone could not show that both were given.
  std::optional<std::string> file, db;
  while (!args.Done()) {
    const std::string_view arg = args.Next();
    if (auto documents = args.Value(arg, "--documents"))
      o.documents = WholeNumber<int>(*documents, "--documents", 0, 10'000'000);
    else if (auto seed = args.Value(arg, "--seed"))
      o.seed = WholeNumber<std::uint64_t>(*seed, "--seed", 0, UINT64_MAX);
    else if (auto uri = args.Value(arg, "--db"))
      db = Named(*uri, "--db", Tr("a file or a URI"));
    else if (arg == "--force")
      args.Once("--force"), o.force = true;
    else if (arg == "--quiet" || arg == "-q")
      args.Once("--quiet"), o.quiet = true;
    else if (!file && !arg.empty() && arg[0] != '-')
      file = std::string(arg);
    else
      Unexpected(arg);
  }
  if (file && db) throw UsageError(Tr("sample writes to FILE or to --db, not both"));
  if (!file && !db) throw UsageError(Tr("sample needs the FILE to write"));
  // The two checks above leave exactly one of them set, so `db` holds a value whenever `file` does
  // not.
  o.file = file ? *file : *db;
  // Asked of the merged value: a server's URI given in place of FILE is refused too, while --force
  // with --db and an SQLite file is accepted.
  if (o.force && IsPostgres(o.file))
    throw UsageError(Tr("--force is for a sample file; a server's tables are never replaced"));
  return o;
}

}  // namespace

namespace {

// Texts longer than this are read only this far for their servers: a longer one is quoted back
// cut anyway, and each place where a server may begin costs a reading of the rest.
constexpr std::size_t kQuotedWindow = 1024;

// Fixed characters instead of std::isspace, which depends on the locale and must not be given the
// negative values that UTF-8 bytes have where char is signed.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Where a server's text may begin in `text`: at its start, and after each "=" and blank.
bool MayStartServer(std::string_view text, std::size_t at) {
  return at == 0 || text[at - 1] == '=' || IsBlank(text[at - 1]);
}

// `text` with each server that begins in it less its password, first to last.
std::string WithoutPasswords(std::string_view text) {
  std::string shown(text);
  // The size is read anew each turn, since a replacement may change the length. What stands before
  // `at` is never touched, so the position stays valid and the scan goes on inside the replaced
  // text.
  for (std::size_t at = 0; at < shown.size(); ++at) {
    if (!MayStartServer(shown, at)) continue;
    const std::string_view rest = std::string_view(shown).substr(at);
    // `rest` points into `shown`; the new string is complete before the assignment ends the old
    // one.
    if (IsPostgres(rest)) shown = shown.substr(0, at) + WithoutPassword(rest);
  }
  return shown;
}

// True when `shown` holds a password of a server that begins anywhere in `text`, by any
// reading: the last guard, for the two readings of a text may each see a password that the
// other takes for a host or a name.
bool ShowsPassword(std::string_view shown, std::string_view text) {
  // The possible starts come from `text`, which still has its passwords; `shown` is only what is
  // searched.
  for (std::size_t at = 0; at < text.size(); ++at)
    if (MayStartServer(text, at) && ShowsPasswordOf(shown, text.substr(at))) return true;
  return false;
}

// The first `characters` characters of the UTF-8 `text`; `cut` is set when that is not all.
std::string_view FirstCharacters(std::string_view text, std::size_t characters, bool& cut) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    // Bytes of the form 10xxxxxx continue a character, so only first bytes are counted and a cut
    // never falls inside a character.
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    // Tested before it is lowered, so the cut comes at the first character too many. With 2
    // allowed, a text of a one-byte, a two-byte and a one-byte character is cut at byte 3.
    if (characters-- == 0) {
      cut = true;
      return text.substr(0, at);
    }
  }
  // A text that fits leaves `cut` as the caller set it, so an earlier cut is not forgotten.
  return text;
}

}  // namespace

// The order matters: passwords go before the text is cut to kQuotedCharacters, as a shortened URI
// might no longer be recognised as holding one.
std::string Quoted(std::string_view text) {
  bool cut = false;
  std::string_view window = text;
  if (text.size() > kQuotedWindow) {
    // A URI cut in two could lack the "@" that makes its password one: a cut word that holds one
    // goes whole.
    cut = true;
    // Steps back to the start of the word that the window's end cuts. With the last blank at byte
    // 1000 it stops at 1001, and a "://" in bytes 1001 to 1023 shortens the window to 1001 bytes.
    // A long URI without any blank goes back to 0, and the message shows only "...".
    std::size_t word = kQuotedWindow;
    while (word > 0 && !IsBlank(text[word - 1])) --word;
    const bool uri = text.substr(word, kQuotedWindow - word).find("://") != std::string_view::npos;
    window = text.substr(0, uri ? word : kQuotedWindow);
  }
  std::string shown = WithoutPasswords(window);
  if (ShowsPassword(shown, window)) {
    // An option's name is still worth showing.
    const std::size_t eq = window.find('=');
    // Keeps the text up to the first "=", so "--db=" is still named, but only if that piece passes
    // the same test; otherwise nothing but the mark is left.
    shown = eq != std::string_view::npos && !ShowsPassword(window.substr(0, eq + 1), window)
                ? std::string(window.substr(0, eq + 1))
                : "";
    cut = true;
  }
  std::string out(FirstCharacters(shown, kQuotedCharacters, cut));
  // Added after the cut and not counted in it: a shortened text has up to 83 characters.
  if (cut) out += "...";
  // What the user typed or wrote may hold a terminal's control sequences: shown, not obeyed.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == '\x7f') c = '?';
  return out;
}

Command ParseCommandLine(int argc, const char* const* argv) {
  // With argc 0 the range is empty instead of starting past its end, and the line is then refused
  // for having no command.
  std::vector<std::string_view> all(argv + std::min(argc, 1), argv + argc);
  // Looks at every argument before any is parsed, so help is given even on a wrong line, after
  // "serve", or where "-h" was meant as an option's value.
  for (std::string_view arg : all)
    if (arg == "--help" || arg == "-h") return HelpRequest{};
  for (std::string_view arg : all) {
    // The search covers the whole line, so "export --version" is refused here and never reaches
    // the export's parser.
    if (arg != "--version" && arg != "-V") continue;
    // A script that gives more has made a mistake that a version number would hide.
    if (all.size() > 1) throw UsageError(Fill(Tr("{} takes nothing else"), {arg}));
    return VersionRequest{};
  }
  // Must come before all.front(), which needs at least one element.
  if (all.empty()) throw UsageError(Tr("no command given"));
  const std::string_view command = all.front();
  Arguments args(std::vector<std::string_view>(all.begin() + 1, all.end()));
  if (command == "export") return ParseExport(args);
  if (command == "sample") return ParseSample(args);
  if (command == "serve") {
    // Passed on unchecked, and copied into strings, since the request owns its arguments while
    // Arguments only views them.
    ServeRequest serve;
    while (!args.Done()) serve.arguments.emplace_back(args.Next());
    return serve;
  }
  if (command == "launch") {
    if (!args.Done()) Unexpected(args.Next());
    return LaunchOptions{};
  }
  if (command == "plugins") {
    if (!args.Done()) Unexpected(args.Next());
    return PluginsOptions{};
  }
  // An option in the command's place is named as an option: "--quiet export" complains of --quiet.
  // A lone "-" is told as an unknown command.
  if (command.size() > 1 && command[0] == '-') Unexpected(command);
  throw UsageError(Fill(Tr("unknown command '{}'"), {Quoted(FromLocale(command))}));
}

// The defaults stand here as plain text and do not follow the code: the 5 seconds repeat
// kDefaultBusyTimeoutMs, the select kDefaultQuery, and the sample's 200 and 1 the values in
// SampleOptions. Change both together.
std::string UsageText() {
  // At most 79 columns a line: --help fits a terminal of 80.
  return Tr(
      "Usage:\n"
      "  docreg export [--db FILE|URI] [--query SQL] [--title TEXT] [--output FILE|-]\n"
      "                [--from DATE] [--to DATE] [--unfinished] [--overdue]\n"
      "                [--format xls|xlsx] [--plugin FILE] [--busy-timeout SECONDS]\n"
      "                [--open] [--quiet] [--application engine|libreoffice]\n"
      "                [--headless] [--gui|--no-gui]\n"
      "  docreg launch\n"
      "  docreg sample FILE|--db URI [--documents N] [--seed N] [--force] [--quiet]\n"
      "  docreg plugins\n"
      "  docreg serve --users FILE|--db-login [--db FILE|URI] [OPTION...]\n"
      "  docreg -h|--help | -V|--version\n"
      "\n"
      "Commands:\n"
      "  export    export the registry's documents into a workbook with a plug-in\n"
      "  launch    export as ~/.config/docreg/docreg.conf says, in windows (the\n"
      "            desktop's menu)\n"
      "  sample    write a sample registry of made-up documents to FILE or a server\n"
      "  plugins   list the plug-ins in the plug-in folder\n"
      "  serve     serve the register to the clerks' browsers on the office's network\n"
      "            (man docreg-serve)\n"
      "\n"
      "Export:\n"
      "  --db FILE|URI  the registry: an SQLite file, or a PostgreSQL server given as\n"
      "                 a postgresql:// or postgres:// URI or as a key=value string\n"
      "                 (\"host=... dbname=...\"); keep the password in ~/.pgpass or a\n"
      "                 service file; without --db a built-in sample of 200 documents\n"
      "  --query SQL    the select that makes the dataset\n"
      "                 (default: SELECT * FROM documents ORDER BY doc_id)\n"
      "  --from DATE, --to DATE\n"
      "                 only the documents registered (doc_dtzav) from or up to that\n"
      "                 day, which is included; DATE is YYYY-MM-DD or DD.MM.YYYY\n"
      "  --unfinished   only the documents not closed\n"
      "  --overdue      only the documents not closed and past their deadline\n"
      "                 (the selections combine; --query cannot be added to them)\n"
      "  --title TEXT   the title above the table\n"
      "  --output FILE  the workbook to write, FILE.xls or FILE.xlsx (no extension:\n"
      "                 .xls); without it the save dialog asks, in a window or on\n"
      "                 the terminal;\n"
      "                 - writes it to standard output, which must not be a terminal\n"
      "  --format xls|xlsx\n"
      "                 the format of the workbook of --output - (default: xls)\n"
      "  --plugin FILE  the plug-in to load (default: KIVU_DRB.so in the plug-in\n"
      "                 folder)\n"
      "  --busy-timeout SECONDS\n"
      "                 how long to wait for an SQLite registry that another program\n"
      "                 is writing to (default: 5; 0 fails at once)\n"
      "  --open         open the saved workbook with the desktop's opener\n"
      "  -q, --quiet    tell only errors (no plug-in name, progress or \"saved\")\n"
      "  --application engine|libreoffice\n"
      "                 the spreadsheet application that writes the workbook:\n"
      "                 docreg's own engine (the default), or LibreOffice Calc, which\n"
      "                 shows the rows as they arrive and keeps the workbook open;\n"
      "                 without the option DOCREG_APPLICATION says which\n"
      "  --headless     with LibreOffice: a private office that shows nothing and\n"
      "                 ends with docreg (scripts, cron; DOCREG_HEADLESS=1 alike)\n"
      "  --gui, --no-gui\n"
      "                 the save dialog, the message boxes and the progress as\n"
      "                 windows, or on the terminal; without either, windows when\n"
      "                 no --output is given, there is a display (DISPLAY or\n"
      "                 WAYLAND_DISPLAY) and standard input is not a terminal\n"
      "\n"
      "  Ctrl-C, SIGTERM or SIGHUP stops an export and keeps the partial workbook; a\n"
      "  second one quits at once. An export that fails or is stopped before its\n"
      "  last save leaves FILE as it was. Messages go to standard error.\n"
      "\n"
      "Sample:\n"
      "  --db FILE|URI  where to write the sample, in place of FILE: a server given\n"
      "                 as a URI or key=value string, whose tables must not exist\n"
      "  --documents N  how many documents (default: 200)\n"
      "  --seed N       the seed of the made-up data (default: 1); the same seed on\n"
      "                 the same day gives the same registry\n"
      "  --force        replace FILE when it exists (through a symbolic link, the\n"
      "                 file it points to); without it an existing FILE is refused\n"
      "\n"
      "Exit status:\n"
      "  0    the workbook was saved and every read and query succeeded, or the\n"
      "       dialog was cancelled at the prompt; sample and plugins: done\n"
      "  1    an error: nothing was saved (launch: also a missing or wrong\n"
      "       docreg.conf)\n"
      "  2    a wrong command line (also: no --output and no terminal to ask on)\n"
      "  3    the workbook was saved, but values or queries failed (their count is\n"
      "       shown)\n"
      "  129, 130, 143\n"
      "       stopped by SIGHUP, SIGINT (Ctrl-C) or SIGTERM\n");
}

}  // namespace host

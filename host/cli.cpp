/*
 * Turns the command line into one Command value, or throws UsageError with a message saying what
 * is wrong. ParseCommandLine first looks for help and version requests, then picks the command by
 * the first word and hands the rest to that command's parser. The parsers pull words from a shared
 * cursor, Arguments, whose option lookup may take a second word as the value. No file is opened
 * here: values go into the options as text, apart from the range-checked numbers.
 */
#include "host/cli.h"

#include <charconv>
#include <string_view>
#include <vector>

#include "host/errors.h"

namespace host {
namespace {

// One command's arguments, taken from the front.
class Arguments {
 public:
  Arguments(std::vector<std::string_view> args) : args_(std::move(args)) {}

  bool Done() const { return at_ >= args_.size(); }
  // Call only while Done() is false, as the callers here check first. The view points at the
  // caller's text, not at a copy.
  std::string_view Next() { return args_[at_++]; }

  // When `arg` is the option `name` (alone or as name=value): its value, from the next argument
  // when it is not given after "=".
  std::optional<std::string> Value(std::string_view arg, std::string_view name) {
    if (arg == name) {
      if (Done()) throw UsageError(std::string(name) + " needs a value");
      return std::string(Next());
    }
    // The length test comes first so that arg[name.size()] exists, and the "=" test keeps --dbx=1
    // from passing as --db. "--db=a=b" gives "a=b", and "--db=" gives an empty value rather than
    // none.
    if (arg.size() > name.size() && arg.substr(0, name.size()) == name && arg[name.size()] == '=')
      return std::string(arg.substr(name.size() + 1));
    return std::nullopt;
  }

 private:
  std::vector<std::string_view> args_;
  std::size_t at_ = 0;
};

template <typename T>
T WholeNumber(const std::string& text, std::string_view option, T low, T high) {
  T value{};
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that does not fit, so "12x" yields 12 and is caught by
  // the end pointer. Empty text, a leading space or plus, and a number too large for T come back
  // as an error code, as does a minus when T is unsigned.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || value < low || value > high)
    throw UsageError(std::string(option) + " takes a whole number from " + std::to_string(low) +
                     " to " + std::to_string(high) + ", not '" + text + "'");
  return value;
}

// A lone "-" counts as a plain argument, not an option.
[[noreturn]] void Unexpected(std::string_view arg) {
  if (arg.size() > 1 && arg[0] == '-') throw UsageError("unknown option " + std::string(arg));
  throw UsageError("unexpected argument '" + std::string(arg) + "'");
}

ExportOptions ParseExport(Arguments& args) {
  ExportOptions o;
  while (!args.Done()) {
    const std::string_view arg = args.Next();
    // Value() moves the cursor only when the name matches, so the names can be tried in turn. An
    // option given twice keeps its last value.
    if (auto v = args.Value(arg, "--db"))
      o.db = *v;
    else if (auto v = args.Value(arg, "--query"))
      o.query = *v;
    else if (auto v = args.Value(arg, "--title"))
      o.title = *v;
    else if (auto v = args.Value(arg, "--output"))
      o.output = *v;
    else if (auto v = args.Value(arg, "--plugin"))
      o.plugin = *v;
    else if (arg == "--open")
      o.open = true;
    else
      Unexpected(arg);
  }
  // Refuses only an empty name, as from "--output="; without the option the field stays unset.
  if (o.output && o.output->empty()) throw UsageError("--output needs a file name");
  return o;
}

SampleOptions ParseSample(Arguments& args) {
  SampleOptions o;
  // Held apart until the loop ends, so FILE and --db are caught together in either order. A second
  // FILE ends in Unexpected().
  std::optional<std::string> file, db;
  while (!args.Done()) {
    const std::string_view arg = args.Next();
    if (auto v = args.Value(arg, "--documents"))
      o.documents = WholeNumber<int>(*v, "--documents", 0, 10'000'000);
    else if (auto v = args.Value(arg, "--seed"))
      o.seed = WholeNumber<std::uint64_t>(*v, "--seed", 0, UINT64_MAX);
    else if (auto v = args.Value(arg, "--db"))
      db = *v;
    else if (!file && !arg.empty() && arg[0] != '-')
      file = std::string(arg);
    else
      Unexpected(arg);
  }
  if (file && db) throw UsageError("sample writes to FILE or to --db, not both");
  if (!file && !db) throw UsageError("sample needs the FILE to write");
  o.file = file ? *file : *db;
  return o;
}

}  // namespace

Command ParseCommandLine(int argc, const char* const* argv) {
  // Skips the program's name; the min keeps the start within range when argc is 0.
  std::vector<std::string_view> all(argv + std::min(argc, 1), argv + argc);
  for (std::string_view arg : all) {
    // The whole line is searched before any parsing, so "export --bogus --help" still gives the
    // help.
    if (arg == "--help" || arg == "-h") return HelpRequest{};
    if (arg == "--version") return VersionRequest{};
  }
  if (all.empty()) throw UsageError("no command given");
  const std::string_view command = all.front();
  Arguments args(std::vector<std::string_view>(all.begin() + 1, all.end()));
  if (command == "export") return ParseExport(args);
  if (command == "sample") return ParseSample(args);
  if (command == "plugins") {
    if (!args.Done()) Unexpected(args.Next());
    return PluginsOptions{};
  }
  if (command.size() > 1 && command[0] == '-') Unexpected(command);
  throw UsageError("unknown command '" + std::string(command) + "'");
}

std::string UsageText() {
  return R"(Usage:
  docreg export [--db FILE] [--query SQL] [--title TEXT] [--output FILE] [--plugin FILE] [--open]
  docreg sample FILE|--db URI [--documents N] [--seed N]
  docreg plugins
  docreg --help | --version

Commands:
  export    export the registry's documents into a workbook with an export plug-in
  sample    write a sample registry of made-up documents to FILE (SQLite) or a server
  plugins   list the plug-ins in the plug-in folder

Export:
  --db FILE|URI  the registry: an SQLite file, or a PostgreSQL server given as a
                 postgresql:// or postgres:// URI (password from the URI, the password
                 file, a service file or the environment); without it a built-in sample
                 of 200 documents
  --query SQL    the select that makes the dataset
                 (default: SELECT * FROM documents ORDER BY doc_id)
  --title TEXT   the title above the table
  --output FILE  the workbook to write, as if typed in the plug-in's save dialog (.xls, or
                 .xlsx); without it the dialog asks on the terminal, and counts as cancelled
                 when there is none
  --plugin FILE  the plug-in to load (default: KIVU_DRB.so in the plug-in folder)
  --open         open the saved workbook with the desktop's opener

  Ctrl-C stops an export and keeps the partial workbook; a second Ctrl-C quits at once.

Sample:
  --db FILE|URI  where to write the sample, in place of FILE: a PostgreSQL server is
                 given as a URI, and its tables must not exist yet
  --documents N  how many documents (default: 200)
  --seed N       the seed of the made-up data (default: 1); the same seed on the same day
                 gives the same registry

Exit status: 0 done (a cancelled dialog included), 1 an error, 2 a wrong command line,
130 stopped by Ctrl-C.
)";
}

}  // namespace host

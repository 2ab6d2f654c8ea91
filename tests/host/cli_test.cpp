#include "host/program/cli.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "host/registry/errors.h"

namespace host {
namespace {

Command Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "docreg");
  return ParseCommandLine(static_cast<int>(args.size()), args.data());
}

TEST(CommandLine, ReadsExportOptions) {
  const auto all = std::get<ExportOptions>(
      Parse({"export", "--db", "r.db", "--query=SELECT 1", "--title", "Регистър", "--output",
             "out.xlsx", "--plugin", "p.so", "--open", "--application=libreoffice", "--headless"}));
  EXPECT_EQ(all.db, "r.db");
  EXPECT_EQ(all.query, "SELECT 1");
  EXPECT_EQ(all.title, "Регистър");
  EXPECT_EQ(all.output, "out.xlsx");
  EXPECT_EQ(all.plugin, "p.so");
  EXPECT_TRUE(all.open);
  EXPECT_EQ(all.application, "libreoffice");
  EXPECT_TRUE(all.headless);

  const auto none = std::get<ExportOptions>(Parse({"export"}));
  EXPECT_FALSE(none.db || none.output || none.plugin || none.open || none.application ||
               none.headless);
  EXPECT_EQ(none.query, "SELECT * FROM documents ORDER BY doc_id");
  EXPECT_EQ(none.title, "");
  EXPECT_EQ(none.busy_timeout_ms, 5000);
  // A value may start with a hyphen; a title may be empty.
  const auto dashed = std::get<ExportOptions>(
      Parse({"export", "--title", "-b", "--busy-timeout", "0", "--query", "--x"}));
  EXPECT_EQ(dashed.title, "-b");
  EXPECT_EQ(dashed.query, "--x");
  EXPECT_EQ(dashed.busy_timeout_ms, 0);
  EXPECT_EQ(std::get<ExportOptions>(Parse({"export", "--title="})).title, "");
  // Windows or the terminal: asked for, or left to the display and standard input.
  EXPECT_EQ(std::get<ExportOptions>(Parse({"export", "--gui"})).gui, true);
  EXPECT_EQ(std::get<ExportOptions>(Parse({"export", "--no-gui"})).gui, false);
  EXPECT_EQ(none.gui, std::nullopt);
}

TEST(CommandLine, ReadsSampleAndTheOthers) {
  const auto sample =
      std::get<SampleOptions>(Parse({"sample", "--seed=9", "r.db", "--documents", "0"}));
  EXPECT_EQ(sample.file, "r.db");
  EXPECT_EQ(sample.documents, 0);
  EXPECT_EQ(sample.seed, 9u);
  EXPECT_EQ(std::get<SampleOptions>(Parse({"sample", "r.db"})).documents, 200);
  EXPECT_FALSE(std::get<SampleOptions>(Parse({"sample", "r.db"})).force);
  EXPECT_TRUE(std::get<SampleOptions>(Parse({"sample", "--force", "r.db"})).force);
  EXPECT_EQ(std::get<SampleOptions>(Parse({"sample", "--db", "host=h dbname=r"})).file,
            "host=h dbname=r");
  EXPECT_TRUE(std::holds_alternative<PluginsOptions>(Parse({"plugins"})));
  EXPECT_TRUE(std::holds_alternative<LaunchOptions>(Parse({"launch"})));
  EXPECT_TRUE(std::holds_alternative<HelpRequest>(Parse({"export", "--bogus", "--help"})));
  EXPECT_TRUE(std::holds_alternative<VersionRequest>(Parse({"--version"})));
  EXPECT_TRUE(std::holds_alternative<VersionRequest>(Parse({"-V"})));
  EXPECT_TRUE(std::holds_alternative<HelpRequest>(Parse({"-h"})));
  EXPECT_TRUE(std::holds_alternative<HelpRequest>(Parse({"--version", "--help"})));
}

TEST(CommandLine, HelpFitsEightyColumns) {
  std::istringstream text(UsageText());
  for (std::string line; std::getline(text, line);) EXPECT_LE(line.size(), 79u) << line;
}

TEST(CommandLine, SaysWhatIsWrong) {
  const std::string long_argument(300, 'z');
  const std::string long_quoted = "unexpected argument '" + std::string(80, 'z') + "...'";
  const struct {
    std::vector<const char*> args;
    const char* message;
  } cases[] = {
      {{}, "no command given"},
      {{"exprt"}, "unknown command 'exprt'"},
      {{"--db", "x"}, "unknown option --db"},
      {{"export", "--db"}, "--db needs a value"},
      {{"export", "--output="}, "--output needs a file name"},
      {{"export", "--output", "   "}, "--output needs a file name"},
      {{"export", "--db="}, "--db needs a file or a URI"},
      {{"export", "--db", " "}, "--db needs a file or a URI"},
      {{"export", "--plugin="}, "--plugin needs a file name"},
      {{"export", "--query", ""}, "--query needs an SQL select"},
      {{"export", "--busy-timeout", "1.5"},
       "--busy-timeout takes a whole number from 0 to 3600, not '1.5'"},
      // Given twice, in either form: in a script the second would silently undo the first.
      {{"export", "--db", "a.db", "--db=b.db"}, "--db is given more than once"},
      {{"export", "--title", "a", "--title", "a"}, "--title is given more than once"},
      {{"export", "--open", "--open"}, "--open is given more than once"},
      {{"sample", "a.db", "--seed", "1", "--seed=2"}, "--seed is given more than once"},
      {{"sample", "a.db", "--force", "--force"}, "--force is given more than once"},
      {{"sample", "--force", "--db", "postgresql://h/r"},
       "--force is for a sample file; a server's tables are never replaced"},
      {{"export", "--application", "excel"},
       "--application takes engine or libreoffice, not 'excel'"},
      {{"export", "--headless", "--headless"}, "--headless is given more than once"},
      {{"export", "--bogus"}, "unknown option --bogus"},
      {{"export", "extra"}, "unexpected argument 'extra'"},
      {{"sample"}, "sample needs the FILE to write"},
      {{"sample", "a.db", "b.db"}, "unexpected argument 'b.db'"},
      {{"sample", "a.db", "--documents", "-1"},
       "--documents takes a whole number from 0 to 10000000, not '-1'"},
      {{"sample", "a.db", "--seed", "x1"},
       "--seed takes a whole number from 0 to 18446744073709551615, not 'x1'"},
      {{"plugins", "x"}, "unexpected argument 'x'"},
      {{"--version", "extra"}, "--version takes nothing else"},
      {{"export", "-V"}, "-V takes nothing else"},
      {{"export", "--from", "2024-02-30"},
       "--from takes a date as YYYY-MM-DD or DD.MM.YYYY, not '2024-02-30'"},
      {{"export", "--to=1.1.2024"},
       "--to takes a date as YYYY-MM-DD or DD.MM.YYYY, not '1.1.2024'"},
      {{"export", "--from", "02.01.2024", "--to", "2024-01-01"},
       "--to 2024-01-01 is before --from 2024-01-02"},
      {{"export", "--overdue", "--query", "SELECT 1"},
       "--query makes its own selection: --from, --to, --unfinished and --overdue cannot be added "
       "to it"},
      {{"export", "--unfinished", "--unfinished"}, "--unfinished is given more than once"},
      {{"export", "--output", "r.xls", "--format", "xlsx"},
       "--format is for --output -; a file's name chooses its own format"},
      {{"export", "--output", "-", "--format", "ods"}, "--format takes xls or xlsx, not 'ods'"},
      {{"export", "--output", "-", "--open"},
       "--open needs a file: the workbook goes to standard output"},
      {{"export", "-q", "--quiet"}, "--quiet is given more than once"},
      {{"launch", "--db", "x"}, "unknown option --db"},
      {{"export", "--gui", "--no-gui"}, "--gui or --no-gui is given more than once"},
      // A server's password is not quoted back, wherever the argument stood.
      {{"export", "postgresql://clerk:s3cret@db/registry"},
       "unexpected argument 'postgresql://clerk@db/registry'"},
      {{"export", "--bd=host=db password=s3cret"}, "unknown option --bd=host=db"},
      {{"sample", "a.db", "password=s3cret user=clerk"}, "unexpected argument 'user=clerk'"},
      {{"export", "--busy-timeout", "postgres://u:s3cret@h"},
       "--busy-timeout takes a whole number from 0 to 3600, not 'postgres://u@h'"},
      {{"postgresql://u:s3cret@h"}, "unknown command 'postgresql://u@h'"},
      {{"export", "--to=postgresql://clerk:s3cret@db.ee"},
       "--to takes a date as YYYY-MM-DD or DD.MM.YYYY, not 'postgresql://clerk@db.ee'"},
      {{"export", "--output", "-", "--format", "postgres://u:s3cret@h"},
       "--format takes xls or xlsx, not 'postgres://u@h'"},
      {{"export", "--application", "postgres://u:s3cret@h"},
       "--application takes engine or libreoffice, not 'postgres://u@h'"},
      // A connection string whose host is a URI: each reading sees a password the other does not.
      {{"host=postgres:// u:x=s3cret k:s3cret@db/registry"}, "unknown command 'host=...'"},
      {{"plugins", "host=postgres:// password=s3cret"}, "unexpected argument 'host=postgres://'"},
      // A server named after a word.
      {{"export", "--from=today postgresql://clerk:s3cret@db"},
       "--from takes a date as YYYY-MM-DD or DD.MM.YYYY, not 'today postgresql://clerk@db'"},
      // A long argument is quoted cut.
      {{"export", long_argument.c_str()}, long_quoted.c_str()},
  };
  for (const auto& c : cases) {
    try {
      Parse(c.args);
      ADD_FAILURE() << c.message;
    } catch (const UsageError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace host

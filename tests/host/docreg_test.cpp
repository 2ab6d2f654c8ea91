// docreg run as a user runs it, against a stand-in plug-in (fake_plugin.cpp) that does what its
// title asks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "process.h"
#include "registry_fixture.h"
#include "tests/support/temp_dir.h"

namespace host_testing {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

// Puts the program, the command and the test plug-in in front of the options a test gives. The
// list is taken by value, so inserting into it leaves the caller's own list as it was and the
// tables of cases below can pass their args straight in.
std::vector<std::string> Export(std::vector<std::string> args) {
  args.insert(args.begin(), {Docreg(), "export", "--plugin", FAKE_PLUGIN});
  return args;
}

// Without a terminal docreg needs --output: a file that the plug-in is told, where none is given.
std::vector<std::string> Piped(std::vector<std::string> args) {
  // Being static, the folder is shared by the runs of this test program that name no output, and
  // it lives until the program ends, so the path put into the arguments stays good while docreg
  // runs.
  static const testing_support::TempDir dir;
  // Only an argument that is exactly "--output" counts as given. A test that names its own file
  // keeps it, and any other gets piped.xls, which comes into being only if the plug-in saves.
  if (std::find(args.begin(), args.end(), "--output") == args.end())
    args.insert(args.end(), {"--output", dir.File("piped.xls")});
  return Export(std::move(args));
}

// Returns the whole file as bytes, which lets tests compare SQLite files and libraries as well as
// text. A file that cannot be opened reads as "" and raises nothing.
std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Standard error of a run after the line that names the plug-in, which it must start with.
std::string Told(const Finished& run) {
  // The check is an EXPECT, so a run that lacks the line is marked as failed but goes on. Its
  // standard error then comes back whole, and the caller's own comparison prints everything docreg
  // said.
  const std::string named = "docreg: Пробна приставка\n";
  EXPECT_EQ(run.err.substr(0, named.size()), named);
  return run.err.rfind(named, 0) == 0 ? run.err.substr(named.size()) : run.err;
}

// Lines of `text` that start with `prefix`.
std::vector<std::string> Lines(const std::string& text, const std::string& prefix) {
  // Calling rfind with position 0 looks at the start of the line only, which makes it a "starts
  // with" test. Matches keep their order and lose their newline; with no match the list is empty.
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
  return lines;
}

// Row 1 is filled throughout, row 2 is NULL but for its flag, and row 3 holds what cannot be read
// whole: two characters outside Windows-1251 and 30 February. SQLite stores that date as the text
// it is given, so it is met only on reading. The expected counts below (2 characters, 1 value, 3
// documents) follow from these rows. Of the two resols rows of document 1, only the first has a
// NULL data_ans.
constexpr const char* kDocuments = R"sql(
  CREATE TABLE documents (doc_id INTEGER PRIMARY KEY, doc_about TEXT, doc_dtEnd DATE,
                          doc_dtClose DATETIME, done BOOLEAN);
  CREATE TABLE resols (id INTEGER PRIMARY KEY, res_id INTEGER NOT NULL, res_resname TEXT,
                       data_ans DATETIME);
  INSERT INTO documents VALUES (1, 'Жалба относно ремонт', '2024-03-05', '2024-03-04 10:30', 1);
  INSERT INTO documents VALUES (2, NULL, NULL, NULL, 0);
  INSERT INTO documents VALUES (3, 'знак 中 и 😀', '2024-02-30', NULL, NULL);
  INSERT INTO resols VALUES (1, 1, 'Иван Петров', NULL);
  INSERT INTO resols VALUES (2, 1, 'Мария Колева', '2024-03-01');
)sql";

// Covers the whole path from a registry file through docreg's dataset to the plug-in and back to
// the user. The title is a script with one command on each line: dump prints the fields and
// records, count prints the record count.
TEST(Docreg, HandsThePluginTheRegistryAsADataset) {
  const FixtureRegistry registry(kDocuments);
  const Finished run = RunProcess(Piped({"--db", registry.path(), "--title", "dump\ncount"}));
  // The stand-in saves nothing unless asked: no success.
  EXPECT_EQ(run.status, 1) << run.err;
  // The plug-in's display name is told on standard error; standard output is the plug-in's own.
  EXPECT_EQ(run.out,
            "InitDLL 1\n"
            "fields doc_id:ftInteger doc_about:ftString doc_dtEnd:ftDate doc_dtClose:ftDateTime "
            "done:ftBoolean\n"
            "record doc_id=1 | doc_about=Жалба относно ремонт | doc_dtEnd=2024-03-05 00:00:00 | "
            "doc_dtClose=2024-03-04 10:30:00 | done=True\n"
            "record doc_id=2 | doc_about=NULL | doc_dtEnd=NULL | doc_dtClose=NULL | done=False\n"
            "record doc_id=3 | doc_about=знак ? и ? | doc_dtEnd=ERROR '2024-02-30' is not a valid "
            "date and time (field doc_dtEnd) | doc_dtClose=NULL | done=NULL\n"
            "count 3\n"
            "FreeDLL\n");
  // What the plug-in passed over is not lost on the user.
  EXPECT_EQ(Told(run),
            "docreg: 2 characters that Windows-1251 lacks were replaced by \"?\", the first in "
            "document 3, field doc_about\n"
            "docreg: 1 value could not be read: '2024-02-30' is not a valid date and time (field "
            "doc_dtEnd)\n"
            "docreg: the export ended without saving a workbook\n");
}

// The condition doc_id < 3 leaves out row 3, so there is nothing to replace and nothing
// unreadable, and the closing line must stand alone on standard error. The descending order and
// the Cyrillic alias must reach the plug-in unchanged.
TEST(Docreg, RunsTheQueryAndTheTitleItIsGiven) {
  const FixtureRegistry registry(kDocuments);
  const Finished run = RunProcess(Piped(
      {"--db", registry.path(), "--query",
       "SELECT doc_id, doc_about AS Относно FROM documents WHERE doc_id < 3 ORDER BY doc_id DESC",
       "--title",
       "dump\nquery=select res_resname from resols where res_id = 1 and data_ans is null"}));
  // The query and the script both work, yet the status is 1, because neither dump nor query saves
  // a workbook.
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(Lines(run.out, "record "),
            (std::vector<std::string>{"record doc_id=2 | Относно=NULL",
                                      "record doc_id=1 | Относно=Жалба относно ремонт"}));
  // Of the two resols rows with res_id 1, the one answered on 2024-03-01 is dropped by "data_ans
  // is null", which leaves a single row.
  EXPECT_EQ(Lines(run.out, "row "), (std::vector<std::string>{"row res_resname=Иван Петров"}));
  EXPECT_EQ(Told(run), "docreg: the export ended without saving a workbook\n");
}

// With no --db docreg supplies 200 documents of its own. Later tests that give no registry count
// on the same number, as in "(200 documents)" and "count 200".
TEST(Docreg, ExportsTheBuiltInSampleWithoutARegistry) {
  const Finished run =
      RunProcess(Piped({"--title", "dump\nquery=select count(*) from resols where res_id <= 200"}));
  EXPECT_EQ(run.status, 1) << run.err;
  const auto records = Lines(run.out, "record ");
  // This must be an ASSERT: front() below is undefined on an empty vector, so the test has to stop
  // here if no record was printed.
  ASSERT_EQ(records.size(), 200u);
  EXPECT_THAT(records.front(), HasSubstr("record doc_id=1 | doc_idtxt="));
  EXPECT_THAT(Lines(run.out, "fields ").at(0),
              HasSubstr("doc_dtEnd:ftDate doc_dtClose:ftDateTime Regind_txt:ftString"));
  // dump writes ERROR where a value cannot be read, as the first test shows, so its absence means
  // that each value dumped from the sample could be read.
  EXPECT_THAT(run.out, Not(HasSubstr("ERROR")));
  EXPECT_EQ(Told(run), "docreg: the export ended without saving a workbook\n");
}

// The script saves the workbook first and only then runs three queries that fail, each in its own
// way: a write, two statements in one query, and a missing table. The export must outlive them all
// and still report them.
TEST(Docreg, ReportsWhatThePluginsQueriesRunInto) {
  const FixtureRegistry registry(kDocuments);
  testing_support::TempDir dir;
  const std::string out = dir.File("register.xls");
  const std::string script =
      "dialog\nbook\nquery=delete from resols\nquery=select 1; select 2\n"
      "query=select * from nowhere";
  // Status 3 sets this run apart from 0, saved whole, and from 1, nothing saved, so that a calling
  // script can tell a workbook with gaps from a good one.
  const Finished run =
      RunProcess(Piped({"--db", registry.path(), "--output", out, "--title", script}));
  // Saved, but not whole: a status of its own.
  EXPECT_EQ(run.status, 3);
  // The plug-in is told of each failure in the order it ran the queries, while docreg's summary
  // quotes only the first and gives the number of the rest with it.
  EXPECT_EQ(Lines(run.out, "query error "),
            (std::vector<std::string>{"query error attempt to write a readonly database",
                                      "query error Only one SQL statement is allowed per query",
                                      "query error no such table: nowhere"}));
  EXPECT_EQ(
      Told(run),
      "docreg: 3 queries of the plug-in failed; the first: attempt to write a readonly database\n"
      "docreg: saved " +
          out +
          " (3 documents), but 3 reads and queries failed: the cells concerned are empty or show "
          "the error\n");
}

// Runs one script after another and compares the exit status and the whole of standard error after
// the plug-in's name. In these cases 0 means that a workbook was saved and 1 that none was.
TEST(Docreg, SaysHowTheExportEnded) {
  testing_support::TempDir dir;
  const std::string out = dir.File("register");
  // The cases share one folder and run in order, so a file saved by one is there for the next:
  // register.xls from the first case is still present when the third ends without saving. The
  // abs() case takes -9223372036854775807 - 1, the smallest 64-bit integer, whose positive
  // counterpart 9223372036854775808 does not fit; SQLite finds that out while computing the row,
  // not while preparing the statement. A "\r" in a message ends a line and is printed as a
  // newline.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"--title", "dialog\nbook", "--output", out},
       0,
       "docreg: saved " + out + ".xls (200 documents)\n"},
      // Nothing saved: an error, whatever the plug-in said in its message boxes.
      {{"--title", "dialog\nbook\nchange", "--output", out + ".xlsx"},
       1,
       "docreg: the workbook was left unsaved; what it holds is in " +
           dir.File("register.recovered.xlsx") + "\ndocreg: the incomplete " + out +
           ".xlsx was removed\ndocreg: the export ended without saving " + out + ".xlsx\n"},
      {{"--title", "dialog", "--output", out},
       1,
       "docreg: the export ended without saving " + out + ".xls\n"},
      {{"--title", "raise=Грешка при запис"}, 1, "docreg: Грешка при запис\n"},
      {{"--title", "raise-other"}, 1, "docreg: the export failed with an error of unknown kind\n"},
      // A query that fails only once it runs.
      {{"--query", "SELECT abs(-9223372036854775807 - 1)"},
       1,
       "docreg: cannot read the documents: integer overflow\n"},
      {{"--title", "result=Готово"},
       1,
       "docreg: Готово\ndocreg: the export ended without saving a workbook\n"},
      {{"--title", "message=Не може да стартира MS Excel\rпричина"},
       1,
       "Не може да стартира MS Excel\nпричина\ndocreg: the export ended without saving a "
       "workbook\n"},
      {{"--title", "message=знак 中"},
       1,
       "знак ?\ndocreg: 1 character that Windows-1251 lacks was replaced by \"?\", in the "
       "title\ndocreg: the "
       "export ended without saving a workbook\n"},
      {{"--title", "dialog\nbook", "--output", out + ".xls", "--open"},
       0,
       "docreg: saved " + out + ".xls (200 documents)\ndocreg: there is no display to open " + out +
           ".xls on\n"},
  };
  for (const auto& c : cases) {
    // Both display variables are passed as nullopt, so the --open case finds no display even when
    // the tests are run from a desktop session.
    const Finished run = RunProcess(Piped(c.args), "",
                                    {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
    EXPECT_EQ(run.status, c.status) << c.args[1];
    // The comparison is of the whole text, so a further notice from docreg fails the case as
    // surely as a missing one.
    EXPECT_EQ(Told(run), c.err) << c.args[1];
    // The plug-in is always let go of properly.
    EXPECT_THAT(run.out, HasSubstr("FreeDLL\n")) << c.args[1];
  }
  // book saves an empty workbook and each change adds a row that is not yet saved. The scripts
  // that save register.xls have no change, hence 0 rows; the .xlsx script has one, and that row
  // survives only in the recovery file.
  EXPECT_EQ(Read(out + ".xls"), "fake workbook, 0 rows\n");
  EXPECT_EQ(Read(dir.File("register.recovered.xlsx")), "fake workbook, 1 rows\n");
}

// Unattended, the file must be named: a dialog nobody can answer would pass for a cancel.
TEST(Docreg, WithoutATerminalTheOutputMustBeNamed) {
  // Calls Export and not Piped, which would add the very option whose absence is tested.
  const Finished run = RunProcess(Export({"--title", "dialog\nbook"}));
  // Status 2 stands for a command line docreg cannot act on, as with an unknown option, and
  // differs from the 1 of an export that failed.
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err,
            "docreg: no --output given, and no terminal to ask for the file name on (see docreg "
            "--help)\n");
  // The plug-in prints "InitDLL 1" as soon as it is started, so empty output shows that docreg
  // gave up before that.
  EXPECT_EQ(run.out, "");
}

// Two changes follow the save and then the plug-in raises, so the file on disk is behind the
// workbook in memory. The rows must be kept, but not under the chosen name, where they would pass
// for a finished register.
TEST(Docreg, KeepsAnUnsavedWorkbookWhenTheExportFails) {
  testing_support::TempDir dir;
  const std::string out = dir.File("register.xls");
  // The same export runs twice into one folder. The second run finds register.recovered.xls taken
  // and must number its own file -2, so that an earlier recovery is not overwritten.
  for (const char* recovered : {"register.recovered.xls", "register.recovered-2.xls"}) {
    const Finished run = RunProcess(
        Piped({"--title", "dialog\nbook\nchange\nchange\nraise=Грешка", "--output", out}));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(Told(run),
              "docreg: Грешка\ndocreg: the workbook was left unsaved; what it holds is in " +
                  dir.File(recovered) + "\ndocreg: the incomplete " + out + " was removed\n");
    // Both changes are in the file, although the save the script asked for came before them and
    // held 0 rows.
    EXPECT_EQ(Read(dir.File(recovered)), "fake workbook, 2 rows\n");
  }
  // The empty workbook that the first save wrote does not stand in for a register that did not
  // exist, and nothing else is left beside the recovery files.
  EXPECT_FALSE(fs::exists(out));
  // The whole folder is compared, so a leftover temporary file or backup would fail the test too.
  // In byte order "-" comes before ".", which puts recovered-2 first.
  EXPECT_EQ(dir.List(),
            (std::vector<std::string>{"register.recovered-2.xls", "register.recovered.xls"}));
}

// The recovery file is of the format the engine saves the chosen name in, named as that format
// is, whatever the case of the chosen extension.
TEST(Docreg, TheRecoveryFileTakesTheFormatOfTheChosenName) {
  testing_support::TempDir dir;
  const std::string out = dir.File("REGISTER.XLSX");
  // The script has no change, so even a workbook with nothing new in it gets its recovery file
  // once the export fails.
  const Finished run =
      RunProcess(Export({"--title", "dialog\nbook\nraise=Грешка", "--output", out}));
  EXPECT_EQ(run.status, 1);
  // The stem keeps its capitals and the extension becomes lower case: REGISTER.XLSX gives
  // REGISTER.recovered.xlsx. As this is the only file in the folder, the incomplete REGISTER.XLSX
  // must be gone as well.
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"REGISTER.recovered.xlsx"})) << run.err;
}

// The stand-in application writes its file in place, where a second name of the previous file
// would change with it: what the file held comes back all the same, and the workbook saved over
// it goes to a recovery file.
TEST(Docreg, AFailedExportPutsBackTheFileItSavedOver) {
  testing_support::TempDir dir;
  const std::string out = dir.File("register.xls");
  // The temporary stream is destroyed at the end of the statement, which writes out and closes the
  // file before docreg starts.
  std::ofstream(out) << "the previous register\n";
  const Finished run =
      RunProcess(Export({"--title", "dialog\nbook\nraise=Грешка", "--output", out}));
  // Giving the old file back does not turn the run into a success: the export itself failed, and
  // the status must say so.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(Told(run),
            "docreg: Грешка\ndocreg: the workbook was left unsaved; what it holds is in " +
                dir.File("register.recovered.xls") + "\ndocreg: " + out +
                " is as it was before the export\n");
  EXPECT_EQ(Read(out), "the previous register\n");
  EXPECT_EQ(Read(dir.File("register.recovered.xls")), "fake workbook, 0 rows\n");
  // Two files and no more: whatever docreg used to keep the previous content must be gone by the
  // end of the run.
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"register.recovered.xls", "register.xls"}));
}

TEST(Docreg, OpensTheSavedWorkbookOnTheDesktop) {
  testing_support::TempDir dir;
  // A script named xdg-open, put first on the PATH, takes the place of the desktop's own opener
  // and writes down the arguments it was given.
  const std::string opener = dir.File("xdg-open");
  std::ofstream(opener) << "#!/bin/sh\necho \"$@\" > " << dir.File("opened") << "\n";
  // A newly written file has no execute permission, and without it the script could not be run.
  fs::permissions(opener, fs::perms::owner_all);
  const std::string out = dir.File("register.xls");
  const Finished run =
      RunProcess(Piped({"--title", "dialog\nbook", "--output", out, "--open", "--no-gui"}), "",
                 {{"DISPLAY", ":0"}, {"PATH", dir.path().string() + ":/usr/bin:/bin"}});
  EXPECT_EQ(run.status, 0) << run.err;
  // The record is the path and a newline, so the opener was given the workbook's path as its only
  // argument. It is read without waiting, which means the opener must have done its work by the
  // time RunProcess returns.
  EXPECT_EQ(Read(dir.File("opened")), out + "\n");
  // A viewer that cannot start: told, and the saved workbook is still a success.
  for (const char* script : {"#!/bin/sh\nexit 3\n", ""}) {
    // Rewriting an existing file keeps its permissions, so the script that exits with 3 is still
    // executable.
    std::ofstream(opener) << script;
    // The empty script stands for having no opener at all. The PATH of these runs is the test
    // folder alone, so once the file is removed, an xdg-open installed on the machine cannot be
    // found in its place.
    if (!*script) fs::remove(opener);
    const Finished failed =
        RunProcess(Piped({"--title", "dialog\nbook", "--output", out, "--open", "--no-gui"}), "",
                   {{"DISPLAY", ":0"}, {"PATH", dir.path().string()}});
    // The workbook was saved before the viewer was tried, so the viewer's failure is a notice and
    // leaves the status at 0.
    EXPECT_EQ(failed.status, 0) << failed.err;
    EXPECT_THAT(failed.err, HasSubstr("docreg: cannot open " + out + ": xdg-open"));
    EXPECT_THAT(failed.err, HasSubstr("; the workbook is saved\n"));
  }
}

TEST(Docreg, GivesClearErrorsBeforeTheExport) {
  testing_support::TempDir dir;
  std::ofstream(dir.File("text.db")) << "not a database at all, just some text that is long enough";
  // A sound SQLite file without the documents table: it opens and reads, so the error has to come
  // from the query and not from opening the registry.
  const FixtureRegistry no_documents("CREATE TABLE other (x)");
  // Each case has one thing wrong and expects the message that names it. The /proc case uses a
  // folder where no user can create a file, root included, so it holds whoever runs the tests. The
  // name with 中 is refused because the character has no place in Windows-1251.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"--db", dir.File("missing.db")},
       1,
       "docreg: cannot open the registry " + dir.File("missing.db") +
           ": No such file or directory\n"},
      {{"--db", dir.path().string()},
       1,
       "docreg: cannot open the registry " + dir.path().string() + ": it is a folder\n"},
      {{"--db", dir.File("text.db")},
       1,
       "docreg: cannot read the registry " + dir.File("text.db") + ": file is not a database\n"},
      {{"--db", no_documents.path()},
       1,
       "docreg: cannot query the registry " + no_documents.path() + ": no such table: documents\n"},
      {{"--query", "SELECT * FROM documents; DROP TABLE documents"},
       1,
       "docreg: cannot query the registry: Only one SQL statement is allowed per query\n"},
      {{"--output", dir.File("no/such.xls")},
       1,
       "docreg: cannot write " + dir.File("no/such.xls") + ": there is no folder " +
           dir.File("no") + "\n"},
      {{"--output", "/proc/register.xls"},
       1,
       "docreg: cannot write /proc/register.xls: its folder is read-only\n"},
      {{"--output", dir.File("中.xls")},
       1,
       "docreg: cannot write " + dir.File("中.xls") +
           ": its name holds characters that Windows-1251 lacks\n"},
      {{"--bogus"}, 2, "docreg: unknown option --bogus (see docreg --help)\n"},
  };
  for (const auto& c : cases) {
    // Piped adds an output file where the case gives none, so that its absence is not the error
    // reported.
    const Finished run = RunProcess(Piped(c.args));
    EXPECT_EQ(run.status, c.status) << c.args[1];
    // Compared with the whole of standard error and not through Told: these errors come before the
    // line that names the plug-in.
    EXPECT_EQ(run.err, c.err) << c.args[1];
    EXPECT_EQ(run.out, "") << c.args[1];
  }
}

// A workbook written over the registry, its journal files, the plug-in or docreg's own program
// and libraries would destroy them: refused before anything is written, whatever the name.
TEST(Docreg, NeverWritesOverTheRegistryThePluginOrItself) {
  const FixtureRegistry registry(kDocuments);
  const testing_support::TempDir& dir = registry.dir();
  // The link and the hard link are other names for the same file, so comparing paths would not
  // find them out; the check has to recognise the file itself. They are tried both as the output
  // and, for the symbolic link, as --db.
  fs::create_symlink(registry.path(), dir.File("link.xls"));
  fs::create_hard_link(registry.path(), dir.File("hard.xls"));
  // A copy is a separate file, so it can serve as a registry whose own name ends in .xls. That is
  // what the dialog case needs: it asks for "book", which becomes book.xls, the registry in use.
  fs::copy_file(registry.path(), dir.File("book.xls"));
  const std::string runtime = BuildDir() + "/libdocrtl.so";
  // The journal cases name files derived from the registry's real path, even when --db is the
  // link: with link.xls as the registry, registry.path() + "-journal" must still be refused.
  const struct {
    std::vector<std::string> args;
    std::string target;  // the file refused
    std::string what;
  } cases[] = {
      {{"--db", registry.path(), "--output", registry.path()}, registry.path(), "the registry"},
      {{"--db", registry.path(), "--output", dir.File("link.xls")},
       dir.File("link.xls"),
       "the registry"},
      {{"--db", registry.path(), "--output", dir.File("hard.xls")},
       dir.File("hard.xls"),
       "the registry"},
      {{"--db", dir.File("link.xls"), "--output", registry.path()},
       registry.path(),
       "the registry"},
      {{"--db", registry.path(), "--output", registry.path() + "-wal"},
       registry.path() + "-wal",
       "the registry's wal file"},
      {{"--db", dir.File("link.xls"), "--output", registry.path() + "-journal"},
       registry.path() + "-journal",
       "the registry's journal file"},
      {{"--db", registry.path(), "--output", registry.path() + "-shm"},
       registry.path() + "-shm",
       "the registry's shm file"},
      // The name the dialog completes with its default extension.
      {{"--db", dir.File("book.xls"), "--title", "dialog", "--output", dir.File("book")},
       dir.File("book.xls"),
       "the registry"},
      {{"--output", FAKE_PLUGIN}, FAKE_PLUGIN, "the plug-in"},
      {{"--output", runtime}, runtime, "a library that docreg runs (" + runtime + ")"},
      {{"--output", Docreg()}, Docreg(), "docreg itself"},
  };
  // Taken before the first run, so that the comparisons at the end cover all the cases together.
  const std::string registry_bytes = Read(registry.path()), plugin_bytes = Read(FAKE_PLUGIN);
  for (const auto& c : cases) {
    const Finished run = RunProcess(Export(c.args));
    EXPECT_EQ(run.status, 1) << c.target;
    // Looks for the message inside the output because the dialog case gets as far as running the
    // plug-in, and other lines then stand around it.
    EXPECT_THAT(run.err, HasSubstr("docreg: cannot write " + c.target + ": it is " + c.what +
                                   "; a workbook must not be written over it\n"));
    EXPECT_THAT(run.err, Not(HasSubstr("saved")));
  }
  EXPECT_EQ(Read(registry.path()), registry_bytes);
  EXPECT_EQ(Read(dir.File("book.xls")), registry_bytes);
  EXPECT_EQ(Read(FAKE_PLUGIN), plugin_bytes);
  // The refused names must not be created either: an empty -wal or -journal left beside the
  // registry would be taken by SQLite for its own.
  EXPECT_FALSE(fs::exists(registry.path() + "-wal"));
  EXPECT_FALSE(fs::exists(registry.path() + "-journal"));
  // Saving could also have replaced the link by an ordinary file while leaving the registry's
  // bytes alone, so the link itself is checked.
  EXPECT_TRUE(fs::is_symlink(dir.File("link.xls")));
}

// Leaves a hot journal beside `path`: a writer that changed pages on disk and was killed before
// it committed.
void KillAWriterMidway(const std::string& path) {
  // The child opens its own connection, since an SQLite connection must not be carried across
  // fork. It inserts 5000 rows of 500 digits each, some 2.5 MB, against a cache of one page, so
  // changed pages reach the file and the journal holds the old ones. _exit then ends the process
  // without closing the connection, which would roll the change back and delete the journal.
  const pid_t pid = ::fork();
  if (pid == 0) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    // A tiny cache spills the change into the file before the commit.
    sqlite3_exec(db,
                 "PRAGMA journal_mode=DELETE; PRAGMA cache_size=1; BEGIN; "
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
                 "INSERT INTO documents (doc_about) SELECT printf('%0500d', i) FROM n;",
                 nullptr, nullptr, nullptr);
    ::_exit(0);
  }
  // Waiting for the child settles the files before the caller looks at them. The child's locks
  // also end with it, and a journal whose writer no longer holds a lock is what makes it hot.
  int status = 0;
  ::waitpid(pid, &status, 0);
}

TEST(Docreg, SaysWhatIsWrongWithARegistryItCannotRead) {
  testing_support::TempDir dir;
  const std::string fifo = dir.File("fifo.db");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const FixtureRegistry hot(kDocuments);
  KillAWriterMidway(hot.path());
  // Checks the ground the case stands on: without a journal on disk docreg would have nothing to
  // object to, and the failure would be misleading.
  ASSERT_TRUE(fs::exists(hot.path() + "-journal"));
  // The file is already half changed at this point. The bytes are kept so that the end of the test
  // can show that docreg did not touch that state.
  const std::string hot_bytes = Read(hot.path());
  const struct {
    std::string db;
    std::string err;
  } cases[] = {
      // Opening a FIFO would wait for a writer for ever.
      {fifo, "cannot open the registry " + fifo + ": it is not a regular file"},
      {"/dev/null", "cannot open the registry /dev/null: it is not a regular file"},
      {hot.path(), "cannot read the registry " + hot.path() + ": it has a hot journal (" +
                       hot.path() +
                       "-journal) left by a program that stopped while writing to it; docreg "
                       "only reads and cannot roll that change back. Open the registry once with "
                       "write access (for example sqlite3 " +
                       hot.path() +
                       " 'PRAGMA quick_check') so that SQLite undoes it, then export again; do "
                       "not delete the journal"},
  };
  for (const auto& c : cases) {
    const Finished run = RunProcess(Piped({"--db", c.db}));
    EXPECT_EQ(run.status, 1) << c.db;
    // The comparison is exact, so the advice on undoing the change, which names the path three
    // more times, is part of what is tested.
    EXPECT_EQ(run.err, "docreg: " + c.err + "\n");
  }
  // Read only: the journal is left for a writer to roll back.
  EXPECT_EQ(Read(hot.path()), hot_bytes);
  // Deleting the journal would leave the half-made change in the registry for good, since the old
  // pages are kept only there.
  EXPECT_TRUE(fs::exists(hot.path() + "-journal"));
}

// A WAL registry on a file system docreg may not write: the -shm file cannot be made.
TEST(Docreg, SaysWhatToDoWithAWalRegistryInAFolderItCannotWrite) {
  testing_support::TempDir dir;
  const std::string mount = dir.File("ro");
  fs::create_directory(mount);
  // Only a file system that is truly read-only will do, because root, whom mounting requires, can
  // write to a folder whatever its permissions.
  if (::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "a tmpfs needs root: " << std::strerror(errno);
  const std::string path = mount + "/registry.db";
  {
    // The block closes the connection before the remount. As the last one on the file, it takes
    // the -wal and -shm files with it while the registry stays marked as WAL, so docreg would have
    // to create them anew. A file still open for writing would also make the read-only remount
    // fail.
    host::SqliteConnection db = host::SqliteConnection::OpenForWriting(path);
    db.Execute(kDocuments);
    db.Execute("PRAGMA journal_mode=WAL");
  }
  ASSERT_EQ(::mount("tmpfs", mount.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr), 0);
  const Finished run = RunProcess(Piped({"--db", path}));
  ::umount2(mount.c_str(), MNT_DETACH);
  // The results are checked only after the unmount, so the mount is gone before the temporary
  // folder is cleaned up.
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("docreg: cannot read the registry " + path +
                                 ": it is in WAL mode, and reading it needs its " + path +
                                 "-wal and " + path + "-shm files, which docreg cannot create"));
  EXPECT_THAT(run.err, HasSubstr("Let docreg's user write to the registry's folder"));
}

// A writer that holds the registry locked (rollback journal) is waited for, up to
// --busy-timeout; past it the message says who holds it.
TEST(Docreg, WaitsForAWriterThatHoldsTheRegistry) {
  const FixtureRegistry registry(kDocuments);
  host::SqliteConnection writer = host::SqliteConnection::OpenForWriting(registry.path());
  // In rollback-journal mode an exclusive transaction shuts out readers; in WAL mode they would
  // read on and there would be nothing to wait for. The DELETE stays uncommitted for now.
  writer.Execute("PRAGMA journal_mode=DELETE; BEGIN EXCLUSIVE; DELETE FROM resols");

  // With a timeout of 0 docreg must give up at the first refusal. The expected text is taken from
  // SqliteBusyMessage, so the test does not hold a second copy of the wording.
  Finished run = RunProcess(Piped({"--db", registry.path(), "--busy-timeout", "0"}));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "docreg: cannot read the registry " + registry.path() + ": " +
                         host::SqliteBusyMessage() + "\n");

  // The writer commits while docreg waits; docreg then reads what it committed.
  std::thread commit([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    writer.Execute("COMMIT");
  });
  // No --busy-timeout is given, so the default has to outlast the writer's delay.
  run =
      RunProcess(Piped({"--db", registry.path(), "--title", "query=select count(*) from resols"}));
  // A thread must be joined before it is destroyed, or the program is terminated; the join also
  // ensures that the writer is idle before its connection goes.
  commit.join();
  EXPECT_EQ(run.status, 1) << run.err;  // the stand-in saves nothing
  // The table held two rows, and the writer deleted both. A count of 0 shows that docreg read the
  // committed state; 2 would be the state before it.
  EXPECT_THAT(run.out, HasSubstr("row count(*)=0\n"));
  EXPECT_EQ(Told(run), "docreg: the export ended without saving a workbook\n");
}

TEST(Docreg, SaysWhyAPluginDoesNotLoad) {
  testing_support::TempDir dir;
  std::ofstream(dir.File("broken.so")) << "not a library";
  const std::string runtime = BuildDir() + "/libdocrtl.so";
  // The cases are a missing file, a file that is no library, and a real library without the
  // plug-in's entry points. The output file is one that could be written, so the plug-in is the
  // only thing wrong.
  const struct {
    std::string plugin;
    std::string err;
  } cases[] = {
      {dir.File("missing.so"), "cannot load the plug-in " + dir.File("missing.so") +
                                   ": cannot open shared object file: No such file or directory"},
      {dir.File("broken.so"), "cannot load the plug-in " + dir.File("broken.so") + ": "},
      {runtime, runtime + " is no export plug-in: it lacks GetName, InitDLL, FreeDLL or SaveData"},
  };
  for (const auto& c : cases) {
    const Finished run = RunProcess(
        {Docreg(), "export", "--plugin", c.plugin, "--output", dir.File("register.xls")});
    EXPECT_EQ(run.status, 1);
    // Only the start is compared, as the text after "broken.so: " is the loader's own.
    EXPECT_EQ(run.err.rfind("docreg: " + c.err, 0), 0u) << run.err;
  }
}

// docreg copied into a folder of its own, with its runtime, so that "beside the binary" is a
// folder the test controls.
class Installed : public ::testing::Test {
 protected:
  // Runs before each test on a new fixture, so plug-ins that one test puts beside the program are
  // not there for the next.
  void SetUp() override {
    fs::copy_file(Docreg(), dir.File("docreg"));
    fs::create_symlink(BuildDir() + "/libdocrtl.so", dir.File("libdocrtl.so"));
  }
  std::string Program() const { return dir.File("docreg"); }
  testing_support::TempDir dir;
};

TEST_F(Installed, ListsThePluginsBesideIt) {
  // The folder already holds libdocrtl.so at this point, yet the answer is "no plug-ins": the
  // runtime library must be passed over, neither listed nor reported as broken.
  Finished run = RunProcess({Program(), "plugins"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "docreg: no plug-ins in " + dir.path().string() + "\n");

  // Two names for one library must give two entries, as the list is made by file. In byte order
  // capital letters come before small ones, which puts KIVU_DRB.so ahead of another.so.
  fs::create_symlink(FAKE_PLUGIN, dir.File("KIVU_DRB.so"));
  fs::create_symlink(FAKE_PLUGIN, dir.File("another.so"));
  std::ofstream(dir.File("broken.so")) << "not a library";
  run = RunProcess({Program(), "plugins"});
  // One broken library makes the status 1, but the other two are listed all the same.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "KIVU_DRB.so\tПробна приставка\nanother.so\tПробна приставка\n");
  EXPECT_EQ(run.err.rfind("docreg: cannot load broken.so: ", 0), 0u) << run.err;
}

TEST_F(Installed, LoadsKivuDrbBesideItByDefault) {
  fs::create_symlink(FAKE_PLUGIN, dir.File("KIVU_DRB.so"));
  // Built by hand, since Export would name the plug-in with --plugin and the default would never
  // be used.
  const Finished run =
      RunProcess({Program(), "export", "--title", "count", "--output", dir.File("r.xls")});
  EXPECT_EQ(run.status, 1) << run.err;  // the stand-in saves nothing
  EXPECT_EQ(run.out, "InitDLL 1\ncount 200\nFreeDLL\n");
}

TEST(DocregSample, WritesARegistryThatExports) {
  testing_support::TempDir dir;
  const std::string db = dir.File("register.db");
  Finished run = RunProcess({Docreg(), "sample", db, "--documents", "25", "--seed", "4"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "docreg: wrote " + db + " (25 documents)\n");
  // Kept as the yardstick for the two runs below: the refused one must leave these bytes alone,
  // and the forced one must produce them again.
  const std::string first = Read(db);
  // An existing file is kept unless --force; the same seed on the same day writes it again.
  run = RunProcess({Docreg(), "sample", db, "--documents", "1"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "docreg: cannot write " + db + ": it exists; give --force to replace it\n");
  EXPECT_EQ(Read(db), first);
  // Seed and number are those of the first run, so the new file must match it byte for byte;
  // nothing that changes from run to run may get into it.
  run = RunProcess({Docreg(), "sample", db, "--documents", "25", "--seed", "4", "--force"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(Read(db), first);

  // Closes the circle: the sample file is read back through the ordinary export path, and the
  // plug-in counts the 25 documents asked for.
  run = RunProcess(Piped({"--db", db, "--title", "count"}));
  EXPECT_THAT(run.out, HasSubstr("count 25\n"));
  run = RunProcess({Docreg(), "sample", dir.File("no/such.db")});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "docreg: cannot write " + dir.File("no/such.db") + ": No such file or directory\n");
}

TEST(DocregCommandLine, HelpsAndTellsItsVersion) {
  Finished run = RunProcess({Docreg(), "--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.out, HasSubstr("docreg export [--db FILE|URI] [--query SQL] [--title TEXT] "
                                 "[--output FILE|-]\n"));
  // The long and the short form must print the same, on standard output.
  for (const char* version : {"--version", "-V"}) {
    run = RunProcess({Docreg(), version});
    EXPECT_EQ(run.out, "docreg 1.0.0\n");
  }
  // Extra words are refused and not ignored, with the status 2 of a command line docreg cannot
  // use.
  run = RunProcess({Docreg(), "--version", "extra"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "docreg: --version takes nothing else (see docreg --help)\n");
  run = RunProcess({Docreg()});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "docreg: no command given (see docreg --help)\n");
}

// On a terminal: the dialog asks, message boxes wait, progress shows, Ctrl-C stops.

TEST(DocregOnATerminal, TheDialogAsksAndAsksAgain) {
  testing_support::TempDir dir;
  // Export adds no --output, so the name has to come from the dialog.
  Terminal t(Export({"--title", "dialog\nbook"}));
  // Each answer is typed only after its prompt has shown. The assertion ends the test if the
  // prompt never comes, and prints what the terminal held. The expected texts below have "\r\n"
  // because a terminal turns each newline into that pair.
  ASSERT_TRUE(t.WaitFor("File name (empty to cancel): ")) << t.Output();
  EXPECT_THAT(t.Output(), HasSubstr("Име на файл за запис\r\n  file type: XLS- Файлове (*.xls)\r\n"
                                    "  a name without an extension gets .xls\r\n"));
  t.Type(dir.File("no/such") + "\n");
  // Waiting for the message together with the next "File name" proves that the question is put
  // again, and keeps the second answer from being typed too early.
  ASSERT_TRUE(t.WaitFor("there is no folder " + dir.File("no") + ".\r\nFile name")) << t.Output();
  t.Type(dir.File("typed") + "\n");
  EXPECT_EQ(t.Wait(), 0) << t.Output();
  // The name was typed without an extension; the report and the file must both have the .xls that
  // the dialog promised.
  EXPECT_THAT(t.Output(), HasSubstr("docreg: saved " + dir.File("typed.xls") + " (200 documents)"));
  EXPECT_TRUE(fs::exists(dir.File("typed.xls")));
}

TEST(DocregOnATerminal, TheDialogEditsItsLineAndRemembersItsAnswers) {
  testing_support::TempDir dir;
  Terminal t(Export({"--title", "dialog\nbook"}));
  ASSERT_TRUE(t.WaitFor("File name (empty to cancel): ")) << t.Output();
  // Another kind of file is asked again, as the dialog has one file type.
  t.Type(dir.File("x.ods") + "\n");
  ASSERT_TRUE(t.WaitFor("Cannot write " + dir.File("x.ods") + ": a workbook is FILE.xls"))
      << t.Output();
  // The editor takes keys one by one only from the moment its prompt shows again: keys typed
  // before that are a line the terminal itself edits, where Up is no key.
  ASSERT_TRUE(t.WaitFor("later).\r\nFile name (empty to cancel): ")) << t.Output();
  // Up recalls it; Backspace, the arrows and a typed character edit "x.ods" to "typed".
  t.Type("\x1b[A\x7f\x7f\x7f\x7f\x7ftyed\x1b[D\x1b[Dp\n");
  // Traced: Up brings back the path ending in x.ods, five Backspaces take off those five
  // characters, "tyed" is typed, two Left keys put the cursor between "y" and "e", and "p" makes
  // it "typed". Without an extension the name becomes typed.xls.
  EXPECT_EQ(t.Wait(), 0) << t.Output();
  EXPECT_TRUE(fs::exists(dir.File("typed.xls"))) << t.Output();
}

TEST(DocregOnATerminal, TheDialogAsksAgainForTheRegistry) {
  const FixtureRegistry registry(kDocuments);
  Terminal t(Export({"--db", registry.path(), "--title", "dialog\nbook"}));
  ASSERT_TRUE(t.WaitFor("File name (empty to cancel): ")) << t.Output();
  // The refusal that ends an unattended run must here only reject the answer: the reason is shown
  // and the question comes back.
  t.Type(registry.path() + "\n");
  ASSERT_TRUE(t.WaitFor("Cannot write " + registry.path() +
                        ": it is the registry; a workbook must not be written over it.\r\nFile "
                        "name"))
      << t.Output();
  t.Type(registry.dir().File("typed") + "\n");
  EXPECT_EQ(t.Wait(), 0) << t.Output();
  EXPECT_TRUE(fs::exists(registry.dir().File("typed.xls")));
}

TEST(DocregOnATerminal, AnEmptyNameOrCtrlCCancelsTheDialog) {
  // Each key gets a terminal and a run of its own, because the first answer already ends the
  // export.
  for (const char* key : {"\n", "\x03"}) {
    Terminal t(Export({"--title", "dialog"}));
    ASSERT_TRUE(t.WaitFor("File name (empty to cancel): "));
    t.Type(key);
    // Cancelling is the user's own choice and gives 0, whereas a script that ends without a save
    // gives 1. Ctrl-C at the prompt also counts as a cancel, not as the interrupt that gives 130
    // during the export.
    EXPECT_EQ(t.Wait(), 0) << t.Output();
    EXPECT_THAT(t.Output(), HasSubstr("dialog cancelled"));
    EXPECT_THAT(t.Output(), HasSubstr("docreg: export cancelled; nothing was written"));
  }
}

TEST(DocregOnATerminal, AMessageWaitsForEnter) {
  Terminal t(Export({"--title", "message=Грешка при запис MS Excel\rпричина"}));
  ASSERT_TRUE(t.WaitFor("Грешка при запис MS Excel\r\nпричина\r\nPress Enter to continue."));
  // Shows that the box really waits: for 300 ms without a key the plug-in must not get past it.
  // Only then is Enter typed, and "message closed" must follow.
  EXPECT_FALSE(t.WaitFor("message closed", std::chrono::milliseconds(300)));
  t.Type("\n");
  EXPECT_EQ(t.Wait(), 1);  // nothing saved
  EXPECT_THAT(t.Output(), HasSubstr("message closed"));
}

TEST(DocregOnATerminal, ShowsProgressAndStopsOnCtrlC) {
  testing_support::TempDir dir;
  const std::string out = dir.File("register.xls");
  // book comes before walk, so a workbook is already open and named when the interrupt arrives;
  // the partial result needs one to be saved in.
  Terminal t(Export({"--title", "dialog\nbook\nwalk=20", "--output", out}));
  // Waiting for the count and then for the rate makes sure that the walk is under way before
  // Ctrl-C is sent.
  ASSERT_TRUE(t.WaitFor(" of 200 documents (")) << t.Output();
  ASSERT_TRUE(t.WaitFor(" per second")) << t.Output();
  t.Type("\x03");
  // 130 is the shell's usual status for a program ended by Ctrl-C: 128 plus 2, the number of
  // SIGINT.
  EXPECT_EQ(t.Wait(), 130) << t.Output();
  EXPECT_THAT(t.Output(), HasSubstr("docreg: stopping the export"));
  EXPECT_THAT(t.Output(), testing::ContainsRegex(
                              "docreg: the export stopped at your request after [0-9]+ of 200 "
                              "documents; the partial workbook is " +
                              out));
  // Saved as it stood when the user closed it.
  EXPECT_THAT(Read(out), testing::MatchesRegex("fake workbook, [1-9][0-9]* rows\n"));
  // The partial workbook was saved under the chosen name, so there is nothing left to recover.
  EXPECT_FALSE(fs::exists(dir.File("register.recovered.xls")));
}

TEST(DocregOnATerminal, ASecondCtrlCQuitsAtOnce) {
  Terminal t(Export({"--title", "walk=50"}));
  ASSERT_TRUE(t.WaitFor(" of 200 documents (")) << t.Output();
  t.Type("\x03");
  // The second key is held back until docreg has answered the first. Sent together, the two could
  // arrive as a single interrupt and the test would not reach the second stage.
  ASSERT_TRUE(t.WaitFor("Ctrl-C again quits at once"));
  t.Type("\x03");
  // A negative number is a death by that signal, unlike the 130 above, with which docreg ends by
  // itself after a tidy stop.
  EXPECT_EQ(t.Wait(), -SIGINT) << t.Output();
}

TEST(DocregOffATerminal, ShowsNoProgress) {
  testing_support::TempDir dir;
  const std::string out = dir.File("register.xls");
  const Finished run = RunProcess(Piped({"--title", "dialog\nbook\nwalk=1", "--output", out}));
  EXPECT_EQ(run.status, 0);
  // The match is exact, so any progress text on standard error would fail it, although the script
  // walks the documents as the terminal tests do.
  EXPECT_EQ(Told(run), "docreg: saved " + out + " (200 documents)\n");
}

}  // namespace
}  // namespace host_testing

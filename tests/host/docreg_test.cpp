// docreg run as a user runs it, against a stand-in plug-in (fake_plugin.cpp) that does what its
// title asks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "process.h"
#include "registry_fixture.h"
#include "tests/support/temp_dir.h"

namespace host_testing {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

std::vector<std::string> Export(std::vector<std::string> args) {
  args.insert(args.begin(), {Docreg(), "export", "--plugin", FAKE_PLUGIN});
  return args;
}

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Lines of `text` that start with `prefix`.
std::vector<std::string> Lines(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
  return lines;
}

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

TEST(Docreg, HandsThePluginTheRegistryAsADataset) {
  const FixtureRegistry registry(kDocuments);
  const Finished run = RunProcess(Export({"--db", registry.path(), "--title", "dump\ncount"}));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "Пробна приставка\n"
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
  EXPECT_EQ(run.err,
            "docreg: 2 characters that Windows-1251 lacks were replaced by \"?\"\n"
            "docreg: 1 value could not be read: '2024-02-30' is not a valid date and time (field "
            "doc_dtEnd)\n");
}

TEST(Docreg, RunsTheQueryAndTheTitleItIsGiven) {
  const FixtureRegistry registry(kDocuments);
  const Finished run = RunProcess(Export(
      {"--db", registry.path(), "--query",
       "SELECT doc_id, doc_about AS Относно FROM documents WHERE doc_id < 3 ORDER BY doc_id DESC",
       "--title",
       "dump\nquery=select res_resname from resols where res_id = 1 and data_ans is null"}));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Lines(run.out, "record "),
            (std::vector<std::string>{"record doc_id=2 | Относно=NULL",
                                      "record doc_id=1 | Относно=Жалба относно ремонт"}));
  EXPECT_EQ(Lines(run.out, "row "), (std::vector<std::string>{"row res_resname=Иван Петров"}));
  EXPECT_EQ(run.err, "");
}

TEST(Docreg, ExportsTheBuiltInSampleWithoutARegistry) {
  const Finished run = RunProcess(
      Export({"--title", "dump\nquery=select count(*) from resols where res_id <= 200"}));
  EXPECT_EQ(run.status, 0) << run.err;
  const auto records = Lines(run.out, "record ");
  ASSERT_EQ(records.size(), 200u);
  EXPECT_THAT(records.front(), HasSubstr("record doc_id=1 | doc_idtxt="));
  EXPECT_THAT(Lines(run.out, "fields ").at(0),
              HasSubstr("doc_dtEnd:ftDate doc_dtClose:ftDateTime Regind_txt:ftString"));
  EXPECT_THAT(run.out, Not(HasSubstr("ERROR")));
  EXPECT_EQ(run.err, "");
}

TEST(Docreg, ReportsWhatThePluginsQueriesRunInto) {
  const FixtureRegistry registry(kDocuments);
  const Finished run = RunProcess(
      Export({"--db", registry.path(), "--title",
              "query=delete from resols\nquery=select 1; select 2\nquery=select * from nowhere"}));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(Lines(run.out, "query error "),
            (std::vector<std::string>{"query error attempt to write a readonly database",
                                      "query error Only one SQL statement is allowed per query",
                                      "query error no such table: nowhere"}));
  EXPECT_EQ(
      run.err,
      "docreg: 3 queries of the plug-in failed; the first: attempt to write a readonly database\n");
}

TEST(Docreg, SaysHowTheExportEnded) {
  testing_support::TempDir dir;
  const std::string out = dir.File("register");
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      // No terminal and no --output: the dialog counts as cancelled.
      {{"--title", "dialog"}, 0, "docreg: export cancelled; nothing was written\n"},
      {{"--title", "dialog\nbook", "--output", out},
       0,
       "docreg: saved " + out + ".xls (200 documents)\n"},
      {{"--title", "dialog\nbook\nchange", "--output", out + ".xlsx"},
       0,
       "docreg: the workbook was left unsaved; what it holds is in " +
           dir.File("register.recovered.xlsx") + "\ndocreg: the incomplete " + out +
           ".xlsx was removed\ndocreg: the export ended without saving " + out + ".xlsx\n"},
      {{"--title", "dialog", "--output", out},
       0,
       "docreg: the export ended without saving " + out + ".xls\n"},
      {{"--title", "raise=Грешка при запис"}, 1, "docreg: Грешка при запис\n"},
      {{"--title", "raise-other"}, 1, "docreg: the export failed with an error of unknown kind\n"},
      // A query that fails only once it runs.
      {{"--query", "SELECT abs(-9223372036854775807 - 1)"},
       1,
       "docreg: cannot read the documents: integer overflow\n"},
      {{"--title", "result=Готово"}, 0, "docreg: Готово\n"},
      {{"--title", "message=Не може да стартира MS Excel\rпричина"},
       0,
       "Не може да стартира MS Excel\nпричина\n"},
      {{"--title", "message=знак 中"},
       0,
       "знак ?\ndocreg: 1 character that Windows-1251 lacks was replaced by \"?\"\n"},
      {{"--title", "dialog\nbook", "--output", out + ".xls", "--open"},
       0,
       "docreg: saved " + out + ".xls (200 documents)\ndocreg: there is no display to open " + out +
           ".xls on\n"},
  };
  for (const auto& c : cases) {
    const Finished run = RunProcess(Export(c.args), "",
                                    {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
    EXPECT_EQ(run.status, c.status) << c.args[1];
    EXPECT_EQ(run.err, c.err) << c.args[1];
    // The plug-in is always let go of properly.
    EXPECT_THAT(run.out, HasSubstr("FreeDLL\n")) << c.args[1];
  }
  EXPECT_EQ(Read(out + ".xls"), "fake workbook, 0 rows\n");
  EXPECT_EQ(Read(dir.File("register.recovered.xlsx")), "fake workbook, 1 rows\n");
}

TEST(Docreg, KeepsAnUnsavedWorkbookWhenTheExportFails) {
  testing_support::TempDir dir;
  const std::string out = dir.File("register.xls");
  for (const char* recovered : {"register.recovered.xls", "register.recovered-2.xls"}) {
    const Finished run = RunProcess(
        Export({"--title", "dialog\nbook\nchange\nchange\nraise=Грешка", "--output", out}));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "docreg: Грешка\ndocreg: the workbook was left unsaved; what it holds is in " +
                  dir.File(recovered) + "\ndocreg: the incomplete " + out + " was removed\n");
    EXPECT_EQ(Read(dir.File(recovered)), "fake workbook, 2 rows\n");
  }
  // The empty workbook that the first save wrote does not stand in for a register that did not
  // exist, and nothing else is left beside the recovery files.
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(dir.List(),
            (std::vector<std::string>{"register.recovered-2.xls", "register.recovered.xls"}));
}

TEST(Docreg, OpensTheSavedWorkbookOnTheDesktop) {
  testing_support::TempDir dir;
  const std::string opener = dir.File("xdg-open");
  std::ofstream(opener) << "#!/bin/sh\necho \"$@\" > " << dir.File("opened") << "\n";
  fs::permissions(opener, fs::perms::owner_all);
  const std::string out = dir.File("register.xls");
  const Finished run =
      RunProcess(Export({"--title", "dialog\nbook", "--output", out, "--open"}), "",
                 {{"DISPLAY", ":0"}, {"PATH", dir.path().string() + ":/usr/bin:/bin"}});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Read(dir.File("opened")), out + "\n");
}

TEST(Docreg, GivesClearErrorsBeforeTheExport) {
  testing_support::TempDir dir;
  std::ofstream(dir.File("text.db")) << "not a database at all, just some text that is long enough";
  const FixtureRegistry no_documents("CREATE TABLE other (x)");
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
    const Finished run = RunProcess(Export(c.args));
    EXPECT_EQ(run.status, c.status) << c.args[1];
    EXPECT_EQ(run.err, c.err) << c.args[1];
    EXPECT_EQ(run.out, "") << c.args[1];
  }
}

TEST(Docreg, SaysWhyAPluginDoesNotLoad) {
  testing_support::TempDir dir;
  std::ofstream(dir.File("broken.so")) << "not a library";
  const std::string runtime = BuildDir() + "/libdocrtl.so";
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
    const Finished run = RunProcess({Docreg(), "export", "--plugin", c.plugin});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind("docreg: " + c.err, 0), 0u) << run.err;
  }
}

// docreg copied into a folder of its own, with its runtime, so that "beside the binary" is a
// folder the test controls.
class Installed : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(Docreg(), dir.File("docreg"));
    fs::create_symlink(BuildDir() + "/libdocrtl.so", dir.File("libdocrtl.so"));
  }
  std::string Program() const { return dir.File("docreg"); }
  testing_support::TempDir dir;
};

TEST_F(Installed, ListsThePluginsBesideIt) {
  Finished run = RunProcess({Program(), "plugins"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "docreg: no plug-ins in " + dir.path().string() + "\n");

  fs::create_symlink(FAKE_PLUGIN, dir.File("KIVU_DRB.so"));
  fs::create_symlink(FAKE_PLUGIN, dir.File("another.so"));
  std::ofstream(dir.File("broken.so")) << "not a library";
  run = RunProcess({Program(), "plugins"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "KIVU_DRB.so\tПробна приставка\nanother.so\tПробна приставка\n");
  EXPECT_EQ(run.err.rfind("docreg: cannot load broken.so: ", 0), 0u) << run.err;
}

TEST_F(Installed, LoadsKivuDrbBesideItByDefault) {
  fs::create_symlink(FAKE_PLUGIN, dir.File("KIVU_DRB.so"));
  const Finished run = RunProcess({Program(), "export", "--title", "count"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Пробна приставка\nInitDLL 1\ncount 200\nFreeDLL\n");
}

TEST(DocregSample, WritesARegistryThatExports) {
  testing_support::TempDir dir;
  const std::string db = dir.File("register.db");
  Finished run = RunProcess({Docreg(), "sample", db, "--documents", "25", "--seed", "4"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "docreg: wrote " + db + " (25 documents)\n");
  const std::string first = Read(db);
  run = RunProcess({Docreg(), "sample", db, "--documents", "25", "--seed", "4"});
  EXPECT_EQ(Read(db), first);

  run = RunProcess(Export({"--db", db, "--title", "count"}));
  EXPECT_THAT(run.out, HasSubstr("count 25\n"));
  run = RunProcess({Docreg(), "sample", dir.File("no/such.db")});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "docreg: cannot write " + dir.File("no/such.db") + ": No such file or directory\n");
}

TEST(DocregCommandLine, HelpsAndTellsItsVersion) {
  Finished run = RunProcess({Docreg(), "--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.out, HasSubstr("docreg export [--db FILE] [--query SQL] [--title TEXT] [--output "
                                 "FILE] [--plugin FILE] [--open]"));
  run = RunProcess({Docreg(), "--version"});
  EXPECT_EQ(run.out, "docreg 1.0.0\n");
  run = RunProcess({Docreg()});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "docreg: no command given (see docreg --help)\n");
}

// On a terminal: the dialog asks, message boxes wait, progress shows, Ctrl-C stops.

TEST(DocregOnATerminal, TheDialogAsksAndAsksAgain) {
  testing_support::TempDir dir;
  Terminal t(Export({"--title", "dialog\nbook"}));
  ASSERT_TRUE(t.WaitFor("File name (empty to cancel): ")) << t.Output();
  EXPECT_THAT(t.Output(), HasSubstr("Име на файл за запис\r\n  file type: XLS- Файлове (*.xls)\r\n"
                                    "  a name without an extension gets .xls\r\n"));
  t.Type(dir.File("no/such") + "\n");
  ASSERT_TRUE(t.WaitFor("there is no folder " + dir.File("no") + ".\r\nFile name")) << t.Output();
  t.Type(dir.File("typed") + "\n");
  EXPECT_EQ(t.Wait(), 0) << t.Output();
  EXPECT_THAT(t.Output(), HasSubstr("docreg: saved " + dir.File("typed.xls") + " (200 documents)"));
  EXPECT_TRUE(fs::exists(dir.File("typed.xls")));
}

TEST(DocregOnATerminal, AnEmptyNameOrCtrlCCancelsTheDialog) {
  for (const char* key : {"\n", "\x03"}) {
    Terminal t(Export({"--title", "dialog"}));
    ASSERT_TRUE(t.WaitFor("File name (empty to cancel): "));
    t.Type(key);
    EXPECT_EQ(t.Wait(), 0) << t.Output();
    EXPECT_THAT(t.Output(), HasSubstr("dialog cancelled"));
    EXPECT_THAT(t.Output(), HasSubstr("docreg: export cancelled; nothing was written"));
  }
}

TEST(DocregOnATerminal, AMessageWaitsForEnter) {
  Terminal t(Export({"--title", "message=Грешка при запис MS Excel\rпричина"}));
  ASSERT_TRUE(t.WaitFor("Грешка при запис MS Excel\r\nпричина\r\nPress Enter to continue."));
  EXPECT_FALSE(t.WaitFor("message closed", std::chrono::milliseconds(300)));
  t.Type("\n");
  EXPECT_EQ(t.Wait(), 0);
  EXPECT_THAT(t.Output(), HasSubstr("message closed"));
}

TEST(DocregOnATerminal, ShowsProgressAndStopsOnCtrlC) {
  testing_support::TempDir dir;
  const std::string out = dir.File("register.xls");
  Terminal t(Export({"--title", "dialog\nbook\nwalk=20", "--output", out}));
  ASSERT_TRUE(t.WaitFor(" of 200 documents (")) << t.Output();
  ASSERT_TRUE(t.WaitFor(" per second")) << t.Output();
  t.Type("\x03");
  EXPECT_EQ(t.Wait(), 130) << t.Output();
  EXPECT_THAT(t.Output(), HasSubstr("docreg: stopping the export"));
  EXPECT_THAT(t.Output(), testing::ContainsRegex(
                              "docreg: the export stopped at your request after [0-9]+ of 200 "
                              "documents; the partial workbook is " +
                              out));
  // Saved as it stood when the user closed it.
  EXPECT_THAT(Read(out), testing::MatchesRegex("fake workbook, [1-9][0-9]* rows\n"));
  EXPECT_FALSE(fs::exists(dir.File("register.recovered.xls")));
}

TEST(DocregOnATerminal, ASecondCtrlCQuitsAtOnce) {
  Terminal t(Export({"--title", "walk=50"}));
  ASSERT_TRUE(t.WaitFor(" of 200 documents (")) << t.Output();
  t.Type("\x03");
  ASSERT_TRUE(t.WaitFor("Ctrl-C again quits at once"));
  t.Type("\x03");
  EXPECT_EQ(t.Wait(), -SIGINT) << t.Output();
}

TEST(DocregOffATerminal, ShowsNoProgress) {
  const Finished run = RunProcess(Export({"--title", "walk=1"}));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace host_testing

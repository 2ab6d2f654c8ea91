// docreg with the real plug-in when an export does not end well: the file it was to replace is
// left byte for byte as it was (or absent when it was), whether the export fails, is refused, runs
// out of disk, is stopped twice or killed; the rows go to a recovery file wherever one can be
// written; signals stop it as a user's close does; and nothing of a run is left beside the target.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "process.h"
#include "registry_fixture.h"
#include "tests/support/temp_dir.h"

namespace host_testing {
namespace {

namespace fs = std::filesystem;
using testing::ContainsRegex;
using testing::HasSubstr;
using Names = std::vector<std::string>;

constexpr const char* kPrevious = "the register of last week\n";

std::string Bytes(const std::string& path) {
  if (!fs::exists(path)) return "<absent>";
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

Names List(const std::string& folder) {
  Names names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

ino_t Inode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Waits until `path` is no longer the file `before` (0: none): the first save of the run, after
// which the documents are walked.
bool WaitForFirstSave(const std::string& path, ino_t before) {
  for (int i = 0; i < 3000; ++i) {
    const ino_t now = Inode(path);
    if (now != 0 && now != before) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

bool WaitForText(Background& run, const std::string& text) {
  for (int i = 0; i < 3000; ++i) {
    if (run.Err().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// A registry of `n` generated documents, made once for every test that needs one that size.
const std::string& Generated(int n) {
  static std::map<int, std::unique_ptr<testing_support::TempDir>> dirs;
  auto& dir = dirs[n];
  if (!dir) {
    dir = std::make_unique<testing_support::TempDir>();
    const Finished made = RunProcess(
        {Docreg(), "sample", dir->File("registry.db"), "--documents", std::to_string(n)});
    if (made.status != 0) throw std::runtime_error(made.err);
  }
  static std::map<int, std::string> paths;
  return paths[n] = dir->File("registry.db");
}

// A registry whose third document has a deadline that is no date: the export ends in an error
// after its first save.
std::string BadDeadline() {
  return "CREATE TABLE documents (doc_id INTEGER PRIMARY KEY, doc_idtxt TEXT, doc_dtzav DATE, "
         "cfrom TEXT, cor_city TEXT, doc_about TEXT, res_Request TEXT, doc_dtEnd DATE, "
         "doc_dtClose DATETIME, Regind_txt TEXT);"
         "CREATE TABLE resols (id INTEGER PRIMARY KEY, res_id INTEGER NOT NULL, res_resname TEXT, "
         "data_req DATETIME, res_txt_req TEXT, res_enddate DATETIME, res_c2 TEXT, "
         "data_ans DATETIME);"
         "INSERT INTO documents VALUES (1, 'РД-1', '2026-01-05', 'А', 'Б', 'В', NULL, "
         "'2026-02-01', NULL, NULL);"
         "INSERT INTO documents VALUES (2, 'РД-2', '2026-01-06', 'А', 'Б', 'В', NULL, "
         "'2026-02-02', NULL, NULL);"
         "INSERT INTO documents VALUES (3, 'РД-3', '2026-01-07', 'А', 'Б', 'В', NULL, "
         "'2026-13-45', NULL, NULL);";
}

class PreviousFile : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(BuildDir() + "/KIVU_DRB.so"))
      GTEST_SKIP() << "the real plug-in is not built (KIVU_DRB and docsheets targets)";
  }
  testing_support::TempDir dir;
};

TEST_F(PreviousFile, AFailedOrRefusedExportLeavesItAsItWas) {
  const FixtureRegistry bad_deadline(BadDeadline().c_str());
  const struct {
    const char* what;
    std::string db;
    const char* target;
    std::string err;       // a line of standard error
    Names recovery_files;  // beside the target
  } cases[] = {
      {"an error out of the export",
       bad_deadline.path(),
       "register.xls",
       "docreg: '2026-13-45' is not a valid date and time (field doc_dtEnd)\n",
       {"register.recovered.xls"}},
      {"too many rows for .xls, refused before the export",
       Generated(65526),
       "register.xls",
       "docreg: cannot write @: the register of 65526 documents uses 65537 rows; the .xls "
       "format holds at most 65536 rows. Save the workbook as .xlsx\n",
       {}},
      {"too many rows for a name without an extension",
       Generated(65526),
       "register",
       "docreg: cannot write @: the register of 65526 documents uses 65537 rows; the .xls "
       "format holds at most 65536 rows. Save the workbook as .xlsx\n",
       {}},
  };
  for (const auto& c : cases) {
    for (const bool existed : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (existed ? ", over a file" : ", no file before"));
      testing_support::TempDir folder;
      const std::string target = folder.File(c.target);
      if (existed) Write(target, kPrevious);
      const Names before = folder.List();
      const Finished run = RunProcess({Docreg(), "export", "--db", c.db, "--output", target});
      EXPECT_EQ(run.status, 1);
      std::string line = c.err;
      if (const auto at = line.find('@'); at != std::string::npos) line.replace(at, 1, target);
      EXPECT_THAT(run.err, HasSubstr(line));
      EXPECT_EQ(Bytes(target), existed ? kPrevious : "<absent>");
      Names expected = before;
      expected.insert(expected.end(), c.recovery_files.begin(), c.recovery_files.end());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(folder.List(), expected);
      if (existed && !c.recovery_files.empty()) {
        EXPECT_THAT(run.err, HasSubstr("docreg: " + target + " is as it was before the export\n"));
      }
    }
  }
}

TEST_F(PreviousFile, AnXlsSheetTakesTheRegisterUpToItsLastRow) {
  // One document fewer than the refused case: the legend and footer end on row 65,536.
  const std::string target = dir.File("register.xls");
  const Finished run =
      RunProcess({Docreg(), "export", "--db", Generated(65526), "--query",
                  "SELECT * FROM documents WHERE doc_id <> 1", "--output", target});
  ASSERT_EQ(run.status, 0) << run.err;
  const Finished rows = RunProcess(
      {"/usr/bin/python3", "-c",
       "import sys, xlrd\nprint(xlrd.open_workbook(sys.argv[1]).sheet_by_index(0).nrows)", target});
  EXPECT_EQ(rows.out, "65536\n") << rows.err;
}

TEST_F(PreviousFile, AFullDiskLeavesItAsItWasAndTheRowsGoWhereTheyCan) {
  if (::geteuid() != 0) GTEST_SKIP() << "a small disk needs a tmpfs mount, which needs root";
  const std::string disk = dir.File("disk");
  fs::create_directory(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=2m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{disk};
  const std::string target = disk + "/register.xls";
  Write(target, kPrevious);
  const std::string none = "/proc/no-such-folder";
  const struct {
    const char* what;
    EnvChanges env;
    std::string recovered;  // "" when the rows are lost
  } cases[] = {
      {"the state folder",
       {{"XDG_STATE_HOME", dir.File("state")}, {"HOME", none}},
       dir.File("state") + "/docreg/register.recovered.xlsx"},
      {"the state folder in the home folder",
       {{"XDG_STATE_HOME", std::nullopt}, {"HOME", dir.File("home")}},
       dir.File("home") + "/.local/state/docreg/register.recovered.xlsx"},
      {"the temporary folder",
       {{"XDG_STATE_HOME", none}, {"TMPDIR", dir.File("tmp")}},
       dir.File("tmp") + "/register.recovered.xlsx"},
      {"nowhere", {{"XDG_STATE_HOME", none}, {"TMPDIR", none}}, ""},
  };
  fs::create_directory(dir.File("tmp"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Finished run =
        RunProcess({Docreg(), "export", "--db", Generated(20000), "--output", target}, "", c.env);
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr("the disk is full"));
    EXPECT_EQ(Bytes(target), kPrevious);
    EXPECT_EQ(List(disk), Names{"register.xls"});
    if (c.recovered.empty()) {
      EXPECT_THAT(run.err, HasSubstr("; its rows are lost\n"));
    } else {
      EXPECT_THAT(run.err, HasSubstr("docreg: the workbook was left unsaved; what it holds is in " +
                                     c.recovered + "\n"));
      EXPECT_EQ(DocumentRows(c.recovered), 20000);
    }
  }
}

// The first signal closes the workbook as a user does: saved as it stands, with as many
// documents as the message says.
TEST_F(PreviousFile, ASignalSavesThePartialWorkbook) {
  const struct {
    int signo;
    int status;
  } cases[] = {{SIGTERM, 143}, {SIGHUP, 129}, {SIGINT, 130}};
  for (const auto& c : cases) {
    SCOPED_TRACE(strsignal(c.signo));
    testing_support::TempDir folder;
    const std::string target = folder.File("register.xlsx");
    Write(target, kPrevious);
    Background run({Docreg(), "export", "--db", Generated(60000), "--output", target});
    ASSERT_TRUE(WaitForFirstSave(target, Inode(target)));
    run.Signal(c.signo);
    const Finished end = run.Wait();
    EXPECT_EQ(end.status, c.status) << end.err;
    const std::string said = "the export stopped at your request after ";
    const std::size_t at = end.err.find(said);
    ASSERT_NE(at, std::string::npos) << end.err;
    const int documents = std::atoi(end.err.c_str() + at + said.size());
    EXPECT_THAT(end.err,
                HasSubstr(std::to_string(documents) +
                          " of 60000 documents; the partial workbook is " + target + "\n"));
    EXPECT_EQ(DocumentRows(target), documents);
    EXPECT_EQ(folder.List(), Names{"register.xlsx"});
  }
}

// A second signal ends the program at once; the target is as it was before the export, and
// nothing of the run is left.
TEST_F(PreviousFile, ASecondSignalQuitsAtOnceAndLeavesItAsItWas) {
  for (const int signo : {SIGTERM, SIGHUP, SIGINT}) {
    for (const bool existed : {true, false}) {
      SCOPED_TRACE(std::string(strsignal(signo)) + (existed ? ", over a file" : ", no file"));
      testing_support::TempDir folder;
      const std::string target = folder.File("register.xlsx");
      if (existed) Write(target, kPrevious);
      Background run({Docreg(), "export", "--db", Generated(60000), "--output", target});
      ASSERT_TRUE(WaitForFirstSave(target, Inode(target)));
      // Far enough into the walk that closing the workbook takes its save a while.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      run.Signal(signo);
      ASSERT_TRUE(WaitForText(run, "stopping the export"));
      run.Signal(signo);
      const Finished end = run.Wait();
      EXPECT_EQ(end.status, -signo) << end.err;
      EXPECT_THAT(end.err, HasSubstr("docreg: quit at once"));
      EXPECT_EQ(Bytes(target), existed ? kPrevious : "<absent>");
      EXPECT_EQ(folder.List(), existed ? Names{"register.xlsx"} : Names{});
    }
  }
}

// What a killed export leaves is undone by the next export of that file, before anything else.
TEST_F(PreviousFile, TheNextExportUndoesWhatAKilledOneLeft) {
  const FixtureRegistry bad_deadline(BadDeadline().c_str());
  const struct {
    const char* what;
    bool existed;
    std::string next_db;  // "" for the built-in sample, which exports
    int status;
    std::string target_after;  // "" for the new register
    std::string said;
  } cases[] = {
      {"a file, then a good export", true, "", 0, "",
       "holds again what it held before that export"},
      {"a file, then a failed export", true, bad_deadline.path(), 1, kPrevious,
       "holds again what it held before that export"},
      {"no file, then a good export", false, "", 0, "", "the workbook it left was removed"},
      {"no file, then a failed export", false, bad_deadline.path(), 1, "<absent>",
       "the workbook it left was removed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::TempDir folder;
    const std::string target = folder.File("register.xlsx");
    if (c.existed) Write(target, kPrevious);
    {
      Background run({Docreg(), "export", "--db", Generated(60000), "--output", target});
      ASSERT_TRUE(WaitForFirstSave(target, Inode(target)));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      run.Signal(SIGKILL);
      ASSERT_EQ(run.Wait().status, -SIGKILL);
    }
    std::vector<std::string> next = {Docreg(), "export", "--output", target};
    if (!c.next_db.empty()) next.insert(next.end(), {"--db", c.next_db});
    const Finished run = RunProcess(next);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_THAT(run.err, HasSubstr("docreg: an earlier export of " + target +
                                   " was ended before it was complete; "));
    EXPECT_THAT(run.err, HasSubstr(c.said));
    if (c.target_after.empty())
      EXPECT_EQ(DocumentRows(target), 200);
    else
      EXPECT_EQ(Bytes(target), c.target_after);
    const bool target_left = c.target_after != "<absent>";
    Names expected = target_left ? Names{"register.xlsx"} : Names{};
    if (c.status != 0) expected.push_back("register.recovered.xlsx");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(folder.List(), expected);
  }
}

TEST_F(PreviousFile, AReadOnlyFileOrFolderIsRefusedAndLeftAsItWas) {
  const struct {
    const char* what;
    fs::perms file, folder;
    const char* reason;
  } cases[] = {
      {"a file of mode 444", fs::perms(0444), fs::perms(0755), "it is read-only"},
      {"a file of mode 400", fs::perms(0400), fs::perms(0755), "it is read-only"},
      {"a folder of mode 555", fs::perms(0644), fs::perms(0555), "its folder is read-only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::TempDir folder;
    const std::string target = folder.File("register.xls");
    Write(target, kPrevious);
    fs::permissions(target, c.file);
    fs::permissions(folder.path(), c.folder);
    const Finished run = RunProcess({Docreg(), "export", "--output", target});
    fs::permissions(folder.path(), fs::perms(0755));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "docreg: cannot write " + target + ": " + c.reason + "\n");
    EXPECT_EQ(Bytes(target), kPrevious);
    EXPECT_EQ(fs::status(target).permissions(), c.file);
    EXPECT_EQ(folder.List(), Names{"register.xls"});
  }
}

TEST_F(PreviousFile, EachValueThatCannotBeReadIsCountedOnce) {
  std::string sql = BadDeadline();
  sql +=
      "UPDATE documents SET doc_dtEnd = '2026-02-03', doc_dtzav = 'вчера';"
      "INSERT INTO documents SELECT doc_id + 3, doc_idtxt, '2026-01-01', cfrom, cor_city, "
      "doc_about, res_Request, doc_dtEnd, doc_dtClose, Regind_txt FROM documents;";
  const FixtureRegistry registry(sql.c_str());
  const Finished run = RunProcess(
      {Docreg(), "export", "--db", registry.path(), "--output", dir.File("register.xlsx")});
  EXPECT_THAT(run.err, HasSubstr("docreg: 3 values could not be read; the first: 'вчера' is not a "
                                 "valid date and time (field doc_dtzav)\n"));
}

}  // namespace
}  // namespace host_testing

namespace host_testing {
namespace {

TEST_F(PreviousFile, TheDialogAsksAgainForAnXlsThatCannotHoldTheRegister) {
  const std::string target = dir.File("register.xls");
  Terminal t({Docreg(), "export", "--db", Generated(65526)});
  ASSERT_TRUE(t.WaitFor("File name (empty to cancel): ")) << t.Output();
  t.Type(target + "\n");
  EXPECT_TRUE(t.WaitFor("Cannot write " + target +
                        ": the register of 65526 documents uses 65537 rows; the .xls format "
                        "holds at most 65536 rows. Save the workbook as .xlsx.\r\n"))
      << t.Output();
  ASSERT_TRUE(t.WaitFor("File name (empty to cancel): ")) << t.Output();
  t.Type("\n");
  EXPECT_EQ(t.Wait(), 0) << t.Output();
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace host_testing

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

#include "export_files.h"
#include "process.h"
#include "registry_fixture.h"
#include "tests/support/temp_dir.h"

namespace host_testing {
namespace {

namespace fs = std::filesystem;
using testing::ContainsRegex;
using testing::HasSubstr;
using testing::Not;
using Names = std::vector<std::string>;

// Plain text that no spreadsheet program would write, so a target that was saved over cannot pass
// for the old one when its bytes are compared.
constexpr const char* kPrevious = "the register of last week\n";

// Sorted, because directory_iterator gives entries in no particular order and the tests compare
// whole lists. Hidden names are included, so a temporary file left beside the target shows up too.
Names List(const std::string& folder) {
  Names names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class PreviousFile : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so the tests below can assume that the
  // plug-in is there.
  void SetUp() override {
    if (!fs::exists(BuildDir() + "/KIVU_DRB.so"))
      GTEST_SKIP() << "the real plug-in is not built (KIVU_DRB and docsheets targets)";
  }
  // GoogleTest makes a new fixture object for each test, so this folder is not shared between
  // tests. Tests that loop over cases and list the folder make one of their own per case.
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
  // Leaving out document 1 gives 65,525 documents, and 65,525 + 11 = 65,536 rows. The query lets
  // this test use the registry already generated for the refused case.
  const Finished run =
      RunProcess({Docreg(), "export", "--db", Generated(65526), "--query",
                  "SELECT * FROM documents WHERE doc_id <> 1", "--output", target});
  ASSERT_EQ(run.status, 0) << run.err;
  // The rows are counted by xlrd, a reader independent of the code that wrote the workbook.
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
  // Unmounts on every way out of the test, including a failed assertion. It runs before the
  // fixture's `dir`, which holds the mount point, is destroyed; MNT_DETACH detaches the disk even
  // if something still uses it.
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{disk};
  const std::string target = disk + "/register.xls";
  Write(target, kPrevious);
  // Not even root can create a folder in /proc. The test runs as root, so a folder closed by its
  // permissions would not do here.
  const std::string none = "/proc/no-such-folder";
  // The cases take away one place after another: XDG_STATE_HOME, then .local/state under HOME,
  // then TMPDIR, and at last all of them. A value of `none` makes a place unusable.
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
  // Only the temporary folder is made beforehand. The state and home folders do not exist yet, so
  // docreg has to create them to put a recovery file there.
  fs::create_directory(dir.File("tmp"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Finished run =
        RunProcess({Docreg(), "export", "--db", Generated(20000), "--output", target}, "", c.env);
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr("the disk is full"));
    EXPECT_EQ(Bytes(target), kPrevious);
    // The disk holds the old file and no more: neither parts of the failed save nor a recovery
    // file may stay there.
    EXPECT_EQ(List(disk), Names{"register.xls"});
    if (c.recovered.empty()) {
      EXPECT_THAT(run.err, HasSubstr("; its rows are lost\n"));
    } else {
      EXPECT_THAT(run.err, HasSubstr("docreg: the workbook was left unsaved; what it holds is in " +
                                     c.recovered + "\n"));
      // The recovery file must hold the rows of the whole register, not just those that fitted on
      // the disk.
      EXPECT_EQ(DocumentRows(c.recovered), 20000);
    }
  }
}

// The first signal closes the workbook as a user does: saved as it stands, with as many
// documents as the message says.
TEST_F(PreviousFile, ASignalSavesThePartialWorkbook) {
  const struct {
    int signo;
    // 128 plus the signal's number, the shell's convention: SIGTERM is 15, so 143. The program
    // handles the signal and exits by itself; death by the signal would show as a negative status.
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
    // The count is taken from the message, as it depends on when the signal arrived. In "after
    // 1234 of 60000 documents", atoi starts behind `said` and stops at the space, giving 1234.
    const std::size_t at = end.err.find(said);
    ASSERT_NE(at, std::string::npos) << end.err;
    const int documents = std::atoi(end.err.c_str() + at + said.size());
    EXPECT_THAT(end.err,
                HasSubstr(std::to_string(documents) +
                          " of 60000 documents; the partial workbook is " + target + "\n"));
    // The saved workbook must agree with the message: a count taken before or after the last row
    // written would differ from the rows read back.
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
      // The second signal must wait until the first has been handled. Signals of the same number
      // do not queue, so two sent close together could arrive as one.
      ASSERT_TRUE(WaitForText(run, "stopping the export"));
      run.Signal(signo);
      const Finished end = run.Wait();
      // A negative status means that the signal itself ended the process, unlike the 128 + number
      // of an orderly stop.
      EXPECT_EQ(end.status, -signo) << end.err;
      EXPECT_THAT(end.err, HasSubstr("docreg: quit at once"));
      // The first save had already replaced the target, so the old bytes can be here only if the
      // program put them back before it ended.
      EXPECT_EQ(Bytes(target), existed ? kPrevious : "<absent>");
      EXPECT_EQ(folder.List(), existed ? Names{"register.xlsx"} : Names{});
    }
  }
}

// A second signal that comes once the stop has saved the partial workbook and let the previous
// file go still quits at once, but the file keeps the partial workbook, and its last words say
// so. (The run may end before the second signal comes; most runs take it.)
TEST_F(PreviousFile, ASecondSignalAfterTheStopSaysWhatTheFileHolds) {
  int quit = 0;
  for (int attempt = 0; attempt < 8; ++attempt) {
    testing_support::TempDir folder;
    const std::string target = folder.File("register.xlsx");
    Write(target, kPrevious);
    Background run({Docreg(), "export", "--db", Generated(60000), "--output", target});
    ASSERT_TRUE(WaitForFirstSave(target, Inode(target)));
    run.Signal(SIGTERM);
    // Watched closely: the run ends a few milliseconds after it says that it stopped.
    for (int i = 0;
         i < 100'000 && run.Err().find("the export stopped at your request") == std::string::npos;
         ++i)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    run.Signal(SIGTERM);
    const Finished end = run.Wait();
    EXPECT_NE(Bytes(target), kPrevious) << end.err;
    EXPECT_EQ(folder.List(), Names{"register.xlsx"});
    if (end.err.find("quit at once") == std::string::npos) {
      EXPECT_EQ(end.status, 143) << end.err;
      continue;
    }
    ++quit;
    EXPECT_EQ(end.status, -SIGTERM) << end.err;
    EXPECT_THAT(end.err, HasSubstr("docreg: quit at once; the export had ended, and the file "
                                   "chosen for it keeps what it wrote\n"));
  }
  RecordProperty("second_signal_taken", quit);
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
      // The block ends the killed run before the next one starts. SIGKILL cannot be caught, so
      // that run has no chance to tidy up, and whatever is restored is the work of the next
      // export.
      Background run({Docreg(), "export", "--db", Generated(60000), "--output", target});
      ASSERT_TRUE(WaitForFirstSave(target, Inode(target)));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      run.Signal(SIGKILL);
      ASSERT_EQ(run.Wait().status, -SIGKILL);
    }
    // Without --db docreg exports its built-in sample, whose 200 documents are checked below. They
    // cannot be mistaken for the 60,000 of the killed run.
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
    // When there was no file and the next export fails too, the target must be absent, and the
    // recovery file of that second export is the only name left.
    const bool target_left = c.target_after != "<absent>";
    Names expected = target_left ? Names{"register.xlsx"} : Names{};
    if (c.status != 0) expected.push_back("register.recovered.xlsx");
    // Needed because "register.recovered.xlsx" was added last but sorts before "register.xlsx".
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(folder.List(), expected);
  }
}

// There is no skip for root, whom the kernel lets write past these modes. The refusal must
// therefore come from looking at the modes, not from a failed write.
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
    // The folder is made writable again right after the run, since its content could not be
    // deleted otherwise when `folder` goes out of scope.
    fs::permissions(folder.path(), fs::perms(0755));
    EXPECT_EQ(run.status, 1);
    // The whole of standard error is compared, so the refusal must be the one line printed.
    EXPECT_EQ(run.err, "docreg: cannot write " + target + ": " + c.reason + "\n");
    EXPECT_EQ(Bytes(target), kPrevious);
    EXPECT_EQ(fs::status(target).permissions(), c.file);
    EXPECT_EQ(folder.List(), Names{"register.xls"});
  }
}

TEST_F(PreviousFile, EachValueThatCannotBeReadIsCountedOnce) {
  std::string sql = BadDeadline();
  // Gives the three documents a good deadline but an unreadable doc_dtzav, then copies them as
  // documents 4 to 6 with a good date. Of six documents three have one bad value each, hence the 3
  // in the message.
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

namespace host_testing {
namespace {

// A short digest of what `path` holds (its size and a hash of its bytes), for files too large
// to compare as strings; "<absent>" when there is none.
std::string Digest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<absent>";
  std::uint64_t hash = 1469598103934665603ull, size = 0;
  std::vector<char> buffer(1 << 20);
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    for (std::streamsize i = 0; i < in.gcount(); ++i)
      hash = (hash ^ static_cast<unsigned char>(buffer[static_cast<std::size_t>(i)])) *
             1099511628211ull;
    size += static_cast<std::uint64_t>(in.gcount());
  }
  return std::to_string(size) + ":" + std::to_string(hash);
}

// A file of `mib` MiB whose every block differs from the others, so that a part of it is never
// taken for the whole.
void WriteLarge(const std::string& path, int mib) {
  std::ofstream out(path, std::ios::binary);
  std::string block(4096, '\0');
  for (int i = 0; i < mib * 256; ++i) {
    const std::string tag = "block " + std::to_string(i) + "\n";
    for (std::size_t at = 0; at < block.size(); ++at) block[at] = tag[at % tag.size()];
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

// The previous file is copied aside before the export starts; while a large one is copied, two
// signals (quit at once) or a kill end the run. The file stays as it was, and so it does after
// the next export of it, which fails: what the run left is never half a copy that later runs
// would trust.
TEST_F(PreviousFile, ALargeFileIsKeptWholeWhateverEndsTheRunWhileItIsCopied) {
  const FixtureRegistry bad_deadline(BadDeadline().c_str());
  for (const bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "killed" : "two signals");
    testing_support::TempDir folder;
    const std::string target = folder.File("register.xlsx");
    WriteLarge(target, 128);
    const std::string before = Digest(target);
    {
      Background run({Docreg(), "export", "--db", Generated(60000), "--output", target});
      // The copy's first name appears as the copy starts (an older docreg gave it the name that
      // later runs trust at once).
      ASSERT_TRUE(WaitForName(folder.path(), {".copy-", ".docreg-previous"})) << run.Err();
      if (kill) {
        run.Signal(SIGKILL);
        EXPECT_EQ(run.Wait().status, -SIGKILL);
      } else {
        run.Signal(SIGINT);
        ASSERT_TRUE(WaitForText(run, "stopping the export"));
        run.Signal(SIGINT);
        const Finished end = run.Wait();
        EXPECT_EQ(end.status, -SIGINT) << end.err;
        EXPECT_THAT(end.err, HasSubstr("docreg: quit at once"));
        EXPECT_EQ(folder.List(), Names{"register.xlsx"});
      }
    }
    EXPECT_EQ(Digest(target), before);
    const Finished next =
        RunProcess({Docreg(), "export", "--db", bad_deadline.path(), "--output", target});
    EXPECT_EQ(next.status, 1) << next.err;
    EXPECT_EQ(Digest(target), before) << next.err;
    EXPECT_EQ(folder.List(), (Names{"register.recovered.xlsx", "register.xlsx"}));
  }
}

// Two names that agree in their first 200 bytes (100 Cyrillic letters) are two files all the
// same: what a killed export of one left is never taken for the other's.
TEST_F(PreviousFile, NamesThatBeginAlikeKeepTheirOwnPreviousFiles) {
  const FixtureRegistry bad_deadline(BadDeadline().c_str());
  std::string stem;
  for (int i = 0; i < 100; ++i) stem += "я";
  const std::string a = dir.File(stem + "-а.xlsx"), b = dir.File(stem + "-б.xlsx");
  Write(a, "the register A\n");
  Write(b, "the register B\n");
  {
    Background run({Docreg(), "export", "--db", Generated(60000), "--output", a});
    ASSERT_TRUE(WaitForFirstSave(a, Inode(a)));
    run.Signal(SIGKILL);
    ASSERT_EQ(run.Wait().status, -SIGKILL);
  }
  const Finished to_b =
      RunProcess({Docreg(), "export", "--db", bad_deadline.path(), "--output", b});
  EXPECT_EQ(to_b.status, 1) << to_b.err;
  EXPECT_EQ(Bytes(b), "the register B\n") << to_b.err;
  EXPECT_THAT(to_b.err, Not(HasSubstr("an earlier export")));
  const Finished to_a =
      RunProcess({Docreg(), "export", "--db", bad_deadline.path(), "--output", a});
  EXPECT_EQ(to_a.status, 1) << to_a.err;
  EXPECT_EQ(Bytes(a), "the register A\n") << to_a.err;
  EXPECT_THAT(to_a.err, HasSubstr("docreg: an earlier export of " + a +
                                  " was ended before it was complete; " + a +
                                  " holds again what it held before that export\n"));
}

// An export that fails before it reaches the file (its registry does not exist) puts back what a
// killed export of that file left all the same, and says so.
TEST_F(PreviousFile, AnExportThatFailsEarlyStillUndoesWhatAKilledOneLeft) {
  for (const bool existed : {true, false}) {
    SCOPED_TRACE(existed ? "over a file" : "no file before");
    testing_support::TempDir folder;
    const std::string target = folder.File("register.xlsx");
    if (existed) Write(target, kPrevious);
    {
      Background run({Docreg(), "export", "--db", Generated(60000), "--output", target});
      ASSERT_TRUE(WaitForFirstSave(target, Inode(target)));
      run.Signal(SIGKILL);
      ASSERT_EQ(run.Wait().status, -SIGKILL);
    }
    const Finished run =
        RunProcess({Docreg(), "export", "--db", folder.File("missing.db"), "--output", target});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr("docreg: an earlier export of " + target +
                                   " was ended before it was complete; "));
    EXPECT_THAT(run.err, HasSubstr("docreg: cannot open the registry"));
    EXPECT_EQ(Bytes(target), existed ? kPrevious : "<absent>");
    EXPECT_EQ(folder.List(), existed ? Names{"register.xlsx"} : Names{});
  }
}

// What docreg writes beside a file is no more open to others than that file: the recovery file
// of a register of mode 600 is 600 too, and beside a new register it is 600.
TEST_F(PreviousFile, TheRecoveryFileIsNoMoreOpenThanTheFile) {
  const FixtureRegistry bad_deadline(BadDeadline().c_str());
  for (const int mode : {0600, 0640, -1}) {
    SCOPED_TRACE(mode);
    testing_support::TempDir folder;
    const std::string target = folder.File("register.xls");
    if (mode >= 0) {
      Write(target, kPrevious);
      fs::permissions(target, fs::perms(mode));
    }
    const Finished run =
        RunProcess({Docreg(), "export", "--db", bad_deadline.path(), "--output", target});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(Mode(folder.File("register.recovered.xls")), mode >= 0 ? mode : 0600) << run.err;
    EXPECT_EQ(Mode(target), mode);
  }
}

// After a full disk the rows go to the temporary folder, which all users share: there they go
// under a name that docreg made itself, however many names another user took before, and no
// user but the owner may read them.
TEST_F(PreviousFile, InASharedTemporaryFolderTheRowsGoUnderANameOfTheirOwn) {
  std::string why;
  const std::optional<LocalUser> other = SecondUser(why);
  if (!other) GTEST_SKIP() << why;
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
  const std::string shared = dir.File("tmp");
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms(01777));
  // The other user's: a link to nowhere at the first name, a link to a file of docreg's user at
  // the second.
  const std::string planted = shared + "/register.recovered.xlsx";
  const std::string victim = dir.File("victim");
  Write(victim, "a file of docreg's user\n");
  ASSERT_EQ(::symlink("/nonexistent/file", planted.c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), (shared + "/register.recovered-2.xlsx").c_str()), 0);
  for (const char* name : {"register.recovered.xlsx", "register.recovered-2.xlsx"})
    ASSERT_EQ(::lchown((shared + "/" + name).c_str(), other->uid, other->gid), 0);
  const Finished run =
      RunProcess({Docreg(), "export", "--db", Generated(20000), "--output", target}, "",
                 {{"XDG_STATE_HOME", "/proc/none"}, {"TMPDIR", shared}});
  EXPECT_EQ(run.status, 1);
  const std::string recovered = shared + "/register.recovered-3.xlsx";
  EXPECT_THAT(run.err, HasSubstr("docreg: the workbook was left unsaved; what it holds is in " +
                                 recovered + "\n"));
  EXPECT_EQ(DocumentRows(recovered), 20000);
  EXPECT_EQ(Mode(recovered), 0600);
  EXPECT_EQ(Bytes(victim), "a file of docreg's user\n");
  EXPECT_EQ(fs::read_symlink(planted), "/nonexistent/file");
  EXPECT_EQ(Bytes(target), kPrevious);
}

// The handlers of the signals are in place from the start of the run to its end: a signal while
// docreg waits for a registry that another program holds ends the run with the signal's status,
// and nothing is written.
TEST_F(PreviousFile, ASignalBeforeTheExportEndsItWithTheSignalsStatus) {
  const FixtureRegistry registry(BadDeadline().c_str());
  host::SqliteConnection writer = host::SqliteConnection::OpenForWriting(registry.path());
  writer.Execute("PRAGMA journal_mode=DELETE; BEGIN EXCLUSIVE; DELETE FROM resols");
  const std::string target = dir.File("register.xls");
  Background run(
      {Docreg(), "export", "--db", registry.path(), "--busy-timeout", "2", "--output", target});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  run.Signal(SIGTERM);
  const Finished end = run.Wait();
  EXPECT_EQ(end.status, 143) << end.err;
  EXPECT_EQ(Bytes(target), "<absent>");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace host_testing

namespace host_testing {
namespace {

// A signal the moment an .xlsx export has said it saved, while docreg lets its workbook and
// libraries go, is still docreg's to handle: the run ends with the signal's status or, when the
// signal came too late to be seen, with the export's own; never by the signal's default action.
TEST_F(PreviousFile, ASignalAtTheVeryEndIsStillHandled) {
  const std::string target = dir.File("register.xlsx");
  std::map<int, int> ends;
  for (int run = 0; run < 30; ++run) {
    Background export_run({Docreg(), "export", "--db", Generated(20000), "--output", target});
    ASSERT_TRUE(WaitForText(export_run, "docreg: saved " + target));
    export_run.Signal(SIGTERM);
    ++ends[export_run.Wait().status];
  }
  for (const auto& [status, times] : ends)
    EXPECT_TRUE(status == 0 || status == 143) << times << " runs ended with " << status;
}

}  // namespace
}  // namespace host_testing

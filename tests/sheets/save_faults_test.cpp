// What an export does to its file under every fault, through a fake beneath the file modules
// (tests/support/faulty_file_env.h). An export runs as docreg's host and the engine run it: the
// target checked, what killed runs left undone, the previous file kept, the first save (the empty
// workbook) and the last one (the rows), then the kept file discarded; or, when a save fails, the
// rows saved to a recovery file and the previous file put back. Each case runs one export in a
// child process whose call number n fails: with ENOSPC, EIO, EACCES or EINTR, with writes that
// fail as on a full disk, or by the end of the process there, killed or ended at once as by a
// second Ctrl-C. Then the next export of the file undoes what the first left, as it does before
// anything else. Whatever the case, the file holds what it held before or the whole new
// workbook, the rows are in a recovery file or said to be lost, nothing else is left beside it,
// and nothing docreg made is more open than the file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/export_target.h"
#include "platform/kept_file.h"
#include "platform/recovery_file.h"
#include "sheets/save.h"
#include "tests/sheets/writer_support.h"
#include "tests/support/faulty_file_env.h"

namespace sheets {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::SheetBuilder;
using testing::TempDir;
using testing_support::Call;
using testing_support::CaseEnd;
using testing_support::Fault;
using testing_support::FaultyFileEnv;

constexpr const char* kPrevious = "the register of last week\n";
constexpr mode_t kTargetMode = 0640;

// What an .xlsx package holds: each part's name, checksum and size from its central directory,
// but for docProps/core.xml, which holds the time of the save. Empty when it is no whole package.
std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> Parts(const std::string& zip) {
  std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> parts;
  const auto u16 = [&zip](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(zip[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(zip[at + 1])) << 8;
  };
  const auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  if (zip.size() < 22 || zip.compare(zip.size() - 22, 4, "PK\x05\x06") != 0) return parts;
  std::size_t at = u32(zip.size() - 22 + 16);
  for (std::uint32_t n = u16(zip.size() - 22 + 10); n > 0 && at + 46 <= zip.size(); --n) {
    if (zip.compare(at, 4, "PK\x01\x02") != 0) return {};
    const std::uint32_t name_length = u16(at + 28);
    const std::string name = zip.substr(at + 46, name_length);
    if (name != "docProps/core.xml") parts[name] = {u32(at + 16), u32(at + 24)};
    at += 46 + name_length + u16(at + 30) + u16(at + 32);
  }
  return parts;
}

Book RowsBook() {
  Book book;
  SheetBuilder sheet(book, "Регистър");
  for (std::uint32_t r = 0; r < 20; ++r) sheet.Text(r, 0, u"ред " + std::u16string(1, u'а' + r));
  return book;
}

Book EmptyBook() {
  Book book;
  SheetBuilder(book, "Регистър");
  return book;
}

// A folder for one case, in memory where the system has such a folder: a case syncs its files
// a dozen times, which a disk makes slow.
class CaseDir {
 public:
  CaseDir() {
    std::error_code ec;
    std::string pattern = (fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0
                               ? std::string("/dev/shm")
                               : fs::temp_directory_path().string()) +
                          "/docreg-faults-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~CaseDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  CaseDir(const CaseDir&) = delete;
  CaseDir& operator=(const CaseDir&) = delete;
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The folders of one case: the target's, the user's state folder and a folder all users share.
struct Folders {
  CaseDir dir;
  std::string target_folder = dir.File("registers");
  std::string target = target_folder + "/register.xls";
  std::string state = dir.File("state/docreg");
  std::string shared = dir.File("shared");
  std::vector<platform::FallbackFolder> fallbacks{{state, true}, {shared, false}};
  explicit Folders(bool existing) {
    fs::create_directory(target_folder);
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms(01777));
    if (existing) {
      testing::WriteFile(target, kPrevious);
      ::chmod(target.c_str(), kTargetMode);
    }
  }
};

void Say(int report, const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t n = ::write(report, text.data() + at, text.size() - at);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

// One export of `rows` to `f.target`, in the child; its first line of report is how it ended:
// "refused", "saved", "saved, kept left", "recovered PATH" or "lost" (", not put back" when the
// previous file could not go back). Then a line for each file made: "made MODE PATH".
int Export(const Folders& f, const Book& rows, FaultyFileEnv& env, int report) {
  using namespace platform;
  std::string said;
  const auto end = [&](const std::string& how) {
    said = how + "\n";
    for (const auto& [path, mode] : env.created())
      said += "made " + std::to_string(mode) + " " + path + "\n";
    Say(report, said);
    return 0;
  };
  ExportTarget target;
  std::optional<KeptFile> kept;
  try {
    target = InspectTarget(f.target);
    CheckNamesBeside(target);
    CheckFolderTakesFiles(target);
    RepairLeftovers(target);
    kept.emplace(InspectTarget(f.target));
  } catch (const Exception&) {
    return end("refused");
  }
  bool named = true, complete = false;
  try {
    SaveBook(EmptyBook(), f.target);
  } catch (const Exception&) {
    named = false;  // the run goes on without a file, and its last save fails
  }
  if (named) try {
      SaveBook(rows, f.target);
      complete = true;
    } catch (const Exception&) {
    }
  if (complete) return end(kept->Discard() ? "saved, kept left" : "saved");
  const RecoveryResult recovery =
      SaveRecovery(target.folder, target.name, {".xls", ".xlsx"}, kept->Permissions(), f.fallbacks,
                   [&rows](const std::string& file) { SaveBook(rows, file); });
  const bool back = !kept->Restore();
  return end((recovery.saved ? "recovered " + *recovery.saved : std::string("lost")) +
             (back ? "" : ", not put back"));
}

struct Scenario {
  const char* name;
  bool existing;  // the target exists before the export
};

// Fails the second put in place onto the target: the first save went through, the last one
// cannot, and the rows must go to a recovery file.
std::optional<Fault> LastSaveFails(const Call& call, const Folders& f, int& puts) {
  if (call.op == "PutInPlace" && call.path == f.target && ++puts == 2)
    return Fault{Fault::Kind::kError, EIO};
  return std::nullopt;
}

const Scenario kScenarios[] = {
    {"over a file", true},
    {"a new file", false},
    {"over a file, the last save failing", true},
    {"over a file, the last save failing, its folder full", true},
    {"over a file, the last save failing, its folder full, the state folder none", true},
};

// The faults that stand in every case of scenario `index` (a save that fails, a full disk),
// besides `more`, the one injected.
FaultyFileEnv::Rule Standing(std::size_t index, const Folders& f, const FaultyFileEnv::Rule& more) {
  auto puts = std::make_shared<int>(0);
  return [index, &f, more, puts](const Call& call) -> std::optional<Fault> {
    if (index >= 2)
      if (auto fault = LastSaveFails(call, f, *puts)) return fault;
    if (index >= 3 && call.op == "CreateNew" && call.path.starts_with(f.target_folder + "/") &&
        call.path.find(".rows-") != std::string::npos)
      return Fault{Fault::Kind::kError, ENOSPC};
    if (index >= 4 && call.op == "MakeFolder" && call.path == f.state)
      return Fault{Fault::Kind::kError, EACCES};
    return more ? more(call) : std::nullopt;
  };
}

struct Injected {
  const char* name;
  Fault fault;
};

const Injected kFaults[] = {
    {"ENOSPC", {Fault::Kind::kError, ENOSPC}},      {"EIO", {Fault::Kind::kError, EIO}},
    {"EACCES", {Fault::Kind::kError, EACCES}},      {"EINTR", {Fault::Kind::kError, EINTR}},
    {"full writes", {Fault::Kind::kFullFile, 0}},   {"a kill", {Fault::Kind::kCrash, 0}},
    {"a second Ctrl-C", {Fault::Kind::kSignal, 0}},
};

// The names in `folder`, hidden ones too; none when it does not exist.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

int ModeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

class SaveFaults : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SaveFaults, TheFileIsAsItWasOrTheNewWorkbookAndTheRowsAreKept) {
  const std::size_t index = GetParam();
  const Scenario& scenario = kScenarios[index];
  const Book rows = RowsBook();
  // The whole new workbook, as a save without faults writes it: the bytes of the .xls, the parts
  // of the .xlsx (a fallback folder gets that format).
  std::string complete;
  std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> complete_parts;
  {
    TempDir scratch;
    SaveBook(rows, scratch.File("rows.xls"));
    complete = ReadFile(scratch.File("rows.xls"));
    SaveBook(rows, scratch.File("rows.xlsx"));
    complete_parts = Parts(ReadFile(scratch.File("rows.xlsx")));
  }
  // What a file holds, in a word: "the previous file", "the new workbook", "<absent>", or its
  // size and first bytes.
  const auto what = [&](const std::string& path) -> std::string {
    if (!fs::exists(path)) return "<absent>";
    const std::string bytes = ReadFile(path);
    if (bytes == kPrevious) return "the previous file";
    if (bytes == complete || (path.ends_with(".xlsx") && Parts(bytes) == complete_parts))
      return "the new workbook";
    return std::to_string(bytes.size()) + " bytes: " + bytes.substr(0, 4);
  };
  const auto target_bytes = [&what](const Folders& f) { return what(f.target); };
  const std::string before = scenario.existing ? "the previous file" : "<absent>";
  const mode_t limit = scenario.existing ? kTargetMode : 0600;

  // The export without an injected fault: its calls, and the last save's put in place.
  std::vector<Call> calls;
  {
    Folders f(scenario.existing);
    FaultyFileEnv env(Standing(index, f, {}));
    const CaseEnd end = RunCase(env, [&](int report) {
      const int status = Export(f, rows, env, report);
      std::string list;
      for (const Call& call : env.calls()) list += "call " + call.op + " " + call.path + "\n";
      Say(report, list);
      return status;
    });
    ASSERT_EQ(end.status, 0) << end.report;
    std::istringstream lines(end.report);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("call ", 0) == 0) {
        const std::size_t space = line.find(' ', 5);
        calls.push_back({static_cast<int>(calls.size()) + 1, line.substr(5, space - 5),
                         line.substr(space + 1)});
      }
    const std::string how = end.report.substr(0, end.report.find('\n'));
    EXPECT_EQ(how.substr(0, index < 2 ? 5 : 9), index < 2 ? "saved" : "recovered") << how;
  }
  ASSERT_FALSE(calls.empty());
  int last_put = 0;
  for (const Call& call : calls)
    if (call.op == "PutInPlace" && call.path.ends_with("/register.xls")) last_put = call.number;

  for (const Call& at : calls) {
    for (const Injected& injected : kFaults) {
      if (injected.fault.kind == Fault::Kind::kFullFile && at.op != "CreateNew") continue;
      SCOPED_TRACE(std::string(scenario.name) + ": call " + std::to_string(at.number) + " (" +
                   at.op + " " + at.path + "), " + injected.name);
      Folders f(scenario.existing);
      FaultyFileEnv env(Standing(index, f, [&](const Call& call) -> std::optional<Fault> {
        if (call.number == at.number) return injected.fault;
        return std::nullopt;
      }));
      const CaseEnd end = RunCase(env, [&](int report) { return Export(f, rows, env, report); });
      const std::string how = end.report.substr(0, end.report.find('\n'));
      const std::optional<platform::UndoneAtOnce> undone = testing_support::Undone(end.status);
      const bool ended = end.status == testing_support::kCrashed || undone;
      if (!ended) {
        ASSERT_EQ(end.status, 0) << end.report;
      }

      // What the export left, before any other run.
      std::string recovered;
      if (how.rfind("recovered ", 0) == 0)
        recovered = how.substr(10, how.find(", not put back") - 10);
      if (how == "saved" || how == "saved, kept left") {
        EXPECT_EQ(target_bytes(f), "the new workbook");
      } else if (undone) {
        // The end at once put the previous file back, unless the export was over; and it says
        // which.
        using platform::UndoneAtOnce;
        const std::string now = target_bytes(f);
        if (at.number <= last_put || now != "the new workbook") {
          EXPECT_EQ(now, before);
        }
        EXPECT_EQ(*undone, now == "the new workbook" && now != before ? UndoneAtOnce::kNewWorkbook
                                                                      : UndoneAtOnce::kAsBefore)
            << now;
      } else if (!ended && how.find("not put back") == std::string::npos) {
        EXPECT_EQ(target_bytes(f), before) << how;
      }
      if (!recovered.empty()) {
        EXPECT_EQ(what(recovered), "the new workbook") << how;
        const bool beside = recovered.starts_with(f.target_folder + "/");
        EXPECT_EQ(ModeOf(recovered), beside ? static_cast<int>(limit) : 0600) << recovered;
      }
      if (!ended) {
        EXPECT_TRUE(how == "refused" || how.starts_with("saved") || how.starts_with("recovered") ||
                    how.starts_with("lost"))
            << how;
        // Nothing docreg made was more open than the file it stands for.
        std::istringstream lines(end.report);
        for (std::string line; std::getline(lines, line);)
          if (line.rfind("made ", 0) == 0) {
            EXPECT_EQ(std::stoi(line.substr(5)) & ~static_cast<int>(limit), 0) << line;
          }
      }

      // The next export of the file, before anything else, undoes what was left.
      try {
        platform::RepairLeftovers(platform::InspectTarget(f.target));
      } catch (const std::exception& e) {
        ADD_FAILURE() << "the next export cannot start: " << e.what();
      }
      const std::string after = target_bytes(f);
      // Only an export whose last save went through may leave the new workbook; one that could
      // not remove its copy of the previous file said that the next export puts that back.
      if (how == "saved") {
        EXPECT_EQ(after, "the new workbook");
      } else if (ended && at.number > last_put) {
        EXPECT_TRUE(after == before || after == "the new workbook") << after;
      } else {
        EXPECT_EQ(after, before) << how;
      }
      // Beside the file: the file and the recovery files, each of them whole.
      for (const std::string& name : Names(f.target_folder)) {
        if (name == "register.xls") continue;
        EXPECT_TRUE(name.rfind("register.recovered", 0) == 0) << name;
        EXPECT_EQ(what(f.target_folder + "/" + name), "the new workbook") << name;
      }
      // In the fallback folders, recovery files or docreg's own temporary files, private.
      for (const std::string& folder : {f.state, f.shared})
        for (const std::string& name : Names(folder)) {
          std::string path = folder;
          path += "/";
          path += name;
          if (name.rfind("register.recovered", 0) == 0) {
            EXPECT_EQ(what(path), "the new workbook") << path;
          } else {
            EXPECT_TRUE(name.starts_with(".") && name.find(".register.xls.") != std::string::npos &&
                        ModeOf(path) == 0600)
                << path;
          }
        }
      if (::testing::Test::HasFailure()) return;  // one case's failures are enough to read
    }
  }
}

std::string ScenarioName(const ::testing::TestParamInfo<std::size_t>& param) {
  static const char* const kNames[] = {"OverAFile", "ANewFile", "LastSaveFailing", "FolderFull",
                                       "StateFolderNone"};
  return kNames[param.param];
}

INSTANTIATE_TEST_SUITE_P(Exports, SaveFaults, ::testing::Range<std::size_t>(0, 5), ScenarioName);

}  // namespace
}  // namespace sheets

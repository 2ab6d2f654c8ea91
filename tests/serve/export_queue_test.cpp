// The export queue over a stand-in for docreg export: a shell script that speaks the progress
// pipe, writes its workbook, and obeys the close as docreg does, as its title tells it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "host/registry/errors.h"
#include "host/serve/exports.h"
#include "tests/support/temp_dir.h"

namespace host::serve {
namespace {

using namespace std::chrono_literals;

// --title=slow takes about ten seconds unless it is closed; fast ends at once; fail says why and
// exits 1; crash dies of a signal; db writes what it read on descriptor 4 into the workbook.
constexpr const char* kStandIn = R"(#!/bin/sh
for a; do
  case $a in
    --output=*) out=${a#--output=} ;;
    --title=*) title=${a#--title=} ;;
  esac
done
trap 'echo partial > "$out"; echo "docreg: the export stopped at your request; the partial workbook is $out" >&2; exit 130' INT
case $title in
  crash) kill -SEGV $$ ;;
  fail) echo "docreg: cannot read the registry" >&2; exit 1 ;;
  db) cat <&4 > "$out"; exit 0 ;;
  args) echo "$@" > "$out"; exit 0 ;;
  fds) ls /proc/$$/fd > "$out"; exit 0 ;;
esac
n=3; [ "$title" = slow ] && n=200
i=0
while [ $i -lt $n ]; do echo "done=$i total=$n" >&3; i=$((i+1)); sleep 0.05; done
echo "done=$n total=$n" >&3
echo saving=1 >&3
echo book > "$out"
echo saved=1 >&3
)";

class ExportQueueTest : public ::testing::Test {
 protected:
  ExportQueueTest() {
    const std::string program = dir_.File("docreg");
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before it is made executable and run.
    std::ofstream(program) << kStandIn;
    ::chmod(program.c_str(), 0755);
    options_.program = program;
    options_.folder = dir_.path() / "private";
    options_.environment = {"PATH=/usr/bin:/bin"};
  }

  static ExportJob Job(const std::string& owner, const std::string& title,
                       const std::string& db = "") {
    ExportJob job;
    job.owner = owner;
    job.title = title;
    job.arguments = {"--title=" + title};
    job.db = db;
    job.locale = "C.UTF-8";
    return job;
  }

  // Waits until `id` is in `state`, at most `timeout`.
  static bool WaitFor(ExportQueue& queue, const std::string& owner, const std::string& id,
                      ExportState state, std::chrono::milliseconds timeout = 20s) {
    // The state is sampled every 20 ms, so one that comes and goes between two looks is missed.
    // Wait for a final state, or for kRunning with a title that runs long enough, such as slow.
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      const auto s = queue.Status(owner, id);
      if (s && s->state == state) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Takes over the descriptor and closes it, so an opened workbook can be read once. A failed read
  // gives an empty string, which then fails the caller's comparison.
  static std::string Contents(const OpenedWorkbook& w) {
    std::string text(static_cast<std::size_t>(w.size), '\0');
    const ssize_t n = ::pread(w.fd, text.data(), text.size(), 0);
    ::close(w.fd);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text;
  }

  testing_support::TempDir dir_;
  ExportQueueOptions options_;
};

TEST_F(ExportQueueTest, SavesTheWorkbookForItsOwnerAlone) {
  ExportQueue queue(options_);
  struct stat st {};
  // Nothing but the queue's constructor has made this folder, so its mode is the queue's choice.
  ASSERT_EQ(::stat(options_.folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string id = queue.Submit(Job("anna", "fast"));
  ASSERT_TRUE(WaitFor(queue, "anna", id, ExportState::kSaved));
  const ExportStatus s = *queue.Status("anna", id);
  EXPECT_EQ(s.done, 3);
  EXPECT_EQ(s.total, 3);
  EXPECT_TRUE(s.workbook);
  EXPECT_TRUE(s.download_name.starts_with("Регистър ")) << s.download_name;
  const auto opened = queue.OpenWorkbook("anna", id);
  ASSERT_TRUE(opened);
  EXPECT_EQ(Contents(*opened), "book\n");
  // To another clerk the export looks just like one that does not exist, in each of the calls.
  EXPECT_FALSE(queue.Status("boris", id));
  EXPECT_FALSE(queue.OpenWorkbook("boris", id));
  EXPECT_EQ(queue.Close("boris", id), ExportQueue::Closed::kNotFound);
  EXPECT_EQ(queue.List("anna").size(), 1u);
  EXPECT_TRUE(queue.List("boris").empty());
  // Closing a finished export removes it together with its entry; closing a running one answers
  // kClosing and keeps the entry.
  EXPECT_EQ(queue.Close("anna", id), ExportQueue::Closed::kRemoved);
  EXPECT_FALSE(queue.Status("anna", id));
}

TEST_F(ExportQueueTest, TakesOnlyAPrivateFolderAndClearsOnlyItsOwnLeftovers) {
  // The folder exists before the queue does. With 0750 the group can read it, and the constructor
  // refuses it instead of tightening the mode.
  std::filesystem::create_directory(options_.folder);
  ::chmod(options_.folder.c_str(), 0750);
  EXPECT_THROW(ExportQueue{options_}, HostError);
  ::chmod(options_.folder.c_str(), 0700);
  // The queue takes a folder with such a name, 32 hexadecimal digits, for a leftover of its own.
  // The text file beside it does not match and stays.
  const auto leftover = options_.folder / "0123456789abcdef0123456789abcdef";
  std::filesystem::create_directory(leftover);
  std::ofstream(options_.folder / "notes.txt") << "the administrator's\n";
  { ExportQueue queue(options_); }
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_TRUE(std::filesystem::exists(options_.folder / "notes.txt"));
}

TEST_F(ExportQueueTest, RunsAtMostSoManyAndTwoOfAClerk) {
  // Slow jobs last about 200 * 0.05 = 10 seconds, long enough for the checks below to see them
  // side by side.
  options_.at_once = 3;
  ExportQueue queue(options_);
  const std::string a1 = queue.Submit(Job("anna", "slow")), a2 = queue.Submit(Job("anna", "slow")),
                    a3 = queue.Submit(Job("anna", "slow")), b1 = queue.Submit(Job("boris", "slow")),
                    c1 = queue.Submit(Job("carla", "slow"));
  // Boris came fourth, yet he runs before Anna's third, who is held back by the limit of two. His
  // start fills the third place, after which the states below hold still.
  ASSERT_TRUE(WaitFor(queue, "boris", b1, ExportState::kRunning));
  EXPECT_EQ(queue.Status("anna", a1)->state, ExportState::kRunning);
  EXPECT_EQ(queue.Status("anna", a2)->state, ExportState::kRunning);
  // Anna's third waits for one of hers; Carla waits for a place.
  EXPECT_EQ(queue.Status("anna", a3)->state, ExportState::kQueued);
  EXPECT_EQ(queue.Status("anna", a3)->place, 1);
  EXPECT_EQ(queue.Status("carla", c1)->place, 2);
  EXPECT_EQ(queue.Running(), 3);
  // Closing Anna's first starts her third.
  EXPECT_EQ(queue.Close("anna", a1), ExportQueue::Closed::kClosing);
  ASSERT_TRUE(WaitFor(queue, "anna", a1, ExportState::kStopped));
  ASSERT_TRUE(WaitFor(queue, "anna", a3, ExportState::kRunning));
  // Anna's second and third and Boris's job now fill the three places, so Carla moves from place 2
  // to 1.
  EXPECT_EQ(queue.Status("carla", c1)->place, 1);
}

TEST_F(ExportQueueTest, AnExportClosedAsItStartsEndsStoppedWithoutAWorkbook) {
  // The stand-in's close comes before its handler: SIGINT ends it as it ends any program.
  std::ofstream(options_.program) << "#!/bin/sh\nkill -INT $$\nsleep 5\n";
  ExportQueue queue(options_);
  const std::string id = queue.Submit(Job("anna", "any"));
  // Nobody asked for a close, so death by SIGINT counts as a failure. Below, the same kind of end
  // after Close counts as stopped.
  ASSERT_TRUE(WaitFor(queue, "anna", id, ExportState::kFailed));
  EXPECT_NE(queue.Status("anna", id)->message.find("signal"), std::string::npos);
  // Rewriting truncates the file and keeps its execute permission. It happens after the first
  // export has ended, so no shell is still reading the script.
  std::ofstream(options_.program) << "#!/bin/sh\nsleep 5\n";
  const std::string closed = queue.Submit(Job("anna", "any"));
  ASSERT_TRUE(WaitFor(queue, "anna", closed, ExportState::kRunning));
  EXPECT_EQ(queue.Close("anna", closed), ExportQueue::Closed::kClosing);
  ASSERT_TRUE(WaitFor(queue, "anna", closed, ExportState::kStopped));
  EXPECT_FALSE(queue.Status("anna", closed)->workbook);
}

TEST_F(ExportQueueTest, ClosingKeepsThePartialWorkbook) {
  ExportQueue queue(options_);
  const std::string id = queue.Submit(Job("anna", "slow"));
  ASSERT_TRUE(WaitFor(queue, "anna", id, ExportState::kRunning));
  while (queue.Status("anna", id)->done == 0) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(queue.Close("anna", id), ExportQueue::Closed::kClosing);
  ASSERT_TRUE(WaitFor(queue, "anna", id, ExportState::kStopped));
  const ExportStatus s = *queue.Status("anna", id);
  EXPECT_TRUE(s.workbook);
  // The message names the download, never the private folder.
  EXPECT_EQ(s.message.find(options_.folder.string()), std::string::npos) << s.message;
  EXPECT_NE(s.message.find(s.download_name), std::string::npos) << s.message;
  EXPECT_EQ(s.message.find("docreg: "), std::string::npos) << s.message;
  EXPECT_EQ(Contents(*queue.OpenWorkbook("anna", id)), "partial\n");
}

TEST_F(ExportQueueTest, TellsFailuresAndCrashes) {
  ExportQueue queue(options_);
  const std::string failed = queue.Submit(Job("anna", "fail")),
                    crashed = queue.Submit(Job("anna", "crash"));
  ASSERT_TRUE(WaitFor(queue, "anna", failed, ExportState::kFailed));
  ASSERT_TRUE(WaitFor(queue, "anna", crashed, ExportState::kFailed));
  // The message is the program's error line without its "docreg: " prefix.
  EXPECT_EQ(queue.Status("anna", failed)->message, "cannot read the registry");
  // A crash leaves no error line of the program's own, so the queue words the message from the way
  // the process ended.
  EXPECT_NE(queue.Status("anna", crashed)->message.find("signal"), std::string::npos);
  EXPECT_FALSE(queue.OpenWorkbook("anna", failed));
}

TEST_F(ExportQueueTest, HandsTheRegistryOverItsOwnPipe) {
  ExportQueue queue(options_);
  // Spaces, quotes and Cyrillic letters show that the text arrives byte for byte, with no shell or
  // parser in between.
  const std::string secret = "host=db user=anna password='пролет'";
  const std::string db = queue.Submit(Job("anna", "db", secret));
  const std::string args = queue.Submit(Job("anna", "args", secret));
  ASSERT_TRUE(WaitFor(queue, "anna", db, ExportState::kSaved));
  ASSERT_TRUE(WaitFor(queue, "anna", args, ExportState::kSaved));
  EXPECT_EQ(Contents(*queue.OpenWorkbook("anna", db)), secret);
  const std::string line = Contents(*queue.OpenWorkbook("anna", args));
  // Command lines can be read in the system's process list, so the program is told the
  // descriptor's number and not the connection text.
  EXPECT_NE(line.find("--db-fd=4"), std::string::npos) << line;
  EXPECT_EQ(line.find("password"), std::string::npos) << line;
}

TEST_F(ExportQueueTest, LeavesTheExportNoOtherDescriptor) {
  // A descriptor without close-on-exec, as a service's parent may leave one open to it.
  const int stray = ::fcntl(::open("/dev/null", O_RDONLY | O_CLOEXEC), F_DUPFD, 20);
  ASSERT_GE(stray, 20);
  ExportQueue queue(options_);
  const std::string id = queue.Submit(Job("anna", "fds"));
  ASSERT_TRUE(WaitFor(queue, "anna", id, ExportState::kSaved));
  ::close(stray);
  std::istringstream listed(Contents(*queue.OpenWorkbook("anna", id)));
  std::set<int> open;
  for (int fd; listed >> fd;) open.insert(fd);
  // The shell's: 0-3 and its script's own.
  EXPECT_FALSE(open.count(stray));
  // Descriptor 3, the progress pipe, must be there. It also shows that the list was really read,
  // as an empty one would pass the check before it.
  EXPECT_TRUE(open.count(3));
}

TEST_F(ExportQueueTest, RemovesWorkbooksAfterTheirTime) {
  // One second is still long enough for WaitFor, looking every 20 ms, to catch kSaved before the
  // export is removed.
  options_.keep = 1s;
  ExportQueue queue(options_);
  const std::string id = queue.Submit(Job("anna", "fast"));
  ASSERT_TRUE(WaitFor(queue, "anna", id, ExportState::kSaved));
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (queue.Status("anna", id) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(queue.Status("anna", id));
  // The files have to go as well as the entry: an empty folder means that the job left nothing on
  // disk.
  EXPECT_TRUE(std::filesystem::is_empty(options_.folder));
}

TEST_F(ExportQueueTest, BoundsWhatAClerkMayAskAndStopsTakingWork) {
  options_.at_once = 1;
  // Running and waiting exports count together: one running and two waiting make three, so the
  // fourth is refused.
  options_.kept_per_clerk = 3;
  ExportQueue queue(options_);
  const std::string running = queue.Submit(Job("anna", "slow"));
  const std::string waiting = queue.Submit(Job("anna", "slow"));
  queue.Submit(Job("anna", "slow"));
  EXPECT_THROW(queue.Submit(Job("anna", "slow")), TooManyExports);
  ASSERT_TRUE(WaitFor(queue, "anna", running, ExportState::kRunning));
  queue.StopTaking();
  EXPECT_THROW(queue.Submit(Job("boris", "fast")), NotTaking);
  // StopTaking ends the waiting exports before it returns, as there is no wait here, and leaves
  // the running one to go on until StopRunning.
  EXPECT_EQ(queue.Status("anna", waiting)->state, ExportState::kStopped);
  EXPECT_EQ(queue.Status("anna", running)->state, ExportState::kRunning);
  queue.StopRunning();
  // StopRunning asks for the end and does not wait for it; the state is final once WaitIdle
  // returns true.
  EXPECT_TRUE(queue.WaitIdle(20s));
  EXPECT_EQ(queue.Status("anna", running)->state, ExportState::kStopped);
}

}  // namespace
}  // namespace host::serve

#include "calc/private_office.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <osl/file.hxx>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "calc/pipe.h"
#include "calc/values.h"
#include "platform/exceptions.h"
#include "platform/locale_text.h"
#include "platform/scope_exit.h"

extern char** environ;

namespace calc {
namespace {

using namespace std::chrono_literals;

// The office's own program, without the launcher script in front, so that the keeper waits for
// and ends the office itself.
constexpr const char* kOfficeProgram = DOCREG_LO_PROGRAM "/soffice.bin";
// soffice.bin's status when it must be started again, as after making a new profile.
constexpr int kRestartStatus = 81;
constexpr int kMaxRestarts = 3;
// How long docreg waits for the keeper to have ended the office and removed its folders.
constexpr auto kEndTimeout = 10s;

[[noreturn]] void Fail(const std::string& why) {
  throw platform::EOleSysError(platform::Utf8ToAnsi("Cannot start LibreOffice: " + why));
}

std::string RandomName() {
  unsigned char bytes[8];
  if (::getrandom(bytes, sizeof bytes, 0) != sizeof bytes)
    Fail("no random name for its pipe: " + platform::SystemErrorText(errno));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  for (const unsigned char b : bytes) name += {kHex[b >> 4], kHex[b & 0xF]};
  return name;
}

// Everything the keeper needs, made before the fork: after it, the keeper may call only what is
// safe in a child of a process with threads.
struct Plan {
  std::vector<std::string> office_args, office_env, remove_args;
  std::vector<char*> office_argv, office_envp, remove_argv;

  void Point() {
    for (auto [strings, pointers] :
         {std::pair{&office_args, &office_argv}, std::pair{&office_env, &office_envp},
          std::pair{&remove_args, &remove_argv}}) {
      for (std::string& s : *strings) pointers->push_back(s.data());
      pointers->push_back(nullptr);
    }
  }
};

// The keeper ends when docreg does, and only then: the signals that end docreg (a user's Ctrl-C,
// a kill of every docreg by name) must not end the keeper first, which would leave the folders.
void ResetSignals() {
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = SIG_IGN;
  for (const int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(signo, &action, nullptr);
  action.sa_handler = SIG_DFL;
  for (const int signo : {SIGPIPE, SIGCHLD}) sigaction(signo, &action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The office in a process group of its own, so that whatever it starts ends with it; it dies
// with the keeper.
pid_t StartOffice(const Plan& plan, pid_t keeper) {
  const pid_t office = fork();
  if (office == 0) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    for (const int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(signo, &fallback, nullptr);
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != keeper) _exit(127);
    execve(plan.office_argv[0], plan.office_argv.data(), plan.office_envp.data());
    _exit(127);
  }
  if (office > 0) setpgid(office, office);
  return office;
}

// The keeper, in the child of the fork: only async-signal-safe calls.
[[noreturn]] void Keep(const Plan& plan, int control, int status) {
  setsid();
  ResetSignals();
  prctl(PR_SET_NAME, "docreg-keeper");
  // Docreg's standard input and output are not the office's: a workbook may be going to the
  // output.
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) dup2(null, STDIN_FILENO), dup2(null, STDOUT_FILENO);
  const pid_t keeper = getpid();
  pid_t office = StartOffice(plan, keeper);
  int restarts = 0;
  // The office's sockets outside its folders, as docreg tells them: each ends in a NUL.
  static char sockets[8192];
  std::size_t told = 0;
  for (;;) {
    pollfd end{control, POLLIN, 0};
    const int ready = poll(&end, 1, 100);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      char scratch[256];
      char* into = told < sizeof sockets ? sockets + told : scratch;
      const std::size_t room = told < sizeof sockets ? sizeof sockets - told : sizeof scratch;
      const ssize_t n = read(control, into, room);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;  // docreg has ended
      if (n > 0 && into != scratch) told += static_cast<std::size_t>(n);
    }
    int st = 0;
    if (office > 0 && waitpid(office, &st, WNOHANG) == office) {
      if (WIFEXITED(st) && WEXITSTATUS(st) == kRestartStatus && restarts++ < kMaxRestarts) {
        office = StartOffice(plan, keeper);
      } else {
        const unsigned char code = static_cast<unsigned char>(
            WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0));
        [[maybe_unused]] const ssize_t written = write(status, &code, 1);
        office = 0;
      }
    }
  }
  if (office > 0) {
    // SIGKILL ends a stopped office too.
    kill(-office, SIGKILL);
    kill(office, SIGKILL);
    while (waitpid(office, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  // A killed office leaves its sockets behind; only whole names are removed.
  for (std::size_t at = 0; at < told;) {
    const char* name = sockets + at;
    const void* nul = memchr(name, '\0', told - at);
    if (!nul) break;
    unlink(name);
    at = static_cast<std::size_t>(static_cast<const char*>(nul) - sockets) + 1;
  }
  execv(plan.remove_argv[0], plan.remove_argv.data());
  _exit(127);
}

// The profile's settings, in place before the office makes the rest of it: no lock file beside a
// workbook it saves (nobody else opens the workbook through this office, and a lock left by an
// office that was killed would keep other offices from opening it).
void WriteSettings(const std::string& folder) {
  const std::filesystem::path user = std::filesystem::path(folder) / "user";
  std::error_code ec;
  std::filesystem::create_directory(user, ec);
  std::ofstream out(user / "registrymodifications.xcu");
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<oor:items xmlns:oor=\"http://openoffice.org/2001/registry\" "
         "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n";
  out << "<item oor:path=\"/org.openoffice.Office.Common/Misc\"><prop oor:name=\"UseLocking\" "
         "oor:op=\"fuse\"><value>false</value></prop></item>\n";
  out << "</oor:items>\n";
  if (!out.flush()) Fail("cannot write its settings in " + user.string());
}

}  // namespace

PrivateOffice::PrivateOffice() {
  std::error_code ec;
  std::string folder = (std::filesystem::temp_directory_path(ec) / "docreg-office-XXXXXX").string();
  if (ec || !mkdtemp(folder.data()))
    Fail("no folder for its profile: " + platform::SystemErrorText(errno));
  folder_ = folder;
  // Until the keeper has them, the folders are removed here when the start fails.
  bool kept = false;
  const platform::ScopeExit unless_kept([&] {
    if (kept) return;
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    if (!pipe_folder_.empty()) std::filesystem::remove_all(pipe_folder_, ignored);
  });
  const std::string temporary = folder_ + "/tmp";
  if (::mkdir(temporary.c_str(), 0700) != 0)
    Fail("no folder for its temporary files: " + platform::SystemErrorText(errno));
  // The office puts the pipe's socket in its own folder for pipes (PipeFolder); a name with a
  // slash puts it in a folder there that docreg makes first, for itself alone. A name that exists
  // already (someone made it first) is passed over.
  for (int attempt = 0; pipe_folder_.empty(); ++attempt) {
    const std::string name = "docreg-" + RandomName();
    const std::string candidate = PipeSocket(name);
    if (::mkdir(candidate.c_str(), 0700) == 0) {
      pipe_folder_ = candidate;
      pipe_ = name + "/office";
      socket_ = candidate + "/office";
    } else if (errno != EEXIST || attempt == 10) {
      Fail("no folder for its pipe in " + PipeFolder() + ": " + platform::SystemErrorText(errno));
    }
  }
  WriteSettings(folder_);
  rtl::OUString profile_url;
  if (osl::FileBase::getFileURLFromSystemPath(FromUtf8(folder_), profile_url) !=
      osl::FileBase::E_None)
    Fail("no URL for the profile folder " + folder_);

  Plan plan;
  plan.office_args = {kOfficeProgram,
                      "--accept=pipe,name=" + pipe_ + ";urp;StarOffice.ComponentContext",
                      "--headless",
                      "--invisible",
                      "--norestore",
                      "--nologo",
                      "--nodefault",
                      "--nolockcheck",
                      "-env:UserInstallation=" + Utf8(profile_url)};
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "TMPDIR=", 7) != 0) plan.office_env.emplace_back(*e);
  plan.office_env.push_back("TMPDIR=" + temporary);
  plan.office_env.emplace_back("SAL_ENABLE_FILE_LOCKING=0");
  plan.remove_args = {"/bin/rm", "-rf", "--", folder_, pipe_folder_};
  plan.Point();

  int control[2], status[2];
  if (::pipe2(control, O_CLOEXEC) != 0) Fail("pipe: " + platform::SystemErrorText(errno));
  if (::pipe2(status, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(control[0]), ::close(control[1]);
    Fail("pipe: " + platform::SystemErrorText(errno));
  }
  const pid_t keeper = fork();
  if (keeper == 0) {
    ::close(control[1]);
    ::close(status[0]);
    Keep(plan, control[0], status[1]);
  }
  ::close(control[0]);
  ::close(status[1]);
  control_ = control[1];
  status_ = status[0];
  if (keeper < 0) {
    const int error = errno;
    ::close(control_), ::close(status_);
    control_ = status_ = -1;
    Fail("fork: " + platform::SystemErrorText(error));
  }
  keeper_ = keeper;
  kept = true;
}

PrivateOffice::~PrivateOffice() {
  if (control_ >= 0) ::close(control_);
  if (status_ >= 0) ::close(status_);
  if (keeper_ <= 0) return;
  const auto deadline = std::chrono::steady_clock::now() + kEndTimeout;
  for (;;) {
    const pid_t done = ::waitpid(keeper_, nullptr, WNOHANG);
    if (done == keeper_ || (done < 0 && errno != EINTR)) return;
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(10ms);
  }
  // A keeper that did not end in time: the office and its folders go from here.
  ::kill(keeper_, SIGKILL);
  ::waitpid(keeper_, nullptr, 0);
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
  std::filesystem::remove_all(pipe_folder_, ec);
}

void PrivateOffice::TellSockets(pid_t office) {
  // The office's sockets by their inode (/proc/PID/fd), and their names (/proc/net/unix).
  std::vector<std::string> inodes;
  std::error_code ec;
  for (std::filesystem::directory_iterator fd("/proc/" + std::to_string(office) + "/fd", ec), end;
       !ec && fd != end; fd.increment(ec)) {
    std::error_code unreadable;
    const std::string target = std::filesystem::read_symlink(fd->path(), unreadable).string();
    if (!unreadable && target.rfind("socket:[", 0) == 0)
      inodes.push_back(target.substr(8, target.size() - 9));
  }
  const std::string ours = PipeSocket("");
  std::string names;
  std::ifstream table("/proc/net/unix");
  std::string line;
  // A read error of the table is no line of it, not an exception.
  while (table.good() && std::getline(table, line)) {
    std::istringstream fields(line);
    std::string field, inode, path;
    for (int i = 0; i < 6 && fields >> field; ++i) {
    }
    fields >> inode >> path;
    // Those in the folders that the keeper removes anyway are left out.
    if (path.rfind(ours, 0) == 0 && path.rfind(pipe_folder_ + "/", 0) != 0 &&
        std::find(inodes.begin(), inodes.end(), inode) != inodes.end())
      names += path + '\0';
  }
  if (!names.empty() && control_ >= 0) [[maybe_unused]]
    const ssize_t written = ::write(control_, names.data(), names.size());
}

std::optional<int> PrivateOffice::Ended() {
  unsigned char code = 0;
  if (!ended_ && status_ >= 0 && ::read(status_, &code, 1) == 1) ended_ = code;
  return ended_;
}

}  // namespace calc

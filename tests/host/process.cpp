/*
 * Starts programs for tests and collects what they print and how they end. A program can run to
 * completion over pipes, in the background with its output in temporary files, or on a
 * pseudo-terminal that a test types into. All three build the child's environment from the test's
 * own plus the requested changes, and turn the raw wait status into one number. The background and
 * terminal objects own their child: pid_ stays positive until Wait reaps it, and the destructor
 * kills and reaps a child that is still there. The helpers at the end, for a second user and for
 * counting spreadsheet rows, run their tools through the same code.
 */
#include "process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace host_testing {
namespace {

// A change with a value replaces the inherited variable, and one without a value removes it.
// Inherited entries named in changes are dropped first, so no name appears twice with different
// values.
std::vector<std::string> Environment(const EnvChanges& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    // The desktop of whoever runs the tests is none of docreg's: with it, docreg would open its
    // windows there. A test that wants a display names one.
    if (name == "DISPLAY" || name == "WAYLAND_DISPLAY") continue;
    if (!changes.count(name)) env.push_back(entry);
  }
  for (const auto& [name, value] : changes)
    if (value) env.push_back(name + "=" + *value);
  return env;
}

// Builds the null-terminated array that exec wants. The pointers lead into the given strings, so
// those must outlive the array and stay unmodified while it is in use.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  p.reserve(strings.size() + 1);
  for (std::string& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Folds both ways of ending into one int: exit code 3 gives 3, death by SIGKILL (9) gives -9.
// -1000 lies outside both ranges.
int StatusOf(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return -WTERMSIG(raw);
  return -1000;
}

// Reads errno, so it must come right after the call it judges.
void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

std::string BuildDir() {
  const char* dir = std::getenv("DOCREG_BUILD_DIR");
  return dir ? dir : ".";
}

std::string Docreg() { return BuildDir() + "/docreg"; }

Finished RunProcess(const std::vector<std::string>& args, const std::string& input,
                    const EnvChanges& env) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the child from inheriting the pipe ends themselves; the copies dup2 makes
  // on 0, 1 and 2 stay open. A child holding its own copy of in[1] would never see the end of its
  // input.
  Check(pipe2(in, O_CLOEXEC) == 0 && pipe2(out, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0,
        "pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> argv_strings = args;
  std::vector<std::string> env_strings = Environment(env);
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno, which is why Check is not used
  // here. The temporary pointer arrays live until the call has returned.
  const int rc = posix_spawn(&pid, args[0].c_str(), &actions, nullptr,
                             Pointers(argv_strings).data(), Pointers(env_strings).data());
  posix_spawn_file_actions_destroy(&actions);
  // The child has its own copies now. While the parent kept out[1] or err[1] open, the reads below
  // would never reach end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
  }
  // Input is small: write it whole, then let the child see its end.
  signal(SIGPIPE, SIG_IGN);
  if (!input.empty()) {
    [[maybe_unused]] const ssize_t n = write(in[1], input.data(), input.size());
  }
  close(in[1]);

  Finished result;
  // Both pipes are drained together: reading one to its end first could block forever once the
  // child fills the other.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        // poll skips negative descriptors, so a finished pipe drops out while the other is still
        // read.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int raw = 0;
  while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  result.status = StatusOf(raw);
  return result;
}

namespace {

// mkstemp replaces the X's in place and creates the file, so the spawn actions can open it later
// without O_CREAT.
std::string TempFileName() {
  std::string name = "/tmp/docreg-output-XXXXXX";
  const int fd = mkstemp(name.data());
  Check(fd >= 0, "mkstemp");
  close(fd);
  return name;
}

std::string ReadWhole(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  return text;
}

}  // namespace

// Output goes to files rather than pipes, so the program never stalls on a full pipe and Err can
// be read while it still runs.
Background::Background(const std::vector<std::string>& args, const EnvChanges& env)
    : out_path_(TempFileName()), err_path_(TempFileName()) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_TRUNC, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_TRUNC, 0);
  // The signals a test sends act as they do for a program started from a shell.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  for (const int signo : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, signo);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Without these flags posix_spawn ignores the signal sets stored above.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<std::string> argv_strings = args;
  std::vector<std::string> env_strings = Environment(env);
  const int rc = posix_spawn(&pid_, args[0].c_str(), &actions, &attributes,
                             Pointers(argv_strings).data(), Pointers(env_strings).data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
}

Background::~Background() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  unlink(out_path_.c_str());
  unlink(err_path_.c_str());
}

void Background::Signal(int signo) { kill(pid_, signo); }

std::string Background::Err() const { return ReadWhole(err_path_); }

Finished Background::Wait() {
  Finished result;
  int raw = 0;
  // Polls every 10 ms, 6000 times, so it gives up after about a minute with -1000. The child is
  // then still running and is left to the destructor.
  for (int i = 0; i < 6000 && pid_ > 0; ++i) {
    if (waitpid(pid_, &raw, WNOHANG) == pid_) {
      // Once reaped, the pid may be reused by another process; -1 keeps the destructor from
      // killing that one.
      pid_ = -1;
      result.status = StatusOf(raw);
    } else {
      usleep(10'000);
    }
  }
  if (pid_ > 0) result.status = -1000;
  result.out = ReadWhole(out_path_);
  result.err = ReadWhole(err_path_);
  return result;
}

Terminal::Terminal(const std::vector<std::string>& args, const EnvChanges& env, int columns) {
  std::vector<std::string> argv_strings = args;
  std::vector<std::string> env_strings = Environment(env);
  // The arrays are built before the fork, leaving the child only simple system calls to make.
  std::vector<char*> argv = Pointers(argv_strings);
  std::vector<char*> envp = Pointers(env_strings);
  winsize size{};
  size.ws_row = 40;
  size.ws_col = static_cast<unsigned short>(columns);
  pid_ = forkpty(&master_, nullptr, nullptr, &size);
  Check(pid_ >= 0, "forkpty");
  if (pid_ == 0) {
    signal(SIGINT, SIG_DFL);
    execve(argv[0], argv.data(), envp.data());
    // Reached only if execve fails. _exit skips the exit handlers and buffered output copied from
    // the parent; 127 is what a shell reports for a command it cannot find.
    _exit(127);
  }
}

Terminal::~Terminal() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
}

// Appends at most one chunk to output_. False means either a timeout or a closed terminal; closed_
// tells them apart.
bool Terminal::ReadSome(std::chrono::milliseconds timeout) {
  if (closed_) return false;
  pollfd fd{master_, POLLIN, 0};
  if (poll(&fd, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char buffer[4096];
  const ssize_t n = read(master_, buffer, sizeof buffer);
  if (n <= 0) {  // the program has closed the terminal (EIO)
    closed_ = true;
    return false;
  }
  output_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

// Searches everything printed since the start, so text that appeared earlier matches at once. The
// deadline is fixed on entry: with 1000 ms allowed and 300 spent on a first read, the next waits
// at most 700.
bool Terminal::WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (output_.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || closed_) return false;
    ReadSome(left);
  }
  return true;
}

void Terminal::Type(const std::string& text) {
  [[maybe_unused]] const ssize_t n = write(master_, text.data(), text.size());
}

// Keeps reading while it waits, since a program blocked on a full terminal could not exit. A
// silent program gets about 30 seconds, 600 rounds of 50 ms, before -1000.
int Terminal::Wait() {
  int raw = 0;
  for (int i = 0; i < 600; ++i) {
    if (waitpid(pid_, &raw, WNOHANG) == pid_) {
      pid_ = -1;
      // Output written just before the exit may still sit in the terminal, so it is collected
      // before returning.
      while (ReadSome(std::chrono::milliseconds(50))) {
      }
      return StatusOf(raw);
    }
    // With the terminal closed ReadSome returns at once, and the sleep keeps the rounds from
    // racing by.
    if (!ReadSome(std::chrono::milliseconds(50)) && closed_) usleep(50'000);
  }
  return -1000;
}

// The lookup at the top of each round decides success, not the exit status of useradd. A failed
// useradd fills why even if a later round finds the user, so why matters only when nothing is
// returned.
std::optional<LocalUser> SecondUser(std::string& why) {
  constexpr const char* kName = "docreg-test";
  if (::geteuid() != 0) {
    why = "a second user is made only where the tests run as root";
    return std::nullopt;
  }
  // Tests running side by side may make it at once: useradd locks the user database, and one
  // that finds the user made meanwhile has nothing left to do.
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (const passwd* user = ::getpwnam(kName)) return LocalUser{user->pw_uid, user->pw_gid};
    const Finished made =
        RunProcess({"/usr/sbin/useradd", "--system", "--no-create-home", "--home-dir",
                    "/nonexistent", "--shell", "/usr/sbin/nologin", "--user-group", kName});
    if (made.status != 0) why = "useradd " + std::string(kName) + ": " + made.err;
    usleep(100'000);
  }
  return std::nullopt;
}

// Puts setpriv in front of the command; uid 998 and gid 997 give --reuid=998 --regid=997. Changing
// ids needs root. --clear-groups drops the caller's supplementary groups, and -- ends setpriv's
// own options.
std::vector<std::string> As(const LocalUser& user, std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(user.uid),
                             "--regid=" + std::to_string(user.gid), "--clear-groups", "--"});
  return args;
}

// Counts rows of the active sheet, from row 4 down, whose first column holds only digits: 1, 2, an
// empty cell and "Total" give 2. Returns -1 when the script fails, for instance on a file that
// cannot be opened.
int DocumentRows(const std::string& path) {
  const Finished read =
      RunProcess({"/usr/bin/python3", "-c",
                  "import sys, openpyxl\n"
                  "ws = openpyxl.load_workbook(sys.argv[1], read_only=True).active\n"
                  "print(sum(1 for r in ws.iter_rows(min_row=4, max_col=1, values_only=True)\n"
                  "          if r[0] is not None and str(r[0]).isdigit()))\n",
                  path});
  return read.status == 0 ? std::stoi(read.out) : -1;
}

}  // namespace host_testing

/*
 * Runs exports as child processes for several clerks, with limits on how many wait, run and are
 * kept. Callers' threads put jobs in a map and a queue; one supervisor thread starts them, reads
 * their progress and errors through pipes, and settles each when its process ends. mutex_ guards
 * the jobs, the queue and the flags, and the supervisor lets go of it only while it polls. An
 * event descriptor wakes that poll when a caller has changed something, and changed_ tells waiters
 * that exports have ended or gone. For an orderly end, StopTaking comes before StopRunning and
 * WaitIdle, and the destructor kills what still runs.
 */
#include "host/serve/exports.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "host/registry/errors.h"
#include "host/registry/i18n.h"
#include "host/serve/secrets.h"
#include "platform/locale_text.h"

namespace host::serve {
namespace {

constexpr std::size_t kMessageTail = 8192;  // of a child's standard error, the last bytes kept
constexpr int kExitIncomplete = 3;          // saved, but reads or queries failed

// A pidfd stands for one process, not for a number: a signal sent through it cannot reach a later
// process that was given the same pid, and poll can wait on it.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSignal(int pidfd, int signo) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signo, nullptr, 0));
}

// A descriptor closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // The other's descriptor is taken out before the old one is closed, so that exactly one object
  // owns it afterwards.
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes what is held and takes over `fd`; without an argument the object becomes empty (-1),
  // and a second Reset does nothing.
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A pipe whose ends the parent keeps close-on-exec and above the standard descriptors and the
// child's (3 and 4), so that dup2 onto them always makes a new descriptor.
struct Pipe {
  Fd read, write;
};
Pipe MakePipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0)
    throw HostError(Fill(Tr("cannot make a pipe: {}"), {platform::SystemErrorText(errno)}));
  Pipe p{Fd(ends[0]), Fd(ends[1])};
  for (Fd* end : {&p.read, &p.write})
    if (end->get() < 10) {
      // F_DUPFD_CLOEXEC picks the lowest free number from 10 up. If pipe2 gave 3 and 4, they
      // become 10 and 11 when those are free, and the Reset below closes the low originals.
      const int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 10);
      if (moved < 0)
        throw HostError(Fill(Tr("cannot make a pipe: {}"), {platform::SystemErrorText(errno)}));
      end->Reset(moved);
    }
  return p;
}

std::string LocalNow(const char* format) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  // strftime leaves the text undefined when it does not fit. The formats used here need 19 and 10
  // characters; a much longer one needs a larger buffer.
  char text[64];
  std::strftime(text, sizeof text, format, &local);
  return text;
}

// Errors are dropped because the folder may never have been made, as for a job that is still
// queued.
void RemoveAll(const std::filesystem::path& path) noexcept {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

}  // namespace

const char* StateName(ExportState state) {
  switch (state) {
    case ExportState::kQueued: return "queued";
    case ExportState::kRunning: return "running";
    case ExportState::kSaving: return "saving";
    case ExportState::kSaved: return "saved";
    case ExportState::kFailed: return "failed";
    case ExportState::kStopped: return "stopped";
  }
  return "failed";
}

// One export from request to result. It goes from kQueued to kRunning, may pass between kRunning
// and kSaving, and ends as kSaved, kFailed or kStopped. While queued its id is also in queue_; its
// descriptors are open only while Running() holds.
struct ExportQueue::Job {
  std::string id;
  ExportJob request;
  ExportState state = ExportState::kQueued;
  int done = 0, total = 0;
  std::string message;
  std::string created, download_name;
  std::filesystem::path folder, workbook;
  // While it runs.
  pid_t pid = -1;
  Fd pidfd, progress, errors;
  std::string progress_line;  // a line not yet ended
  std::string error_tail;
  bool close_requested = false;
  // Has a meaning only once close_requested is set: the moment after which Supervise sends
  // SIGKILL.
  std::chrono::steady_clock::time_point kill_at{};
  // Set whenever a job reaches a final state; the time it is kept runs from here.
  std::chrono::steady_clock::time_point finished{};
  bool Running() const { return state == ExportState::kRunning || state == ExportState::kSaving; }
  bool Finished() const { return !Running() && state != ExportState::kQueued; }
};

// The thread starts last, since Supervise needs the wake descriptor and the folder; a constructor
// that throws earlier leaves no thread to join.
ExportQueue::ExportQueue(ExportQueueOptions options) : options_(std::move(options)) {
  std::error_code ec;
  const bool made = std::filesystem::create_directories(options_.folder, ec);
  if (ec || (made && ::chmod(options_.folder.c_str(), 0700) != 0))
    throw HostError(Fill(Tr("cannot make the private folder {}: {}"),
                         {FromLocale(options_.folder.string()),
                          FromLocale(ec ? ec.message() : std::strerror(errno))}));
  // A folder that was there must already be the service's alone: its mode is the administrator's
  // to set, and nobody else may have looked into it.
  struct stat st {};
  // 077 covers every right of group and others: 0750 leaves 050 and is refused, 0700 leaves 0 and
  // passes.
  if (::stat(options_.folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    throw HostError(
        Fill(Tr("the folder {} for the workbooks must be the service's alone (its owner, "
                "mode 0700)"),
             {options_.folder.string()}));
  // The workbooks of a run before this one belong to exports that no longer exist; nothing else
  // in the folder is touched.
  for (const auto& entry : std::filesystem::directory_iterator(options_.folder, ec)) {
    const std::string name = entry.path().filename().string();
    // Only a name of exactly 32 lower-case hexadecimal digits is taken for an export's folder, so
    // a file such as "notes.txt" stays.
    if (name.size() == 32 && name.find_first_not_of("0123456789abcdef") == std::string::npos)
      RemoveAll(entry.path());
  }
  // Non-blocking, so that a read with nothing to fetch cannot hold up the supervisor while it has
  // the mutex.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0)
    throw HostError(Fill(Tr("cannot make an event: {}"), {platform::SystemErrorText(errno)}));
  supervisor_ = std::thread([this] { Supervise(); });
}

// Once the supervisor is joined, the jobs are handled without the lock, so no other thread may
// still be calling the queue.
ExportQueue::~ExportQueue() {
  {
    const std::lock_guard lock(mutex_);
    quit_ = true;
  }
  Wake();
  supervisor_.join();
  for (auto& [id, job] : jobs_) {
    if (job->Running()) {
      PidfdSignal(job->pidfd.get(), SIGKILL);
      // Waits until the killed process is really gone: it leaves no zombie and cannot write into
      // the folder while that is removed below.
      siginfo_t info{};
      ::waitid(P_PIDFD, static_cast<id_t>(job->pidfd.get()), &info, WEXITED);
    }
    Wipe(job->request.db);
    RemoveAll(job->folder);
  }
  ::close(wake_fd_);
}

// Adds one to the event's counter, which makes the supervisor's poll return. The result can be
// ignored: a write fails for a full counter, and then the event is readable anyway. Needs no lock.
void ExportQueue::Wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

// Queues the export and returns its id at once; nothing is made on disk until Start. Each refusal
// wipes the registry's connection before it throws, because it may hold a password.
std::string ExportQueue::Submit(ExportJob request) {
  std::unique_lock lock(mutex_);
  if (!taking_) {
    Wipe(request.db);
    throw NotTaking(Tr("the service is stopping and takes no new export"));
  }
  // Counts the clerk's jobs in every state, finished ones too. With kept_per_clerk at 5, a fifth
  // export is taken and a sixth refused until one is removed or expires.
  const std::size_t own = std::count_if(jobs_.begin(), jobs_.end(), [&](const auto& j) {
    return j.second->request.owner == request.owner;
  });
  if (own >= options_.kept_per_clerk) {
    Wipe(request.db);
    throw TooManyExports(Fill(Tr("you have {} exports; remove some of the finished ones first"),
                              {std::to_string(own)}));
  }
  if (queue_.size() >= options_.queued_at_most) {
    Wipe(request.db);
    throw NotTaking(Tr("too many exports are waiting; try again in a few minutes"));
  }
  auto job = std::make_unique<Job>();
  job->id = RandomToken(16);
  job->created = LocalNow("%Y-%m-%dT%H:%M:%S");
  job->download_name = std::string("Регистър ") + LocalNow("%Y-%m-%d") + "." + request.format;
  job->folder = options_.folder / job->id;
  job->workbook = job->folder / ("register." + request.format);
  // Moved only now, because the names above still read request.format.
  job->request = std::move(request);
  // Copied before the job moves into the map, as the id is needed for the key, the queue and the
  // caller.
  std::string id = job->id;
  jobs_.emplace(id, std::move(job));
  queue_.push_back(id);
  // Unlocked before waking, so the supervisor does not wake only to wait for this mutex.
  lock.unlock();
  Wake();
  return id;
}

// The caller holds mutex_, as the queue and the job are read together.
ExportStatus ExportQueue::StatusOf(const Job& job) const {
  ExportStatus s;
  s.id = job.id;
  s.state = job.state;
  s.done = job.done;
  s.total = job.total;
  if (job.state == ExportState::kQueued) {
    const auto at = std::find(queue_.begin(), queue_.end(), job.id);
    // Counted from 1 over all clerks' waiting exports: the first in the queue has place 1, even if
    // its clerk's limit lets a later one start before it.
    s.place = static_cast<int>(at - queue_.begin()) + 1;
  }
  s.message = job.message;
  s.title = job.request.title;
  s.format = job.request.format;
  s.created = job.created;
  s.download_name = job.download_name;
  // Asks the disk, since a stopped export may have saved some rows or none; one stopped while
  // queued has no file.
  s.workbook = (job.state == ExportState::kSaved || job.state == ExportState::kStopped) &&
               !job.workbook.empty() && std::filesystem::exists(job.workbook);
  return s;
}

std::optional<ExportStatus> ExportQueue::Status(const std::string& owner, const std::string& id) {
  const std::lock_guard lock(mutex_);
  const auto found = jobs_.find(id);
  // Another clerk's export gets the same answer as an id that does not exist, so the reply does
  // not tell which it was.
  if (found == jobs_.end() || found->second->request.owner != owner) return std::nullopt;
  return StatusOf(*found->second);
}

std::vector<ExportStatus> ExportQueue::List(const std::string& owner) {
  const std::lock_guard lock(mutex_);
  std::vector<ExportStatus> all;
  for (const auto& [id, job] : jobs_)
    if (job->request.owner == owner) all.push_back(StatusOf(*job));
  // Newest first. The fixed-width date and time sort as text in the order of time; exports of the
  // same second are ordered by id, so the list does not jump between calls.
  std::sort(all.begin(), all.end(), [](const ExportStatus& a, const ExportStatus& b) {
    return a.created != b.created ? a.created > b.created : a.id < b.id;
  });
  return all;
}

std::optional<OpenedWorkbook> ExportQueue::OpenWorkbook(const std::string& owner,
                                                        const std::string& id) {
  const std::lock_guard lock(mutex_);
  const auto found = jobs_.find(id);
  if (found == jobs_.end() || found->second->request.owner != owner) return std::nullopt;
  const Job& job = *found->second;
  if (job.state != ExportState::kSaved && job.state != ExportState::kStopped) return std::nullopt;
  // O_NOFOLLOW refuses a symbolic link in the workbook's place. The file is checked and measured
  // through the open descriptor, so type and size belong to the very file handed out, and it stays
  // readable even if Forget removes the folder meanwhile.
  const int fd = ::open(job.workbook.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  return OpenedWorkbook{fd, st.st_size, job.download_name, job.request.format};
}

// Needs mutex_ held and a job that is not running. The job is destroyed, so callers must not use
// `at` or references to it afterwards.
void ExportQueue::Forget(std::map<std::string, std::unique_ptr<Job>>::iterator at) {
  Wipe(at->second->request.db);
  RemoveAll(at->second->folder);
  // Comes before the map's erase, because at->first lives in the element that erase destroys. For
  // a finished job the queue holds nothing to remove.
  std::erase(queue_, at->first);
  jobs_.erase(at);
}

// Removes a queued or finished export with its workbook, but only asks a running one to end. That
// one stays in the map until Supervise settles it; closing it again after that removes it.
ExportQueue::Closed ExportQueue::Close(const std::string& owner, const std::string& id) {
  std::unique_lock lock(mutex_);
  const auto found = jobs_.find(id);
  if (found == jobs_.end() || found->second->request.owner != owner) return Closed::kNotFound;
  Job& job = *found->second;
  if (!job.Running()) {
    Forget(found);
    lock.unlock();
    Wake();
    changed_.notify_all();
    return Closed::kRemoved;
  }
  if (!job.close_requested) {
    job.close_requested = true;
    // Set by the first close only: repeated closes neither put off the kill nor send a second
    // SIGINT.
    job.kill_at = std::chrono::steady_clock::now() + options_.stop_within;
    // The user's close, as Ctrl-C is: the rows written so far are saved.
    PidfdSignal(job.pidfd.get(), SIGINT);
  }
  return Closed::kClosing;
}

void ExportQueue::StopTaking() {
  {
    const std::lock_guard lock(mutex_);
    // From here Submit refuses and Schedule returns at once, so no queued job can start between
    // this call and StopRunning.
    taking_ = false;
    // The queued jobs have no process to wait for and are settled here. They stay in jobs_, so
    // their clerks can still read the message until the time to keep them is over.
    for (const std::string& id : queue_) {
      Job& job = *jobs_.at(id);
      job.state = ExportState::kStopped;
      job.message = Tr("the service stopped before the export began; nothing was written");
      job.finished = std::chrono::steady_clock::now();
      Wipe(job.request.db);
    }
    queue_.clear();
  }
  changed_.notify_all();
}

// Returns without waiting; WaitIdle does that. Without StopTaking first, the places that come free
// would go to queued exports.
void ExportQueue::StopRunning() {
  const std::lock_guard lock(mutex_);
  for (auto& [id, job] : jobs_)
    if (job->Running() && !job->close_requested) {
      // Exports that were closed before are skipped and keep their earlier deadline.
      job->close_requested = true;
      job->kill_at = std::chrono::steady_clock::now() + options_.stop_within;
      PidfdSignal(job->pidfd.get(), SIGINT);
    }
}

int ExportQueue::Running() {
  const std::lock_guard lock(mutex_);
  return static_cast<int>(
      std::count_if(jobs_.begin(), jobs_.end(), [](const auto& j) { return j.second->Running(); }));
}

// True as soon as nothing runs, at once if that is so already; false when the timeout passes
// first. Queued exports do not count.
bool ExportQueue::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return std::none_of(jobs_.begin(), jobs_.end(),
                        [](const auto& j) { return j.second->Running(); });
  });
}

// Starts the job's process, with mutex_ held. On success the job is kRunning and its descriptors
// are open; on failure it throws, and Schedule records the reason.
void ExportQueue::Start(Job& job) {
  std::error_code ec;
  // create_directory also returns false for a folder that exists, so an export never begins among
  // files left by something else.
  if (!std::filesystem::create_directory(job.folder, ec) || ::chmod(job.folder.c_str(), 0700) != 0)
    throw HostError(Fill(Tr("cannot make the export's folder: {}"),
                         {FromLocale(ec ? ec.message() : std::strerror(errno))}));
  Pipe progress = MakePipe(), errors = MakePipe();
  std::optional<Pipe> db;
  if (!job.request.db.empty()) {
    // The registry goes into its pipe before the export exists: the pipe's buffer holds it, so
    // the write waits for nobody, and no export that ends before reading it makes it fail (or
    // raise SIGPIPE). The export reads it to its end, which comes when the last write end closes.
    db = MakePipe();
    ::fcntl(db->write.get(), F_SETFL, O_NONBLOCK);
    const std::string& text = job.request.db;
    std::size_t at = 0;
    while (at < text.size()) {
      const ssize_t n = ::write(db->write.get(), text.data() + at, text.size() - at);
      if (n < 0 && errno == EINTR) continue;
      // A full pipe gives EAGAIN here instead of blocking. With a pipe of 65536 bytes, a text of
      // 70000 stops short and is refused below.
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    if (at < text.size()) {
      RemoveAll(job.folder);
      throw HostError(Tr("the registry's connection is longer than a pipe holds"));
    }
    // Closes the last write end before the export exists, so the export reads the text and then
    // meets the end.
    db->write.Reset();
  }

  // The numbers 3 and 4 in the options must match the dup2 targets below. The connection is passed
  // by descriptor, not as an argument, since arguments show in the process list.
  std::vector<std::string> args = {options_.program.string(),
                                   "export",
                                   "--no-gui",
                                   "--quiet",
                                   "--application=engine",
                                   "--output=" + job.workbook.string(),
                                   "--progress-fd=3"};
  if (db) args.emplace_back("--db-fd=4");
  args.insert(args.end(), job.request.arguments.begin(), job.request.arguments.end());
  // The export gets only the configured environment and its clerk's locale, not the service's own
  // variables.
  std::vector<std::string> env = options_.environment;
  env.push_back("LC_ALL=" + job.request.locale);
  // These point into the strings of args and env, so neither vector may change before the spawn.
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The actions run in the order they are added. The pipes' ends lie at 10 or above, so closing
  // everything from 5 up must come after the last dup2; dup2 also leaves its copies open across
  // the exec.
  posix_spawn_file_actions_adddup2(&actions, errors.write.get(), 2);
  posix_spawn_file_actions_adddup2(&actions, progress.write.get(), 3);
  if (db) posix_spawn_file_actions_adddup2(&actions, db->read.get(), 4);
  // Nothing else reaches the export: not what the service's own parent left open to it, which is
  // no close-on-exec of the service's.
  posix_spawn_file_actions_addclosefrom_np(&actions, 5);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The service blocks its signals for the thread that waits for them; the export gets its own
  // and the default handling of every one, as a program started from a shell has.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // A group of its own: a Ctrl-C at the service's terminal reaches the service alone, which
  // closes the exports itself.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number itself, so the message uses that and not errno.
  if (spawned != 0) {
    RemoveAll(job.folder);
    throw HostError(
        Fill(Tr("cannot start {}: {}"), {FromLocale(argv[0]), platform::SystemErrorText(spawned)}));
  }
  job.pid = pid;
  // The child has not been waited for yet, so its pid cannot have passed to another process before
  // the descriptor is opened.
  job.pidfd = Fd(PidfdOpen(pid));
  if (!job.pidfd) {
    // Without its descriptor the export could not be watched (a kernel before 5.3).
    const int error = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    RemoveAll(job.folder);
    throw HostError(Fill(Tr("cannot watch the export: {}"), {platform::SystemErrorText(error)}));
  }
  // Only the read ends are kept. The service's write ends close when this function returns;
  // otherwise the pipes would never show their end.
  job.progress = std::move(progress.read);
  job.errors = std::move(errors.read);
  ::fcntl(job.progress.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(job.errors.get(), F_SETFL, O_NONBLOCK);
  if (db) db->read.Reset();
  Wipe(job.request.db);
  job.state = ExportState::kRunning;
}

// Starts queued jobs in order while places are free, passing over clerks who are at their own
// limit. With at_once 3, per_clerk 1 and a queue of A1, A2, B1, it starts A1 and B1, and A2 keeps
// its place. The counts are taken anew for each job, as Start changes them.
void ExportQueue::Schedule() {
  if (!taking_) return;
  for (auto it = queue_.begin(); it != queue_.end();) {
    const int running = static_cast<int>(std::count_if(
        jobs_.begin(), jobs_.end(), [](const auto& j) { return j.second->Running(); }));
    if (running >= options_.at_once) return;
    Job& job = *jobs_.at(*it);
    const int own = static_cast<int>(std::count_if(jobs_.begin(), jobs_.end(), [&](const auto& j) {
      return j.second->Running() && j.second->request.owner == job.request.owner;
    }));
    if (own >= options_.per_clerk) {
      ++it;
      continue;
    }
    // Taken out before Start, so that a job that cannot start leaves the queue as well; the loop
    // then goes on with the next.
    it = queue_.erase(it);
    try {
      Start(job);
    } catch (const std::exception& e) {
      job.state = ExportState::kFailed;
      job.message = e.what();
      job.finished = std::chrono::steady_clock::now();
      Wipe(job.request.db);
    }
  }
}

namespace {

// A child's standard error as the clerk reads it: without docreg's prefix, the private folder's
// path replaced by the download's name.
std::string Tidied(std::string text, const std::string& path, const std::string& name) {
  // Ends only because the path is not empty and the name does not contain it.
  for (std::size_t at; (at = text.find(path)) != std::string::npos;)
    text.replace(at, path.size(), name);
  // Rebuilds the text line by line and drops empty lines: "docreg: a", an empty line and "docreg:
  // b" become "a" and "b". A last line without a newline counts too.
  std::string out;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(begin, end - begin);
    if (line.starts_with("docreg: ")) line.erase(0, 8);
    if (!line.empty()) out += (out.empty() ? "" : "\n") + line;
    begin = end + 1;
  }
  return out;
}

}  // namespace

// Records how a process that has already been waited for ended. `status` is the signal's number if
// by_signal, otherwise the exit status. Exit 130 with a workbook gives kStopped; without one it
// gives kStopped only if a close was asked for, otherwise kFailed.
void ExportQueue::Settle(Job& job, int status, bool by_signal) {
  job.finished = std::chrono::steady_clock::now();
  job.pidfd.Reset();
  job.progress.Reset();
  job.errors.Reset();
  job.pid = -1;
  const bool saved = std::filesystem::exists(job.workbook);
  std::string said = Tidied(job.error_tail, job.workbook.string(), job.download_name);
  if (by_signal && job.close_requested && status == SIGINT) {
    // Closed before docreg took its signals (while it started): it ended as SIGINT ends a
    // program, before any row.
    job.state = ExportState::kStopped;
    job.message = Tr("the export was closed before its first row; nothing was written");
  } else if (by_signal) {
    job.state = ExportState::kFailed;
    job.message =
        job.close_requested
            ? Tr("the export did not end when it was closed and was killed")
            : Fill(Tr("the export ended unexpectedly (signal {})"), {std::to_string(status)});
  } else if ((status == 0 || status == kExitIncomplete) && saved) {
    // An incomplete export counts as saved; what it wrote to standard error goes to the clerk as
    // the message.
    job.state = ExportState::kSaved;
    job.message = said;
  } else if (status >= 128 && saved) {
    job.state = ExportState::kStopped;
    job.message = said;
  } else if (status >= 128 && job.close_requested) {
    job.state = ExportState::kStopped;
    job.message =
        said.empty() ? Tr("the export was closed before its first row; nothing was written") : said;
  } else {
    // Exit status 0 without a workbook ends here too, so success needs the file and not just the
    // status.
    job.state = ExportState::kFailed;
    job.message = said.empty()
                      ? Fill(Tr("the export failed (exit status {})"), {std::to_string(status)})
                      : said;
  }
  // A partial file of a failed export is nobody's to download.
  if (job.state == ExportState::kFailed) RemoveAll(job.folder);
  job.error_tail.clear();
  job.error_tail.shrink_to_fit();
}

// The supervisor's loop: start what may start, poll without the lock, read the pipes, settle the
// ended, then kill or forget by the clock. Only this thread starts and settles jobs, and others
// remove none that run, so the polled descriptors stay open during the poll.
void ExportQueue::Supervise() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (quit_) return;
    Schedule();
    struct Watch {
      std::string id;
      int what;  // 0 the process, 1 progress, 2 errors
    };
    std::vector<pollfd> fds = {{wake_fd_, POLLIN, 0}};
    // Runs parallel to fds: entry i tells whose descriptor fds[i] is. Entry 0 stands for the wake
    // event, so the loops below begin at 1.
    std::vector<Watch> watched = {{"", -1}};
    for (const auto& [id, job] : jobs_) {
      if (!job->Running()) continue;
      fds.push_back({job->pidfd.get(), POLLIN, 0}), watched.push_back({id, 0});
      // A pipe that has reached its end is left out; it would make every poll return at once.
      if (job->progress)
        fds.push_back({job->progress.get(), POLLIN, 0}), watched.push_back({id, 1});
      if (job->errors) fds.push_back({job->errors.get(), POLLIN, 0}), watched.push_back({id, 2});
    }
    // Callers can work while the poll waits. Its limit of a second bounds how late a kill or an
    // expiry is noticed when nothing else happens.
    lock.unlock();
    ::poll(fds.data(), fds.size(), 1000);
    lock.lock();
    if (fds[0].revents) {
      // Reading sets the counter back to 0, so several wakes make one round; left unread, it would
      // end every later poll at once.
      std::uint64_t count;
      [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &count, sizeof count);
    }
    bool any_ended = false;
    // The pipes first, then the ends, so that a process's last lines count before it settles.
    for (int pass = 0; pass < 2; ++pass)
      for (std::size_t i = 1; i < fds.size(); ++i) {
        // Looked up again by id, because the map may have changed during the poll and the first
        // pass may have changed the job.
        const auto found = jobs_.find(watched[i].id);
        if (found == jobs_.end() || !found->second->Running()) continue;
        Job& job = *found->second;
        const int what = watched[i].what;
        // Any event counts, not just POLLIN: a pipe whose writers are gone may report only a
        // hang-up, and the read then finds its end.
        if (pass == 0 && what != 0 && fds[i].revents) {
          Fd& fd = what == 1 ? job.progress : job.errors;
          char buffer[4096];
          for (;;) {
            const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n == 0) fd.Reset();
            if (n <= 0) break;
            if (what == 2) {
              job.error_tail.append(buffer, static_cast<std::size_t>(n));
              if (job.error_tail.size() > kMessageTail)
                job.error_tail.erase(0, job.error_tail.size() - kMessageTail);
              continue;
            }
            // A read can end inside a line: "done=5 to" waits here until "tal=9" and the newline
            // arrive.
            job.progress_line.append(buffer, static_cast<std::size_t>(n));
            for (std::size_t end; (end = job.progress_line.find('\n')) != std::string::npos;) {
              const std::string line = job.progress_line.substr(0, end);
              job.progress_line.erase(0, end + 1);
              int done = 0, total = 0;
              // Both numbers must be read, or the counts stay as they were.
              if (std::sscanf(line.c_str(), "done=%d total=%d", &done, &total) == 2) {
                job.done = done, job.total = total;
              } else if (line == "saving=1") {
                job.state = ExportState::kSaving;
              } else if (line == "saved=1") {
                // The plug-in saves the new workbook once before its rows, and once after them.
                job.state = ExportState::kRunning;
              }
            }
            // A line longer than any the export writes is no progress.
            if (job.progress_line.size() > 256) job.progress_line.clear();
          }
        }
        if (pass == 1 && what == 0 && fds[i].revents) {
          // Zeroed because waitid with WNOHANG also returns 0 when nothing has ended; si_pid is
          // then still 0.
          siginfo_t info{};
          if (::waitid(P_PIDFD, static_cast<id_t>(job.pidfd.get()), &info, WEXITED | WNOHANG) !=
                  0 ||
              info.si_pid == 0)
            continue;
          // What the pipes still hold is read on the next round only if they stay open: read
          // the rest now.
          for (Fd* fd : {&job.errors}) {
            char buffer[4096];
            ssize_t n;
            while (*fd && (n = ::read(fd->get(), buffer, sizeof buffer)) > 0) {
              job.error_tail.append(buffer, static_cast<std::size_t>(n));
              if (job.error_tail.size() > kMessageTail)
                job.error_tail.erase(0, job.error_tail.size() - kMessageTail);
            }
          }
          // si_status holds the exit status only for CLD_EXITED; for a killed or dumped process it
          // holds the signal.
          Settle(job, info.si_status, info.si_code != CLD_EXITED);
          any_ended = true;
        }
      }
    const auto now = std::chrono::steady_clock::now();
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      Job& job = *it->second;
      if (job.Running() && job.close_requested && now >= job.kill_at) {
        PidfdSignal(job.pidfd.get(), SIGKILL);
        // Moves the deadline far ahead, so that SIGKILL is not sent again on each round until the
        // process is reaped.
        job.kill_at = now + std::chrono::hours(24);
      }
      if (job.Finished() && now - job.finished >= options_.keep) {
        // Taken before Forget erases the element that `it` points to.
        const auto next = std::next(it);
        Forget(it);
        it = next;
        continue;
      }
      ++it;
    }
    if (any_ended) changed_.notify_all();
  }
}

}  // namespace host::serve

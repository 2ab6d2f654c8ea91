// The exports the service runs for its clerks. Each one is `docreg export` in a process of its
// own (a crash or a hang of one touches no other, and the plug-in's state is never shared), which
// writes its workbook into a folder of its own inside the service's private folder and tells its
// progress on a pipe (host/program/progress_pipe.h). The registry, with a clerk's password where
// the clerk signs in as a PostgreSQL role, reaches it on a second pipe: never in its arguments or
// environment.
//
// At most `at_once` exports run at a time and at most `per_clerk` of one clerk; the others wait in
// the order they came, and know their place. A finished export's workbook is kept for its owner
// for `keep`, then removed with the export. A clerk sees only their own exports: another's id is
// as unknown as one that never existed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace host::serve {

enum class ExportState { kQueued, kRunning, kSaving, kSaved, kFailed, kStopped };
// "queued", "running", ... as the API names them.
const char* StateName(ExportState state);

struct ExportStatus {
  std::string id;
  ExportState state = ExportState::kQueued;
  int done = 0, total = 0;
  int place = 0;  // queued: its place in the queue, 1 first; else 0
  std::string message;
  std::string title;
  std::string format;         // "xls" or "xlsx"
  std::string created;        // ISO date and time, local
  std::string download_name;  // "Регистър 2027-01-03.xls"
  bool workbook = false;      // a workbook can be downloaded
};

struct ExportQueueOptions {
  std::filesystem::path program;  // docreg itself
  std::filesystem::path folder;   // private (0700), the service's alone
  int at_once = 1;
  int per_clerk = 2;
  std::chrono::seconds keep{30 * 60};
  std::size_t kept_per_clerk = 20;  // exports a clerk may have at once, finished ones included
  std::size_t queued_at_most = 1000;
  std::chrono::seconds stop_within{60};  // a close not obeyed by then kills the export
  std::vector<std::string> environment;  // of the children, "NAME=value"
};

// What a clerk asks for.
struct ExportJob {
  std::string owner;
  std::vector<std::string> arguments;  // the selection's options of `docreg export`
  std::string format = "xls";
  std::string title;
  // The --db value the child reads from its pipe (with the clerk's password under --db-login);
  // empty: the built-in sample registry. Wiped once the child has it.
  std::string db;
  std::string locale;  // LC_ALL of the child: its messages' language
};

// Refusals of Submit: the clerk has too many exports (429), or the service takes none (503).
class TooManyExports : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class NotTaking : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An open workbook for a download.
struct OpenedWorkbook {
  int fd = -1;  // the caller's to close
  off_t size = 0;
  std::string download_name;
  std::string format;
};

class ExportQueue {
 public:
  // Starts the supervising thread. Raises HostError when the folder cannot be made private.
  explicit ExportQueue(ExportQueueOptions options);
  // Kills what still runs, and removes every workbook.
  ~ExportQueue();
  ExportQueue(const ExportQueue&) = delete;
  ExportQueue& operator=(const ExportQueue&) = delete;

  // Queues `job`; its id. Raises TooManyExports or NotTaking.
  std::string Submit(ExportJob job);
  // The export `id` of `owner`; none when there is none (or another clerk's).
  std::optional<ExportStatus> Status(const std::string& owner, const std::string& id);
  // `owner`'s exports, the newest first.
  std::vector<ExportStatus> List(const std::string& owner);
  std::optional<OpenedWorkbook> OpenWorkbook(const std::string& owner, const std::string& id);

  enum class Closed { kNotFound, kClosing, kRemoved };
  // A running export: closed as the user closes the workbook (the rows so far are saved); a
  // queued or finished one: removed with its workbook.
  Closed Close(const std::string& owner, const std::string& id);

  // SIGTERM: no export is taken or started any more (the queued ones end stopped); then, after
  // the grace period, StopRunning closes the running ones as their clerks would.
  void StopTaking();
  void StopRunning();
  // The exports that run (or save) now.
  int Running();
  // Waits until none runs, at most `timeout`; true when none does.
  bool WaitIdle(std::chrono::milliseconds timeout);

 private:
  struct Job;
  void Supervise();
  void Schedule();  // under mutex_
  void Start(Job& job);
  void Settle(Job& job, int status, bool by_signal);
  void Forget(std::map<std::string, std::unique_ptr<Job>>::iterator at);
  ExportStatus StatusOf(const Job& job) const;
  void Wake();

  ExportQueueOptions options_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::unique_ptr<Job>> jobs_;
  std::vector<std::string> queue_;  // the ids of the queued, in order
  bool taking_ = true;
  bool quit_ = false;
  int wake_fd_ = -1;
  std::thread supervisor_;
};

}  // namespace host::serve

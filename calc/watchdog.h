// Bounds docreg's waits for the office. Each call into it runs between Begin and End; a call that
// outlasts its deadline has the connection cut, which ends that call, and every later one, with
// the bridge's error. The deadline is the time limit from the call's start; once the run is asked
// to stop (platform::StopRequested) it is a few seconds, and none at all when the office's process
// is stopped (SIGSTOP), which cannot answer until someone continues it.
#pragma once

#include <rtl/ref.hxx>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "calc/pipe.h"

namespace calc {

class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // The connection that a late call cuts; until there is one, calls are not watched.
  void Watch(const rtl::Reference<PipeConnection>& connection);

  // A call into the office begins or ends. Calls nest: an inner call's end starts the outer
  // call's time anew.
  void Begin();
  void End();

  // Why the connection was cut; empty while it was not.
  std::string CutReason();

  std::chrono::seconds limit() const { return limit_; }

 private:
  void Run();
  // The deadline of the call in progress; the lock is held.
  std::chrono::steady_clock::time_point Deadline() const;

  const std::chrono::seconds limit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  rtl::Reference<PipeConnection> connection_;
  int depth_ = 0;
  std::chrono::steady_clock::time_point started_;
  std::optional<std::chrono::steady_clock::time_point> stop_asked_;
  std::string reason_;
  bool quit_ = false;
  std::thread thread_;
};

}  // namespace calc

#include "calc/watchdog.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "platform/messages.h"

namespace calc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a call may take once the run is asked to stop: an office that answers at all answers
// a call in milliseconds, and saves the register's rows in a few seconds.
constexpr auto kStopGrace = 10s;
// How often the watch looks at the clock and at the request to stop.
constexpr auto kTick = 100ms;

// True when the process `pid` is stopped, as SIGSTOP or a debugger leaves it. Read with the
// system's calls: a process that ends meanwhile is an error of the read, not an exception.
bool Stopped(pid_t pid) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[1024];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n <= 0) return false;
  const std::string_view stat(buffer, static_cast<std::size_t>(n));
  // The state follows the command's name in parentheses, which may itself hold any character.
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state == 'T' || state == 't';
}

}  // namespace

Watchdog::Watchdog(std::chrono::seconds limit) : limit_(limit), thread_([this] { Run(); }) {}

Watchdog::~Watchdog() {
  {
    const std::lock_guard lock(mutex_);
    quit_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void Watchdog::Watch(const rtl::Reference<PipeConnection>& connection) {
  const std::lock_guard lock(mutex_);
  connection_ = connection;
  reason_.clear();
}

void Watchdog::Begin() {
  const std::lock_guard lock(mutex_);
  ++depth_;
  started_ = Clock::now();
}

void Watchdog::End() {
  const std::lock_guard lock(mutex_);
  --depth_;
  started_ = Clock::now();
}

std::string Watchdog::CutReason() {
  const std::lock_guard lock(mutex_);
  return reason_;
}

Clock::time_point Watchdog::Deadline() const {
  Clock::time_point deadline = started_ + limit_;
  if (stop_asked_) deadline = std::min(deadline, std::max(started_, *stop_asked_) + kStopGrace);
  return deadline;
}

void Watchdog::Run() {
  std::unique_lock lock(mutex_);
  while (!quit_) {
    wake_.wait_for(lock, kTick);
    if (quit_ || depth_ == 0 || !connection_.is() || !reason_.empty()) continue;
    const Clock::time_point now = Clock::now();
    if (!stop_asked_ && platform::StopRequested()) stop_asked_ = now;
    if (stop_asked_ && Stopped(connection_->peer())) {
      reason_ =
          "LibreOffice's process is stopped and cannot answer (SIGSTOP; SIGCONT continues it)";
    } else if (now >= Deadline()) {
      reason_ = stop_asked_
                    ? "LibreOffice did not answer within " + std::to_string(kStopGrace.count()) +
                          " seconds of the request to stop"
                    : "LibreOffice did not answer within " + std::to_string(limit_.count()) +
                          " seconds (DOCREG_OFFICE_TIMEOUT sets how long docreg waits)";
    } else {
      continue;
    }
    connection_->Cut();
  }
}

}  // namespace calc

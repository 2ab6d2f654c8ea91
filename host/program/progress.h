// Progress of an export on a terminal: documents done of the total and the rate, on one line of
// standard error redrawn in place at most ten times a second. A disabled meter shows nothing.
#pragma once

#include <chrono>

namespace host {

class ProgressMeter {
 public:
  explicit ProgressMeter(bool enabled) : enabled_(enabled) {}
  ~ProgressMeter() { Clear(); }
  ProgressMeter(const ProgressMeter&) = delete;
  ProgressMeter& operator=(const ProgressMeter&) = delete;

  bool enabled() const { return enabled_; }
  // At `done` documents of `total`; 0 starts the clock of the rate afresh.
  void Update(int done, int total);
  // Removes the line, before other output and at the end; the next Update draws it again.
  void Clear();

 private:
  using Clock = std::chrono::steady_clock;
  bool enabled_;
  bool shown_ = false;
  Clock::time_point start_{};
  Clock::time_point drawn_{};
};

}  // namespace host

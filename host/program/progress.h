// Progress of an export on a terminal: documents done of the total and the rate, then the save of
// the workbook as a phase of its own, on one line of standard error redrawn in place at most ten
// times a second and cut to the terminal's width, so that it never wraps onto new lines. A
// disabled meter shows nothing.
#pragma once

#include <chrono>
#include <string>

#include "platform/files.h"

namespace host {

class ProgressMeter : public platform::SaveListener {
 public:
  explicit ProgressMeter(bool enabled) : enabled_(enabled) {}
  ~ProgressMeter() override { Clear(); }
  ProgressMeter(const ProgressMeter&) = delete;
  ProgressMeter& operator=(const ProgressMeter&) = delete;

  bool enabled() const { return enabled_; }
  // At `done` documents of `total`; 0 starts the clock of the rate afresh.
  void Update(int done, int total);
  // Removes the line, before other output and at the end; the next Update draws it again.
  void Clear();

  // The save of the workbook `path` (the system's name), shown until it ends.
  void SaveStarted(const std::string& path) override;
  void SaveEnded() noexcept override;

 private:
  using Clock = std::chrono::steady_clock;
  // Draws `line` (UTF-8) in place of the one shown.
  void Draw(const std::string& line);
  bool enabled_;
  bool shown_ = false;
  Clock::time_point start_{};
  Clock::time_point drawn_{};
};

// `line` (UTF-8) cut to at most `columns` characters, an ellipsis in place of what is cut.
std::string FitToWidth(const std::string& line, int columns);

}  // namespace host

// The export's progress for a program that runs docreg (docreg serve runs each export so): one
// line of key=value pairs per step, on a file descriptor that the caller opened and names with
// --progress-fd. The lines, each ended by "\n":
//
//   done=N total=M    N documents of M are written (at most twenty a second, and the last)
//   saving=1          the workbook's save has started
//   saved=1           the save has ended (whether it succeeded, the exit status says)
//
// A reader that goes away costs the export nothing: writes that fail are dropped.
#pragma once

#include <chrono>

#include "platform/files.h"

namespace host {

class ProgressPipe : public platform::SaveListener {
 public:
  // Writes to `fd`, which stays the caller's; the save is passed on to `next` (may be null).
  ProgressPipe(int fd, platform::SaveListener* next) : fd_(fd), next_(next) {}

  // At `done` documents of `total`.
  void Update(int done, int total);

  void SaveStarted(const std::string& path) override;
  void SaveEnded() noexcept override;

 private:
  void Write(const char* line, std::size_t size) noexcept;
  int fd_;
  platform::SaveListener* next_;
  int last_done_ = -1;
  std::chrono::steady_clock::time_point written_{};
};

}  // namespace host

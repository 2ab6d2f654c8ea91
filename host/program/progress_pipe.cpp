/*
 * Reports export progress as short text lines on a descriptor and forwards the save events to the
 * next listener. Update drops repeated counts and spaces out the others, while the save lines go
 * out at once.
 */
#include "host/program/progress_pipe.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace host {

void ProgressPipe::Write(const char* line, std::size_t size) noexcept {
  // Lines are short: a pipe takes each in one write (PIPE_BUF), so a reader never sees half.
  while (size > 0) {
    const ssize_t n = ::write(fd_, line, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line += n, size -= static_cast<std::size_t>(n);
  }
}

void ProgressPipe::Update(int done, int total) {
  const auto now = std::chrono::steady_clock::now();
  // `last_done_` starts at -1, so a first count of 0 is still written.
  if (done == last_done_) return;
  // A count arriving 20 ms after the last line is dropped, unless it is 0 or the total.
  if (done != total && done != 0 && now - written_ < std::chrono::milliseconds(50)) return;
  last_done_ = done;
  written_ = now;
  char line[64];
  const int size = std::snprintf(line, sizeof line, "done=%d total=%d\n", done, total);
  Write(line, static_cast<std::size_t>(size));
}

void ProgressPipe::SaveStarted(const std::string& path) {
  Write("saving=1\n", 9);
  if (next_) next_->SaveStarted(path);
}

void ProgressPipe::SaveEnded() noexcept {
  Write("saved=1\n", 8);
  if (next_) next_->SaveEnded();
}

}  // namespace host

#include "host/program/progress.h"

#include <cstdio>

namespace host {

void ProgressMeter::Update(int done, int total) {
  if (!enabled_) return;
  const Clock::time_point now = Clock::now();
  if (done == 0) start_ = now;
  if (shown_ && done != total && now - drawn_ < std::chrono::milliseconds(100)) return;
  drawn_ = now;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  char rate[48] = "";
  if (seconds >= 0.2) std::snprintf(rate, sizeof rate, ", %.0f per second", done / seconds);
  const int percent = total > 0 ? static_cast<int>(100LL * done / total) : 100;
  std::fprintf(stderr, "\r\033[Kdocreg: %d of %d documents (%d%%)%s", done, total, percent, rate);
  std::fflush(stderr);
  shown_ = true;
}

void ProgressMeter::Clear() {
  if (!shown_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  shown_ = false;
}

}  // namespace host

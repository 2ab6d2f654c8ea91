#include "host/program/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

#include "host/program/say.h"
#include "host/registry/i18n.h"

namespace host {
namespace {

// The columns of the terminal on standard error, asked at every draw, as the user may resize
// it; 80 when it does not say.
int TerminalColumns() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

bool Continues(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string FitToWidth(const std::string& line, int columns) {
  if (columns < 1) return "";
  std::size_t characters = 0;
  for (unsigned char c : line) characters += !Continues(c);
  if (characters <= static_cast<std::size_t>(columns)) return line;
  // The first columns - 1 characters, then the ellipsis.
  std::size_t end = 0;
  for (int kept = 0; end < line.size(); ++end) {
    if (!Continues(static_cast<unsigned char>(line[end])) && kept++ == columns - 1) break;
  }
  return line.substr(0, end) + "…";
}

void ProgressMeter::Draw(const std::string& line) {
  // The last column stays free: a line that fills it wraps on some terminals.
  Put("\r\033[K" + FitToWidth(line, TerminalColumns() - 1));
  shown_ = true;
}

void ProgressMeter::Update(int done, int total) {
  if (!enabled_) return;
  const Clock::time_point now = Clock::now();
  if (done == 0) start_ = now;
  if (shown_ && done != total && now - drawn_ < std::chrono::milliseconds(100)) return;
  drawn_ = now;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const int percent = total > 0 ? static_cast<int>(100LL * done / total) : 100;
  std::string line = Fill(Tr("docreg: {} of {} documents ({}%)"),
                          {Grouped(done), Grouped(total), std::to_string(percent)});
  if (seconds >= 0.2)
    line += Fill(Tr(", {} per second"), {Grouped(static_cast<std::int64_t>(done / seconds))});
  Draw(line);
}

void ProgressMeter::SaveStarted(const std::string& path) {
  if (enabled_) Draw(Fill(Tr("docreg: saving {} …"), {FromLocale(path)}));
}

void ProgressMeter::SaveEnded() noexcept { Clear(); }

void ProgressMeter::Clear() {
  if (!shown_) return;
  Put("\r\033[K");
  shown_ = false;
}

}  // namespace host

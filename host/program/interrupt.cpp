#include "host/program/interrupt.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "host/registry/i18n.h"
#include "platform/messages.h"
#include "platform/pending_files.h"

namespace host {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Where the run is: the handler's first signal means something else in each.
enum Phase : int { kBeforeExport, kExporting, kExportOver };

volatile std::sig_atomic_t g_phase = kBeforeExport;
volatile std::sig_atomic_t g_quit_at_once = 0;
volatile std::sig_atomic_t g_close_wanted = 0;
volatile std::sig_atomic_t g_post_at_once = 0;
std::atomic<int> g_close_posted{0};
static_assert(std::atomic<int>::is_always_lock_free, "posted from the signal handler");
volatile std::sig_atomic_t g_signal = 0;
volatile std::sig_atomic_t g_prompting = 0;
volatile std::sig_atomic_t g_prompt_interrupted = 0;

// A text the handler writes. It may only write: the text is made before, in a buffer of its own
// that nothing changes once the handler can see it, and never freed (a signal may come while the
// program's statics go).
class HandlerText {
 public:
  explicit constexpr HandlerText(const char* english) : text_(english) {}
  void Set(const std::string& text) {
    const std::size_t n = std::min(text.size(), sizeof buffer_ - 1);
    std::memcpy(buffer_, text.data(), n);
    buffer_[n] = '\0';
    text_.store(buffer_);
  }
  void Write() const {
    const char* text = text_.load();
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text, std::strlen(text));
  }

 private:
  std::atomic<const char*> text_;
  char buffer_[1024] = {};
};
static_assert(std::atomic<const char*>::is_always_lock_free, "read from the signal handler");

HandlerText g_stopping_before(
    "\ndocreg: stopping before the export has begun; nothing is written\n");
HandlerText g_stopping_ctrl_c(
    "\ndocreg: stopping the export; the workbook keeps what is written (Ctrl-C again quits at "
    "once)\n");
HandlerText g_stopping("\ndocreg: stopping the export; the workbook keeps what is written\n");
HandlerText g_quit("\ndocreg: quit at once; the file chosen for the export is as it was before\n");
HandlerText g_quit_kept(
    "\ndocreg: quit at once; the export had ended, and the file chosen for it keeps what it "
    "wrote\n");
HandlerText g_quit_not_back(
    "\ndocreg: quit at once; what the file chosen for the export held could not be put back; "
    "the next export of that file puts it back\n");

// The pipe behind InterruptWakeFd: the handler writes a byte to its end [1].
int g_wake[2] = {-1, -1};

// Wakes whatever watches InterruptWakeFd; safe in the handler.
void Wake() {
  if (g_wake[1] >= 0) {
    [[maybe_unused]] const ssize_t written = ::write(g_wake[1], "", 1);
  }
}

void PostClose() {
  if (g_close_posted.exchange(1) == 0) platform::PostUserClose();
}

// Ends the program by the signal's default action, after the end at once's undoing: the signal,
// sent again to the process with its default handling, ends it at once through any thread that
// does not wait on it (this one does while its handler runs), so that the others stop soon.
void QuitNow(int signo, bool say) {
  const platform::UndoneAtOnce undone = platform::UndoAtOnce();
  if (say)
    (undone == platform::UndoneAtOnce::kNewWorkbook  ? g_quit_kept
     : undone == platform::UndoneAtOnce::kNotPutBack ? g_quit_not_back
                                                     : g_quit)
        .Write();
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signo, &fallback, nullptr);
  ::kill(::getpid(), signo);
}

// Only async-signal-safe calls here.
void OnSignal(int signo) {
  if (g_quit_at_once) {
    QuitNow(signo, false);
    return;
  }
  Wake();
  if (g_prompting) {
    // Ctrl-C at a prompt is the user's answer (cancel); the others still end the run.
    if (signo != SIGINT && g_signal == 0) g_signal = signo;
    g_prompt_interrupted = 1;
    return;
  }
  if (g_signal == 0) g_signal = signo;
  if (!g_close_wanted) {
    g_close_wanted = 1;
    // An application that waits for another process (an office) does not wait for ever now.
    platform::PostStopRequest();
    switch (g_phase) {
      case kBeforeExport: g_stopping_before.Write(); break;
      case kExporting:
        if (g_post_at_once) PostClose();
        (signo == SIGINT ? g_stopping_ctrl_c : g_stopping).Write();
        break;
      default: break;
    }
    return;
  }
  // The second one: at once, leaving the files as they were before the export.
  QuitNow(signo, true);
}

}  // namespace

void InstallInterruptHandling() {
  // The pipe is there before the handler can write to it.
  InterruptWakeFd();
  struct sigaction action {};
  action.sa_handler = &OnSignal;
  // One handler at a time: a second signal waits for the first one's handler to end.
  sigemptyset(&action.sa_mask);
  for (const int signo : kSignals) sigaddset(&action.sa_mask, signo);
  // Interrupted reads and writes of files carry on; only the prompts' waits give up.
  action.sa_flags = SA_RESTART;
  for (const int signo : kSignals) sigaction(signo, &action, nullptr);
}

void TranslateInterruptTexts() {
  const auto line = [](const char* text) {
    return ToLocale(std::string("\ndocreg: ") + text + "\n");
  };
  g_stopping_before.Set(line(Tr("stopping before the export has begun; nothing is written")));
  g_stopping_ctrl_c.Set(line(
      Tr("stopping the export; the workbook keeps what is written (Ctrl-C again quits at once)")));
  g_stopping.Set(line(Tr("stopping the export; the workbook keeps what is written")));
  g_quit.Set(line(Tr("quit at once; the file chosen for the export is as it was before")));
  g_quit_kept.Set(line(
      Tr("quit at once; the export had ended, and the file chosen for it keeps what it wrote")));
  g_quit_not_back.Set(
      line(Tr("quit at once; what the file chosen for the export held could not be "
              "put back; the next export of that file puts it back")));
}

void QuitOnInterrupt() {
  g_quit_at_once = 1;
  if (g_signal != 0) QuitNow(g_signal, false);
}

int InterruptSignal() { return g_signal; }

bool StopRequested() { return g_close_wanted != 0; }

InterruptHandler::InterruptHandler() { g_phase = kExporting; }

InterruptHandler::~InterruptHandler() { ExportOver(); }

void InterruptHandler::AtRecordBoundary(bool walk_over) {
  if (g_phase != kExporting) return;
  if (walk_over) g_post_at_once = 1;
  if (g_close_wanted) PostClose();
}

void InterruptHandler::ExportOver() {
  g_phase = kExportOver;
  g_post_at_once = 0;
}

void InterruptHandler::RequestClose() {
  if (g_phase != kExporting || g_close_wanted) return;
  g_close_wanted = 1;
  platform::PostStopRequest();
  if (g_post_at_once) PostClose();
  g_stopping.Write();
}

int InterruptWakeFd() {
  static const int fd = [] {
    // Neither end blocks: the handler must never wait on a full pipe.
    return ::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) == 0 ? g_wake[0] : -1;
  }();
  return fd;
}

bool InterruptHandler::ClosePosted() const { return g_close_posted != 0; }

int InterruptHandler::Signal() const { return g_signal; }

PromptScope::PromptScope() {
  g_prompt_interrupted = 0;
  g_prompting = 1;
}

PromptScope::~PromptScope() { g_prompting = 0; }

bool PromptScope::Interrupted() { return g_prompt_interrupted != 0; }

}  // namespace host

#include "host/program/interrupt.h"

#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "host/program/kept_file.h"
#include "host/registry/i18n.h"
#include "platform/files.h"
#include "platform/messages.h"

namespace host {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

volatile std::sig_atomic_t g_close_wanted = 0;
volatile std::sig_atomic_t g_post_at_once = 0;
volatile std::sig_atomic_t g_export_over = 0;
std::atomic<int> g_close_posted{0};
static_assert(std::atomic<int>::is_always_lock_free, "posted from the signal handler");
volatile std::sig_atomic_t g_signal = 0;
volatile std::sig_atomic_t g_prompting = 0;
volatile std::sig_atomic_t g_prompt_interrupted = 0;

// What the handler says, translated and converted before it is installed: the handler itself may
// only write.
struct Texts {
  std::string stopping_ctrl_c, stopping, quit;
};
Texts g_texts;

// The pipe behind InterruptWakeFd: the handler writes a byte to its end [1].
int g_wake[2] = {-1, -1};

// Wakes whatever watches InterruptWakeFd; safe in the handler.
void Wake() {
  if (g_wake[1] >= 0) {
    [[maybe_unused]] const ssize_t written = ::write(g_wake[1], "", 1);
  }
}

void Write(const char* text) {
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text, std::strlen(text));
}

void PostClose() {
  if (g_close_posted.exchange(1) == 0) platform::PostUserClose();
}

// Only async-signal-safe calls here.
void OnSignal(int signo) {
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
    if (g_post_at_once) PostClose();
    // On a line of its own: the terminal may have echoed ^C after the progress.
    Write("\n");
    Write(signo == SIGINT ? g_texts.stopping_ctrl_c.c_str() : g_texts.stopping.c_str());
    return;
  }
  // The second one: at once, leaving the files as they were before the export.
  platform::RemovePendingFiles();
  RestoreKeptFiles();
  Write("\n");
  Write(g_texts.quit.c_str());
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signo, &fallback, nullptr);
  ::raise(signo);
}

}  // namespace

InterruptHandler::InterruptHandler() {
  g_texts.stopping_ctrl_c = ToLocale(
      std::string("docreg: ") +
      Tr("stopping the export; the workbook keeps what is written (Ctrl-C again quits at once)") +
      "\n");
  g_texts.stopping = ToLocale(std::string("docreg: ") +
                              Tr("stopping the export; the workbook keeps what is written") + "\n");
  g_texts.quit =
      ToLocale(std::string("docreg: ") +
               Tr("quit at once; the file chosen for the export is as it was before") + "\n");
  // A new export: what the last one's signals left in the pipe is no news.
  if (const int fd = InterruptWakeFd(); fd >= 0) {
    char drained[64];
    while (::read(fd, drained, sizeof drained) > 0) {
    }
  }
  g_close_wanted = 0;
  g_post_at_once = 0;
  g_export_over = 0;
  g_close_posted = 0;
  g_signal = 0;
  struct sigaction action {};
  action.sa_handler = &OnSignal;
  // One handler at a time: a second signal waits for the first one's handler to end.
  sigemptyset(&action.sa_mask);
  for (const int signo : kSignals) sigaddset(&action.sa_mask, signo);
  // Interrupted reads and writes of files carry on; only the prompts' waits give up.
  action.sa_flags = SA_RESTART;
  for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &action, &previous_[i]);
}

InterruptHandler::~InterruptHandler() {
  for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &previous_[i], nullptr);
}

void InterruptHandler::AtRecordBoundary(bool walk_over) {
  if (g_export_over) return;
  if (walk_over) g_post_at_once = 1;
  if (g_close_wanted) PostClose();
}

void InterruptHandler::ExportOver() {
  g_export_over = 1;
  g_post_at_once = 0;
}

void InterruptHandler::RequestClose() {
  if (g_export_over || g_close_wanted) return;
  g_close_wanted = 1;
  platform::PostStopRequest();
  if (g_post_at_once) PostClose();
  Write(g_texts.stopping.c_str());
}

int InterruptWakeFd() {
  static const int fd = [] {
    // Neither end blocks: the handler must never wait on a full pipe, nor a drain on an empty one.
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

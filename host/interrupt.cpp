#include "host/interrupt.h"

#include <unistd.h>

#include <cstring>

#include "platform/messages.h"

namespace host {
namespace {

volatile std::sig_atomic_t g_close_posted = 0;
volatile std::sig_atomic_t g_prompting = 0;
volatile std::sig_atomic_t g_prompt_interrupted = 0;

constexpr char kStopping[] =
    "\ndocreg: stopping the export; the workbook keeps what is written (Ctrl-C again quits at "
    "once)\n";

// Only async-signal-safe calls here.
void OnInterrupt(int) {
  if (g_prompting) {
    g_prompt_interrupted = 1;
    return;
  }
  if (g_close_posted) return;
  g_close_posted = 1;
  platform::PostUserClose();
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, kStopping, sizeof kStopping - 1);
  // From now on Ctrl-C ends the program, as it does by default.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(SIGINT, &fallback, nullptr);
}

}  // namespace

InterruptHandler::InterruptHandler() {
  g_close_posted = 0;
  struct sigaction action {};
  action.sa_handler = &OnInterrupt;
  sigemptyset(&action.sa_mask);
  // Interrupted reads and writes of files carry on; only the prompts' waits give up.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &previous_);
}

InterruptHandler::~InterruptHandler() { sigaction(SIGINT, &previous_, nullptr); }

bool InterruptHandler::ClosePosted() const { return g_close_posted != 0; }

PromptScope::PromptScope() {
  g_prompt_interrupted = 0;
  g_prompting = 1;
}

PromptScope::~PromptScope() { g_prompting = 0; }

bool PromptScope::Interrupted() { return g_prompt_interrupted != 0; }

}  // namespace host

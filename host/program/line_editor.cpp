#include "host/program/line_editor.h"

#include <editline/readline.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace host {
namespace {

// The callback interface hands the line to a function: where it goes, for the one prompt that
// waits at a time.
struct Pending {
  bool done = false;
  bool got = false;
  std::string line;
};
Pending* pending = nullptr;

void TakeLine(char* text) {
  pending->done = true;
  if (text) {
    pending->got = true;
    pending->line = text;
    std::free(text);
  }
  rl_callback_handler_remove();
}

}  // namespace

Input EditLine(const PromptScope&, const std::string& prompt, std::string& line) {
  static bool initialized = false;
  if (!initialized) {
    rl_readline_name = "docreg";
    rl_instream = stdin;
    rl_outstream = stderr;
    // Ctrl-C is docreg's to handle (PromptScope), not the editor's.
    rl_catch_signals = 0;
    initialized = true;
  }
  Pending state;
  pending = &state;
  // The poll below waits; the editor reads what is there, a key at a time.
  rl_callback_handler_install(prompt.c_str(), TakeLine);
  while (!state.done) {
    // A signal that came before the wait began interrupts no poll: it is looked for on each
    // round, and the wait is cut into short ones so that such a signal is seen.
    if (PromptScope::Interrupted()) {
      rl_callback_handler_remove();
      pending = nullptr;
      return Input::kInterrupted;
    }
    pollfd input{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&input, 1, 200);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    rl_callback_read_char();
  }
  if (!state.done) rl_callback_handler_remove();
  pending = nullptr;
  if (!state.got) return Input::kEnd;
  line = state.line;
  if (!line.empty()) add_history(line.c_str());
  return Input::kLine;
}

}  // namespace host

// Ctrl-C while an export runs. The first one is the user closing the workbook in the spreadsheet
// application: it posts platform::PostUserClose(), which the application handles at its next
// call, and says so on standard error. The second one ends the program at once. While the host
// waits at a prompt of its own, Ctrl-C leaves the prompt instead.
#pragma once

#include <csignal>

namespace host {

// Handles Ctrl-C while it exists; the earlier handling comes back when it goes.
class InterruptHandler {
 public:
  InterruptHandler();
  ~InterruptHandler();
  InterruptHandler(const InterruptHandler&) = delete;
  InterruptHandler& operator=(const InterruptHandler&) = delete;

  // True once a Ctrl-C has posted the close.
  bool ClosePosted() const;

 private:
  struct sigaction previous_ {};
};

// While one exists, Ctrl-C only ends the wait at a prompt: Interrupted() becomes true and a
// waiting read gives up.
class PromptScope {
 public:
  PromptScope();
  ~PromptScope();
  PromptScope(const PromptScope&) = delete;
  PromptScope& operator=(const PromptScope&) = delete;

  // True once Ctrl-C was pressed while this prompt waited.
  static bool Interrupted();
};

}  // namespace host

// Ctrl-C, SIGTERM and SIGHUP while an export runs. The first one is the user closing the workbook
// in the spreadsheet application: it posts platform::PostUserClose(), which the application
// handles at its next call, and says so on standard error. While the documents are walked the
// close waits for the next record, so that the saved workbook ends with a whole document's row
// and the count told to the user is the count in the file; the run then ends with the signal's
// status (128 + its number: 130, 143, 129). A second one ends the program at once, after removing
// the save's temporary files and putting back the previous file (RestoreKeptFiles). While the host
// waits at a prompt of its own, the signal leaves the prompt instead.
#pragma once

#include <csignal>

namespace host {

// Handles SIGINT, SIGTERM and SIGHUP while it exists; the earlier handling comes back when it
// goes.
class InterruptHandler {
 public:
  InterruptHandler();
  ~InterruptHandler();
  InterruptHandler(const InterruptHandler&) = delete;
  InterruptHandler& operator=(const InterruptHandler&) = delete;

  // Called at every move of the documents: a close that a signal wants is posted now. With
  // `walk_over` (past the last record) a later signal posts it at once.
  void AtRecordBoundary(bool walk_over);

  // The plug-in has returned: a later signal posts no close (no workbook of the export is open,
  // and the recovery files are being written); the first one is only counted.
  void ExportOver();

  // The user asked for the close in a window (the progress window's button): as the first
  // signal does, without a signal's status.
  void RequestClose();

  // True once a signal has posted the close.
  bool ClosePosted() const;
  // The first signal that came (not a Ctrl-C at a prompt, which is an answer); 0 when none.
  int Signal() const;

 private:
  struct sigaction previous_[3]{};
};

// A descriptor that becomes readable when a signal comes while an InterruptHandler exists, and
// stays so until the next InterruptHandler is made: a wait that a signal cannot interrupt by
// itself (the windows' main loop, which polls its own descriptors) watches it to end. -1 when the
// system gave no pipe for it.
int InterruptWakeFd();

// While one exists, a signal only ends the wait at a prompt: Interrupted() becomes true and a
// waiting read gives up.
class PromptScope {
 public:
  PromptScope();
  ~PromptScope();
  PromptScope(const PromptScope&) = delete;
  PromptScope& operator=(const PromptScope&) = delete;

  // True once a signal came while this prompt waited.
  static bool Interrupted();
};

}  // namespace host

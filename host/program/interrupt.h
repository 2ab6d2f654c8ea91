// Ctrl-C, SIGTERM and SIGHUP. docreg handles them from the first thing main() does until the
// process exits, so that no signal ends a run by the default action while files are open or half
// written.
//
// During an export the first one is the user closing the workbook in the spreadsheet
// application: it posts platform::PostUserClose(), which the application handles at its next
// call, and says so on standard error. While the documents are walked the close waits for the
// next record, so that the saved workbook ends with a whole document's row and the count told to
// the user is the count in the file. Before the plug-in runs it stops the export before anything
// is written; after the plug-in has returned it is only counted. Either way the run ends with the
// signal's status (128 + its number: 130, 143, 129). A second one ends the program at once, after
// platform::UndoAtOnce() (the temporary files go, the previous file comes back). For the other
// commands a signal ends the program at once in the same way. While the host waits at a prompt of
// its own, the signal leaves the prompt instead.
#pragma once

#include <csignal>

namespace host {

// Installs the handling, for the rest of the process. First thing in main().
void InstallInterruptHandling();
// The texts the handler writes, in the user's language and character set: once, after
// InitMessages(). Until then it writes them in English.
void TranslateInterruptTexts();
// For a command that is no export: a signal ends the program at once, and one that came before
// this, now.
void QuitOnInterrupt();

// The first signal that came (not a Ctrl-C at a prompt, which is an answer); 0 when none.
int InterruptSignal();
// True once a signal asked for the export to stop.
bool StopRequested();

// The plug-in's run, while it exists: a signal closes the workbook (above).
class InterruptHandler {
 public:
  InterruptHandler();
  // ExportOver().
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
  // InterruptSignal().
  int Signal() const;
};

// A descriptor that becomes readable when a signal comes (but the one that ends the program at
// once), and stays so: a wait that a signal cannot cut short by itself (the windows' main loop,
// which polls its own descriptors) watches it to end. -1 when the system gave no pipe for it.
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

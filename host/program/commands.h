// docreg's commands. Each returns the program's exit status; errors that end a command come out
// as exceptions (HostError and the runtime's), for main to report.
#pragma once

#include "host/program/cli.h"

namespace host {

enum ExitStatus : int {
  kExitDone = 0,
  kExitError = 1,
  kExitUsage = 2,
  kExitIncomplete = 3,  // saved, but values or queries failed
  kExitStopped = 130,   // stopped by Ctrl-C, as the shell counts a SIGINT
};

// Loads the plug-in, prints its display name, and runs one export of the registry through it:
// InitDLL, SaveData, FreeDLL, unload. Reports on standard error what the user must know: the
// error that ended the export, a stop by Ctrl-C and the partial workbook, replaced characters,
// reads and queries that failed, recovery files, a cancelled dialog, the saved file. The status is
// kExitDone only when the workbook was saved and every read and query succeeded, or the dialog
// was cancelled; kExitIncomplete when it was saved with failures; kExitError when nothing was
// saved. Without --output and without a terminal to ask on, raises UsageError.
int RunExport(const ExportOptions& options);

// Writes a sample registry.
int RunSample(const SampleOptions& options);

// Prints the plug-ins of the plug-in folder, one a line: file name, a tab, display name.
int ListPlugins();

}  // namespace host

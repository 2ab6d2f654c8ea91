// Keeping what an export made when it ended before saving it. The spreadsheet application holds
// its workbooks in this process; a real one would keep them open in front of the user, here they
// would go with the program. So the host writes every workbook left with unsaved changes to a
// recovery file before it ends.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace host {

struct Recovery {
  std::string path;   // the file written, or the one that could not be written
  std::string error;  // empty when it was written
};

// Writes each workbook of the running spreadsheet application that has unsaved changes (with
// `with_saved`, every workbook: its file is about to be put back as it was) to a new recovery
// file beside `chosen` (beside the file a link leads to), in `chosen`'s format; when that format
// cannot hold it (or fails otherwise), in .xlsx; when neither can be written there, in the first
// of the fallback folders that takes it (platform::SaveRecovery, platform::FallbackFolders). The
// files have `permissions` beside `chosen`, 600 in the fallback folders. Nothing when no
// application runs.
std::vector<Recovery> RecoverUnsavedWorkbooks(const std::string& chosen, bool with_saved,
                                              mode_t permissions);

// True when the running spreadsheet application holds a workbook with unsaved changes.
bool AnyUnsavedWorkbook();

// True when the running spreadsheet application holds a workbook saved as the file `path`, with
// no change since: the sign that an export went through.
bool WorkbookSavedAs(const std::string& path);

// True when the running spreadsheet application holds a workbook whose file is `path`.
bool WorkbookOpen(const std::string& path);

}  // namespace host

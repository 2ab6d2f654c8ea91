// Keeping what an export made when it ended before saving it. The spreadsheet application holds
// its workbooks in this process; a real one would keep them open in front of the user, here they
// would go with the program. So the host writes every workbook left with unsaved changes to a
// recovery file before it ends.
#pragma once

#include <string>
#include <vector>

namespace host {

// The recovery file beside `chosen` with the extension `ext` (".xls"): "a/register.xls" gives
// "a/register.recovered.xls", and with `n` above 1 "a/register.recovered-2.xls".
std::string RecoveryPath(const std::string& chosen, const std::string& ext, int n);

struct Recovery {
  std::string path;   // the file written, or the one that could not be written
  std::string error;  // empty when it was written
};

// The folders where a recovery file goes when it cannot go beside the chosen file, in order: the
// user's state folder ($XDG_STATE_HOME/docreg, else ~/.local/state/docreg), then the temporary
// folder ($TMPDIR, else /tmp).
std::vector<std::string> FallbackFolders();

// Writes each workbook of the running spreadsheet application that has unsaved changes (with
// `with_saved`, every workbook: its file is about to be put back as it was) to the first recovery
// file beside `chosen` that does not exist yet, in `chosen`'s format; when that format cannot
// hold it (or fails otherwise), in .xlsx; when neither can be written there, in the first of the
// FallbackFolders that takes it (created when missing). Nothing when no application runs.
std::vector<Recovery> RecoverUnsavedWorkbooks(const std::string& chosen, bool with_saved);

// True when the running spreadsheet application holds a workbook with unsaved changes.
bool AnyUnsavedWorkbook();

// True when the running spreadsheet application holds a workbook saved as the file `path`, with
// no change since: the sign that an export went through.
bool WorkbookSavedAs(const std::string& path);

// True when the running spreadsheet application holds a workbook whose file is `path`.
bool WorkbookOpen(const std::string& path);

}  // namespace host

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

// Writes each workbook of the running spreadsheet application that has unsaved changes to the
// first recovery file beside `chosen` that does not exist yet, in `chosen`'s format; when that
// format cannot hold it (or fails otherwise), in .xlsx. Nothing when no application runs.
std::vector<Recovery> RecoverUnsavedWorkbooks(const std::string& chosen);

// True when the running spreadsheet application holds a workbook saved as the file `path`, with
// no change since: the sign that an export went through.
bool WorkbookSavedAs(const std::string& path);

}  // namespace host

// Writing a workbook to a file.
#pragma once

#include <string>

#include "sheets/model.h"

namespace sheets {

// Writes every sheet of `book` to `path`, the system's name of the file (in the locale's character
// set: platform::SystemFileName). A name ending in ".xlsx" (any case) is written
// as Office Open XML; every other name as the Excel 97-2003 binary format.
//
// The file is written under a temporary name in the same folder (platform::SaveFile,
// ".NAME.save-*.tmp") and put in place of `path` once it is whole, so an existing file is
// replaced only by a complete one, with its permissions and owner, and a failed save leaves it as
// it was. A symbolic link is written through: the file it leads to gets the workbook. Temporary
// files of `path` that a killed process left are removed first.
// Raises platform::EOleException with a message for the user: the target is no regular file
// (platform::InspectTarget's refusals: a folder, a pipe, a link to nothing, ...), the file or its
// folder is read-only, the folder cannot be written, the disk is full, or a sheet exceeds what the
// format holds (.xls: 65,536 rows, 256 columns; the message names .xlsx as the way out).
void SaveBook(const Book& book, const std::string& path);

}  // namespace sheets

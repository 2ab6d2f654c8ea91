// Office Open XML workbooks, written with libxlsxwriter.
#pragma once

#include <string>

#include "sheets/model.h"

namespace sheets {

struct XlsxOptions {
  // Rows go to a temporary file as they are written, so memory stays flat however long the
  // sheet is; texts are then stored in their cells instead of a shared table. Only in this mode
  // does a failed write to the library's temporary files come to light.
  bool constant_memory = true;
  // Where the library keeps its temporary files; empty for the system's temporary folder.
  std::string temp_folder;
};

// Writes `book` to the file `path` (UTF-8), replacing what it holds. Raises std::system_error
// when the file cannot be written and std::runtime_error with the library's reason for any
// other failure of the library.
void WriteXlsx(const Book& book, const std::string& path, const XlsxOptions& options = {});

}  // namespace sheets

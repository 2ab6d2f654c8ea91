// Office Open XML workbooks (.xlsx): the package written directly, its parts made and deflated in
// chunks on the CPUs the process may use and streamed into the zip container.
#pragma once

#include <string>

#include "sheets/model.h"

namespace sheets {

struct XlsxOptions {
  // For the reference writer on libxlsxwriter (sheets/xlsx_library_writer.h) only: its
  // constant-memory mode, and where it keeps its temporary files (empty for the system's
  // temporary folder). The package writer holds no temporary files and needs neither.
  bool constant_memory = true;
  std::string temp_folder;
  // Threads that make and deflate the large parts; 0 for as many as the process may use CPUs,
  // at most 16.
  unsigned threads = 0;
};

// Writes `book` to the file `path` (UTF-8), replacing what it holds: the workbook, one sheet part
// per sheet, the shared strings (every text of the book's store but the empty one, so equal
// texts are stored once when the store holds them once) and the styles (one cell format per style
// of the book's table, so a cell's format number is its style id). Raises std::system_error when
// the file cannot be written; std::bad_alloc when memory runs out.
void WriteXlsx(const Book& book, const std::string& path, const XlsxOptions& options = {});
// The same into the open file `fd`, which the caller made empty and closes.
void WriteXlsx(const Book& book, int fd, const XlsxOptions& options = {});

}  // namespace sheets

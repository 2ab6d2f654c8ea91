// Office Open XML workbooks written with libxlsxwriter: the reference that the package writer
// (sheets/xlsx_writer.h) is tested and measured against. Not part of the application.
#pragma once

#include <string>

#include "sheets/model.h"
#include "sheets/xlsx_writer.h"

namespace sheets {

// Writes `book` to the file `path` (UTF-8) through libxlsxwriter, with its constant-memory mode
// and temporary folder as `options` say. Raises std::system_error when the file cannot be
// written and std::runtime_error with the library's reason for any other failure.
void WriteXlsxWithLibrary(const Book& book, const std::string& path,
                          const XlsxOptions& options = {});

}  // namespace sheets

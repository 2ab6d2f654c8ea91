// The Excel 97-2003 binary format: BIFF8 records in a compound document.
#pragma once

#include <cstdint>

#include "sheets/model.h"

namespace sheets {

// The grid of the format.
inline constexpr std::uint32_t kXlsMaxRows = 65536;
inline constexpr std::uint32_t kXlsMaxColumns = 256;
// Cell formats (XF records of cells) the format holds.
inline constexpr std::size_t kXlsMaxCellFormats = 4000;

// Raises platform::EOleException when a sheet of `book` has a cell, a merged area or a set row
// height beyond the grid; the message names the sheet, the limits and .xlsx as the way out.
// Column widths and formats past the last column are no error: a run of columns that reaches
// beyond it is cut to the grid, one that lies wholly beyond it is left out; so are the filter's
// range, the print titles and the frozen panes.
void CheckXlsLimits(const Book& book);

// Writes `book` into `fd`, an empty file open for writing that stays the caller's. Expects
// CheckXlsLimits to have passed. Raises platform::EOleException when the book uses more than
// kXlsMaxCellFormats cell formats, std::system_error when writing fails.
void WriteXls(const Book& book, int fd);

}  // namespace sheets

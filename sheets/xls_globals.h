// The workbook globals of an .xls file: the substream before the sheets, with the book's fonts,
// formats, cell formats, palette, sheet list, built-in names, the drawing group of the filter
// buttons and the shared string table.
#pragma once

#include <cstdint>
#include <vector>

#include "sheets/cfb.h"
#include "sheets/model.h"
#include "sheets/xls_tables.h"

namespace sheets::xls {

// Writes the globals of `book`; returns, per sheet, the stream position where its BOUNDSHEET
// record keeps the sheet's position, for the caller to patch once the sheet is written.
std::vector<std::uint64_t> WriteGlobals(CompoundFileWriter& out, const Book& book,
                                        const WorkbookTables& tables);

}  // namespace sheets::xls

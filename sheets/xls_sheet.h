// A worksheet of an .xls file: its substream of records, from the page setup and the column
// settings through the cell table (rows in blocks of 32 with their DBCELL and the INDEX that
// finds them) to the window, the frozen panes, the filter buttons and the merged areas.
#pragma once

#include <cstdint>

#include "sheets/cfb.h"
#include "sheets/model.h"
#include "sheets/xls_tables.h"

namespace sheets::xls {

// Writes `sheet` of `book` as one worksheet substream. `selected`: the sheet is the one the
// workbook opens on. `drawing`: the number of the sheet's drawing, for a sheet with filter
// buttons (xls_drawing.h).
void WriteSheet(CompoundFileWriter& out, const Book& book, const Sheet& sheet,
                const WorkbookTables& tables, bool selected, std::uint32_t drawing);

}  // namespace sheets::xls

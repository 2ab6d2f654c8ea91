// A range of a worksheet, with its font, fill and borders: a handle on the office's cell range,
// made for each call that returns one.
#pragma once

#include <com/sun/star/sheet/XSpreadsheet.hpp>
#include <com/sun/star/table/XCellRange.hpp>

#include "calc/workbook.h"
#include "export/excel.h"

namespace calc {

// The range `range` of `sheet` in `book`, and the same range of the book's copy (or null).
ComPtr<excel::Range> MakeRange(ComPtr<WorkbookObject> book,
                               const Reference<css::sheet::XSpreadsheet>& sheet,
                               const Reference<css::table::XCellRange>& range,
                               ComPtr<excel::Range> copy);

}  // namespace calc

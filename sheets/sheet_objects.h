// The objects below a workbook: its worksheets, each worksheet, and the range with its font, fill
// and borders. They are small handles (the workbook, a sheet's position, a rectangle), made for
// each call that returns one.
#pragma once

#include "export/excel.h"
#include "sheets/workbook.h"

namespace sheets {

// The worksheets collection of `book`.
ComPtr<excel::Worksheets> MakeWorksheets(ComPtr<WorkbookObject> book);

// The window of `book`, showing its first sheet.
ComPtr<excel::Window> MakeWindow(ComPtr<WorkbookObject> book);

}  // namespace sheets

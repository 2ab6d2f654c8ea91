// The objects between a workbook and its ranges: its worksheets, each worksheet, and its window.
#pragma once

#include "calc/workbook.h"
#include "export/excel.h"

namespace calc {

// The worksheets collection of `book`.
ComPtr<excel::Worksheets> MakeWorksheets(ComPtr<WorkbookObject> book);

// The window of `book`: its split and frozen panes.
ComPtr<excel::Window> MakeWindow(ComPtr<WorkbookObject> book);

}  // namespace calc

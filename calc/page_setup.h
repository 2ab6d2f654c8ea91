// A worksheet's page setup, on the sheet's page style in the office.
#pragma once

#include <com/sun/star/sheet/XSpreadsheet.hpp>

#include "calc/workbook.h"
#include "export/excel.h"

namespace calc {

// The page setup of `sheet` in `book`, and the copy's page setup of the same sheet (or null).
ComPtr<excel::PageSetup> MakePageSetup(ComPtr<WorkbookObject> book,
                                       const Reference<css::sheet::XSpreadsheet>& sheet,
                                       ComPtr<excel::PageSetup> copy);

}  // namespace calc

// A worksheet's page setup, on the sheet's page style in the office.
#pragma once

#include <com/sun/star/sheet/XSpreadsheet.hpp>

#include "calc/workbook.h"
#include "export/excel.h"

namespace calc {

ComPtr<excel::PageSetup> MakePageSetup(ComPtr<WorkbookObject> book,
                                       const Reference<css::sheet::XSpreadsheet>& sheet);

}  // namespace calc

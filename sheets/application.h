// The engine's entry for code in the same process (tests, tools): the spreadsheet application
// without going through the class table. Other clients reach it by its class id
// (excel::CLSID_Application), which libdocsheets.so answers with the same instance.
#pragma once

#include "export/excel.h"
#include "sheets/model.h"

namespace sheets {

using platform::ComPtr;

// The process's application: the running one, or a new one, which is then entered in the table
// of running objects. It runs until Quit; letting go of every reference does not end it.
ComPtr<excel::Application> StartApplication();

// The model behind a workbook of this engine. Raises when the workbook has closed or is not one
// of the engine's.
const Book& ModelOf(const ComPtr<excel::Workbook>& workbook);

}  // namespace sheets

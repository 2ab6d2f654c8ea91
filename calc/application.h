// The automation surface (export/excel.h) on a LibreOffice Calc that runs as a process of its own.
// Every call is forwarded to the office over its UNO bridge; a call that the office refuses
// raises EOleException with the office's message.
#pragma once

#include "export/excel.h"

namespace calc {

// The process's application over the office: the running one, or a new one, entered in the table
// of running objects. Connecting to the office waits until the first call.
platform::ComPtr<excel::Application> StartApplication();

}  // namespace calc

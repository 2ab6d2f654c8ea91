// The window system's input, reduced to what a user can do to the spreadsheet application from
// outside while a client waits in a call: close the workbook in front.
//
// Posting is safe from a signal handler. The application takes what was posted at its next call
// on its own thread, the way a window's messages are handled while its thread waits in a call.
#pragma once

namespace platform {

// Asks the application to close its active workbook, as a user closing its window does.
void PostUserClose() noexcept;

// Takes one pending close request; false when there is none.
bool TakeUserClose() noexcept;

// True when a close request is pending (cheap; for the application's per-call check).
bool UserClosePending() noexcept;

// The user asked the run to stop (a signal came). The close is posted when the client is ready
// for it; meanwhile an application that waits in a call for another process, which may never
// answer, gives up the wait within seconds. The request stands until the process ends.
void PostStopRequest() noexcept;
bool StopRequested() noexcept;

}  // namespace platform

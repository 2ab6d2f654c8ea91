// Handing a saved file to the desktop, as the spreadsheet application would show it.
#pragma once

#include <string>

namespace host {

// True when there is a display to show windows on (X11 or Wayland).
bool HaveDisplay();

// Opens `path` with the desktop's opener (xdg-open) and waits for the opener to return. Raises
// HostError when it cannot be started or reports a failure.
void OpenWithDesktop(const std::string& path);

}  // namespace host

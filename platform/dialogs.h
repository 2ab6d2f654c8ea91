// The save-file dialog component.
#pragma once

#include "platform/strings.h"

namespace platform {

class TSaveDialog {
 public:
  AnsiString Title;
  AnsiString Filter;
  // Added, after a full stop, to a name that the user gives without an extension.
  AnsiString DefaultExt;
  // The name the dialog starts with; after a successful Execute, the name the user chose.
  AnsiString FileName;

  // Shows the dialog, owned by the application's window. True when the user chose a name (which
  // may be blank), false when the dialog was cancelled or there is no screen to show it on.
  bool Execute();
};

}  // namespace platform

// The application object, the modal message box and the user-interface backend behind them.
//
// Neither the message box nor the save-file dialog talks to a screen or a terminal itself: each
// hands its request to the UserInterface that the host installed. Tests install a scripted one.
// With none installed a message goes to standard error and a dialog counts as cancelled.
//
// The backend is the process's window system and lives in the shared runtime. The application
// object, the message box and the save-file dialog are the component library's: every module
// links its own copy of them (docforms), so each loaded module has an application object of its
// own, whose owner window starts at 0 when the module is loaded, is changed only by that module
// and goes with it when it is unloaded.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/strings.h"

namespace platform {

// A window handle; 0 is no window.
using HWND = std::uintptr_t;

// The module's application object. Its Handle is the owner window of the windows that the
// module opens; it is 0 (no owner) until the module sets it.
class TApplication {
 public:
  HWND Handle() const { return handle_; }
  void SetHandle(HWND handle) { handle_ = handle; }

 private:
  HWND handle_ = 0;
};

// The application object of the calling module.
TApplication& Application();

// What a save-file dialog asks of the user.
struct SaveDialogRequest {
  AnsiString title;        // the caption
  AnsiString filter;       // "Description|*.ext" pairs, separated by "|"
  AnsiString default_ext;  // without the full stop
  AnsiString file_name;    // the name the dialog starts with
  HWND owner = 0;
};

// The screen, as far as the runtime's dialogs use it.
class UserInterface {
 public:
  virtual ~UserInterface();
  // Shows a save-file dialog and waits for it. The name the user chose, as typed, or nullopt
  // when the dialog was cancelled.
  virtual std::optional<AnsiString> ExecuteSaveDialog(const SaveDialogRequest& request) = 0;
  // Shows a modal message box with `text` and waits until the user closes it.
  virtual void ShowMessage(const AnsiString& text, HWND owner) = 0;
};

// Installs the process's backend (nullptr: none) and returns the one it replaces. The caller
// keeps ownership and keeps it alive while installed.
UserInterface* SetUserInterface(UserInterface* ui);

// The installed backend, or nullptr.
UserInterface* CurrentUserInterface();

// A modal message box owned by the calling module's Application().Handle(); returns when the
// user has closed it.
void ShowMessage(const AnsiString& text);

}  // namespace platform

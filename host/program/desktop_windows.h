// The host's windows as docreg's window module (docreg-gtk.so) provides them: the main window,
// the save-file dialog, the message boxes and the export's progress. docreg loads the module only
// when it is about to show a window, so that a run on the terminal, from a script or from cron
// never loads the desktop's toolkit (some sixty libraries).
//
// The module and docreg are built together from one tree: the interface is C++, and only its
// factory has C linkage, so that dlsym finds it by a plain name.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/forms.h"

namespace host {

class DesktopWindows {
 public:
  virtual ~DesktopWindows() = default;

  // The main window's handle, for InitDLL: the owner of the plug-in's dialogs. 0 when opened for
  // message boxes alone.
  virtual platform::HWND Handle() const = 0;

  // Shows `done` documents of `total` written, or with `saving` the workbook being saved, and
  // dispatches what waits (a press of the close button among it).
  virtual void ShowProgress(int done, int total, bool saving) = 0;
  // Called when the user presses the main window's close button or closes the window while the
  // export runs; the button goes insensitive. Null: neither is offered.
  virtual void SetCloseHandler(std::function<void()> on_close) = 0;

  // The desktop's save-file dialog, transient for the window `request.owner` stands for when that
  // is the main window. The chosen file, absolute, or nullopt when cancelled.
  virtual std::optional<std::string> ChooseFile(const platform::SaveDialogRequest& request) = 0;
  // A modal message box with `text` (UTF-8, lines split at LF), transient for `owner`'s window
  // like ChooseFile; returns when the user has closed it. `error` shows it as an error.
  virtual void ShowMessage(const std::string& text, platform::HWND owner, bool error) = 0;

  // Removes the main window from the screen; does nothing when there is none (any more).
  virtual void CloseMainWindow() = 0;
};

// The module's one export. Opens the display and, with `main_window`, shows the main window
// headed `title` with `registry` below it (both UTF-8, `title` empty for the program's name).
// Once the descriptor `interrupted` (-1: none) is readable, a signal has come: the dialog and the
// message box that wait are closed as if cancelled, and later ones are not shown (the run ends,
// and its messages go to standard error). Returns an object that the caller deletes, or nullptr
// when the display cannot be opened.
using OpenDesktopWindowsFn = DesktopWindows* (*)(const char* title, const char* registry,
                                                 bool main_window, int interrupted);
inline constexpr const char* kOpenDesktopWindows = "DocregOpenDesktopWindows";
// The module's file, in docreg's library folder (beside the plug-ins).
inline constexpr const char* kDesktopWindowsModule = "docreg-gtk.so";

}  // namespace host

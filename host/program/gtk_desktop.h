// The host's windows on a desktop (GTK 4): the register's main window, which owns the plug-in's
// dialogs and shows the export's progress, and the save-file dialog and message boxes in place of
// the terminal's. They are docreg's window module (desktop_windows.h), loaded by the first Open.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "host/program/desktop_windows.h"
#include "host/program/terminal.h"
#include "host/registry/errors.h"
#include "platform/forms.h"

namespace host {

// The window module does not load (it is missing, or a library that it needs is): what() names
// the module and gives the loader's reason.
class WindowModuleError : public HostError {
 public:
  using HostError::HostError;
  ~WindowModuleError() override;
};

class GtkDesktop {
 public:
  // Opens the display and shows the main window, headed `title` with `registry` below it (both
  // UTF-8). nullptr when GTK cannot open a display; raises WindowModuleError when the window
  // module does not load.
  static std::unique_ptr<GtkDesktop> Open(const std::string& title, const std::string& registry);
  // Opens the display for message boxes alone, with no main window; nullptr and errors as Open.
  static std::unique_ptr<GtkDesktop> OpenForMessages();
  ~GtkDesktop();
  GtkDesktop(const GtkDesktop&) = delete;
  GtkDesktop& operator=(const GtkDesktop&) = delete;

  // The main window's handle, for InitDLL: the owner of the plug-in's dialogs.
  platform::HWND Handle() const { return windows_->Handle(); }

  // Shows `done` documents of `total` written, or with `saving` the workbook being saved, and
  // dispatches what waits (a press of the close button among it).
  void ShowProgress(int done, int total, bool saving) {
    windows_->ShowProgress(done, total, saving);
  }
  // Called when the user presses the main window's close button or closes the window while the
  // export runs; the button goes insensitive. Null: neither is offered.
  void SetCloseHandler(std::function<void()> on_close) {
    windows_->SetCloseHandler(std::move(on_close));
  }

  // The save-file dialog (the desktop's own, through GtkFileChooserNative), transient for the
  // window `owner` stands for when that is the main window. The chosen file, absolute, or
  // nullopt when cancelled.
  std::optional<std::string> ChooseFile(const platform::SaveDialogRequest& request) {
    return windows_->ChooseFile(request);
  }
  // A modal message box with `text` (UTF-8, lines split at LF), transient for `owner`'s window
  // like ChooseFile; returns when the user has closed it. `error` shows it as an error.
  void ShowMessage(const std::string& text, platform::HWND owner, bool error = false) {
    windows_->ShowMessage(text, owner, error);
  }

  // Removes the main window from the screen: the export is over.
  void CloseMainWindow() { windows_->CloseMainWindow(); }

 private:
  // The desktop over the module's `windows`; nullptr for null.
  static std::unique_ptr<GtkDesktop> Adopt(DesktopWindows* windows);
  explicit GtkDesktop(std::unique_ptr<DesktopWindows> windows) : windows_(std::move(windows)) {}
  std::unique_ptr<DesktopWindows> windows_;
};

// The plug-in's dialogs as GTK windows. What the dialog does with the name it gets (the default
// extension, the files it refuses, the answer given on the command line) is the terminal's:
// only the asking and the message boxes differ.
class GtkUserInterface : public TerminalUserInterface {
 public:
  GtkUserInterface(Options options, GtkDesktop& desktop);

  void ShowMessage(const platform::AnsiString& text, platform::HWND owner) override;

 protected:
  // Shows the dialog until it is cancelled or gives a file that can be written; a file that
  // cannot is explained in a message box and the dialog comes again.
  std::optional<std::string> Ask(const platform::SaveDialogRequest& request) override;

 private:
  GtkDesktop& desktop_;
};

}  // namespace host

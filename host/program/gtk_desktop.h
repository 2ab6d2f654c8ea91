// The host's windows on a desktop (GTK 4): the register's main window, which owns the plug-in's
// dialogs and shows the export's progress, and the save-file dialog and message boxes in place of
// the terminal's. They are docreg's window module (desktop_windows.h), loaded by the first open.
#pragma once

#include <memory>
#include <optional>
#include <string>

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

// Opens the display and shows the main window, headed `title` with `registry` below it (both
// UTF-8). nullptr when GTK cannot open a display; raises WindowModuleError when the window module
// does not load.
std::unique_ptr<DesktopWindows> OpenDesktop(const std::string& title, const std::string& registry);
// Opens the display for message boxes alone, with no main window; nullptr and errors as
// OpenDesktop.
std::unique_ptr<DesktopWindows> OpenDesktopForMessages();

// The plug-in's dialogs as GTK windows. What the dialog does with the name it gets (the default
// extension, the files it refuses, the answer given on the command line) is the terminal's:
// only the asking and the message boxes differ.
class GtkUserInterface : public TerminalUserInterface {
 public:
  GtkUserInterface(Options options, DesktopWindows& desktop);

  void ShowMessage(const platform::AnsiString& text, platform::HWND owner) override;

 protected:
  // Shows the dialog until it is cancelled or gives a file that can be written; a file that
  // cannot is explained in a message box and the dialog comes again.
  std::optional<std::string> Ask(const platform::SaveDialogRequest& request) override;

 private:
  DesktopWindows& desktop_;
};

}  // namespace host

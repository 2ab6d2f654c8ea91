// The host's screen for the plug-in: its save-file dialog and its message boxes, on the terminal.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "host/program/progress.h"
#include "host/program/protected_files.h"
#include "platform/forms.h"

namespace host {

class TerminalUserInterface : public platform::UserInterface {
 public:
  struct Options {
    // The answer to the save-file dialog, as if typed there (the system's name, in the locale's
    // character set); none: ask.
    std::optional<std::string> answer;
    // Standard input and error are a terminal: the dialog asks there, message boxes wait for
    // Enter. Otherwise a dialog without an answer counts as cancelled.
    bool interactive = false;
    // Files the dialog refuses, the answer as typed there; may be null.
    const ProtectedFiles* protected_files = nullptr;
    // Called last with the file that the dialog is about to give the plug-in (its default
    // extension added); a reason to refuse it makes the dialog ask again on a terminal, and
    // otherwise refuses the given answer as protected_files does.
    std::function<std::optional<std::string>(const std::string& file)> accept;
  };

  // `progress` (may be null) is cleared before anything is shown.
  TerminalUserInterface(Options options, ProgressMeter* progress);
  ~TerminalUserInterface() override;

  // Answers with Options::answer; else, on a terminal, shows the caption, the file types and the
  // default extension and reads a name, asking again for a folder that does not exist, for a
  // name that Windows-1251 cannot hold and for a protected file. An empty line, the end of input or
  // Ctrl-C cancel.
  std::optional<platform::AnsiString> ExecuteSaveDialog(
      const platform::SaveDialogRequest& request) override;
  // Writes the text to standard error, each of its lines (CR, LF or CR LF) on a line of its own;
  // on a terminal waits for Enter.
  void ShowMessage(const platform::AnsiString& text, platform::HWND owner) override;

  // The file the dialog was answered with (its name as the system has it: the bytes typed), its
  // default extension added as the dialog adds it; none while no dialog was answered.
  const std::optional<std::string>& ChosenFile() const { return chosen_; }
  // True when a dialog was cancelled.
  bool Cancelled() const { return cancelled_; }
  // Why the dialog refused its given answer (a file of Options::protected_files, or a reason of
  // Options::accept), if it did: the plug-in was told the dialog was cancelled, so nothing was
  // written.
  const std::optional<std::string>& Refusal() const { return refusal_; }

 protected:
  // Asks for a name on the terminal; the name as given (without the default extension), or none
  // when the user cancelled.
  virtual std::optional<std::string> Ask(const platform::SaveDialogRequest& request);
  // Why the dialog cannot give `file` to the plug-in, or none when it can.
  std::optional<std::string> Refuses(const std::string& file) const;

 private:
  Options options_;
  ProgressMeter* progress_;
  std::optional<std::string> chosen_;
  bool cancelled_ = false;
  std::optional<std::string> refusal_;
};

// The file name `name` (the system's, in the locale's character set) as the plug-in gets it, in
// Windows-1251; the plug-in hands it on to the spreadsheet application, which writes the file
// under the system's name again (platform::SystemFileName). Characters that either set lacks
// become "?", and are counted in `replaced` when that is not null.
platform::AnsiString NameForPlugin(const std::string& name, std::size_t* replaced = nullptr);

// Why the file `path` (the system's name) could not be written, or none when it can, in UTF-8:
// Windows-1251 must hold its name (the plug-in passes it on in that code page), it must be a
// regular file or none that this user may write, through links docreg follows, in a folder that
// exists and takes new files (platform::InspectTarget, CheckFolderTakesFiles), and nothing that is
// not docreg's may hold the names docreg makes beside it (platform::CheckNamesBeside).
std::optional<std::string> CannotWrite(const std::string& path);

// `name` with `.ext` added when its last path component has no extension, as the save-file
// dialog completes a name.
std::string WithDefaultExtension(const std::string& name, const std::string& ext);

}  // namespace host

// A user-interface backend for tests: answers the save dialog with a set name (or cancels),
// records what the dialog and the message box were asked, and puts the previous backend back
// when it goes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/datetime.h"
#include "platform/forms.h"

namespace testing_support {

class ScriptedUi : public platform::UserInterface {
 public:
  ScriptedUi() : previous_(platform::SetUserInterface(this)) {}
  ~ScriptedUi() override { platform::SetUserInterface(previous_); }
  ScriptedUi(const ScriptedUi&) = delete;
  ScriptedUi& operator=(const ScriptedUi&) = delete;

  // What the dialog answers: a name as typed, or nullopt to cancel.
  std::optional<platform::AnsiString> answer;
  std::vector<platform::SaveDialogRequest> dialogs;
  // The messages shown, in UTF-8, with their owner windows.
  std::vector<std::string> messages;
  std::vector<platform::HWND> message_owners;

  std::optional<platform::AnsiString> ExecuteSaveDialog(
      const platform::SaveDialogRequest& request) override {
    dialogs.push_back(request);
    return answer;
  }
  void ShowMessage(const platform::AnsiString& text, platform::HWND owner) override {
    messages.push_back(platform::AnsiToUtf8(text));
    message_owners.push_back(owner);
  }

 private:
  platform::UserInterface* previous_;
};

// The runtime's clock fixed at one moment while it exists.
class FixedClock : public platform::Clock {
 public:
  explicit FixedClock(platform::TDateTime now) : now_(now), previous_(platform::SetClock(this)) {}
  ~FixedClock() override { platform::SetClock(previous_); }
  FixedClock(const FixedClock&) = delete;
  FixedClock& operator=(const FixedClock&) = delete;
  platform::TDateTime Now() override { return now_; }

 private:
  platform::TDateTime now_;
  platform::Clock* previous_;
};

}  // namespace testing_support

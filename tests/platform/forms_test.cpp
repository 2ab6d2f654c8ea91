/*
 * Checks the save dialog and the message box against a scripted user interface in place of a
 * screen. The fixture installs ScriptedUi before each test; TSaveDialog and ShowMessage then hand
 * it their requests, which it records, and it replies with the prepared answer. Both the installed
 * interface and the application handle are global, so TearDown resets them.
 */
#include "platform/forms.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/dialogs.h"

namespace platform {
namespace {

class ScriptedUi : public UserInterface {
 public:
  // What the next dialogs return; an empty optional means the user cancelled.
  std::optional<AnsiString> answer;
  std::vector<SaveDialogRequest> dialogs;
  std::vector<std::pair<AnsiString, HWND>> messages;

  std::optional<AnsiString> ExecuteSaveDialog(const SaveDialogRequest& request) override {
    dialogs.push_back(request);
    return answer;
  }
  void ShowMessage(const AnsiString& text, HWND owner) override {
    messages.emplace_back(text, owner);
  }
};

class FormsTest : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = SetUserInterface(&ui_); }
  void TearDown() override {
    // ui_ dies with the fixture, so the global pointer must leave it first.
    SetUserInterface(previous_);
    Application().SetHandle(0);
  }
  ScriptedUi ui_;
  UserInterface* previous_ = nullptr;
};

TEST_F(FormsTest, DialogHandsItsRequestToTheBackend) {
  Application().SetHandle(0x1234);
  TSaveDialog dialog;
  dialog.Title = "Име на файл за запис"_cp;
  dialog.Filter = "XLS- Файлове|*.xls"_cp;
  dialog.DefaultExt = "xls";
  ui_.answer = AnsiString("/tmp/out");
  ASSERT_TRUE(dialog.Execute());
  ASSERT_EQ(ui_.dialogs.size(), 1u);
  EXPECT_EQ(ui_.dialogs[0].title, AnsiString("Име на файл за запис"_cp));
  EXPECT_EQ(ui_.dialogs[0].filter, AnsiString("XLS- Файлове|*.xls"_cp));
  EXPECT_EQ(ui_.dialogs[0].default_ext, AnsiString("xls"));
  EXPECT_EQ(ui_.dialogs[0].owner, 0x1234u);
  EXPECT_EQ(dialog.FileName, AnsiString("/tmp/out.xls"));
}

TEST_F(FormsTest, DefaultExtensionOnlyForANameWithout) {
  // A dot counts only in the last part of the path: "dir.v2/a" has no extension and becomes
  // "dir.v2/a.xls". An empty or blank name is left alone, and blanks around a name are kept, so "
  // a " becomes " a .xls".
  struct Case {
    const char* typed;
    const char* chosen;
  } cases[] = {
      {"a.xlsx", "a.xlsx"}, {"dir.v2/a", "dir.v2/a.xls"}, {"a", "a.xls"}, {"", ""},
      {"   ", "   "},       {" a ", " a .xls"},
  };
  for (const Case& c : cases) {
    TSaveDialog dialog;
    dialog.DefaultExt = "xls";
    ui_.answer = AnsiString(c.typed);
    ASSERT_TRUE(dialog.Execute());
    EXPECT_EQ(dialog.FileName, AnsiString(c.chosen)) << c.typed;
  }
}

TEST_F(FormsTest, CancelledOrWithoutScreen) {
  TSaveDialog dialog;
  dialog.FileName = "kept";
  ui_.answer.reset();
  EXPECT_FALSE(dialog.Execute());
  EXPECT_EQ(dialog.FileName, AnsiString("kept"));
  // With no interface installed, the dialog acts as if cancelled and the message goes to standard
  // error as UTF-8 with a line feed added.
  SetUserInterface(nullptr);
  EXPECT_FALSE(dialog.Execute());
  testing::internal::CaptureStderr();
  ShowMessage("Не може да стартира MS Excel\rboom"_cp);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Не може да стартира MS Excel\rboom\n");
}

TEST_F(FormsTest, MessageBoxIsOwnedByTheApplicationWindow) {
  Application().SetHandle(77);
  ShowMessage("x");
  ASSERT_EQ(ui_.messages.size(), 1u);
  EXPECT_EQ(ui_.messages[0].second, 77u);
}

}  // namespace
}  // namespace platform

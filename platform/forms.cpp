#include "platform/forms.h"

#include <cstdio>

#include "platform/dialogs.h"
#include "platform/sysutils.h"

namespace platform {
namespace {

UserInterface* g_ui = nullptr;

}  // namespace

TApplication& Application() {
  static TApplication application;
  return application;
}

UserInterface::~UserInterface() = default;

UserInterface* SetUserInterface(UserInterface* ui) {
  UserInterface* previous = g_ui;
  g_ui = ui;
  return previous;
}

void ShowMessage(const AnsiString& text) {
  if (g_ui) {
    g_ui->ShowMessage(text, Application().Handle());
    return;
  }
  const std::string utf8 = AnsiToUtf8(text);
  std::fprintf(stderr, "%s\n", utf8.c_str());
}

bool TSaveDialog::Execute() {
  if (!g_ui) return false;
  const SaveDialogRequest request{Title, Filter, DefaultExt, FileName, Application().Handle()};
  std::optional<AnsiString> chosen = g_ui->ExecuteSaveDialog(request);
  if (!chosen) return false;
  AnsiString name = std::move(*chosen);
  if (!DefaultExt.empty() && !Trim(name).empty() && !HasFileExtension(name))
    name += "." + DefaultExt;
  FileName = std::move(name);
  return true;
}

}  // namespace platform

// The component library's windows: linked into each module (docforms), so that Application()
// is the calling module's own object.
#include "platform/forms.h"

#include <cstdio>

#include "platform/dialogs.h"
#include "platform/sysutils.h"

namespace platform {
namespace {}  // namespace

TApplication& Application() {
  static TApplication application;
  return application;
}

void ShowMessage(const AnsiString& text) {
  if (UserInterface* ui = CurrentUserInterface()) {
    ui->ShowMessage(text, Application().Handle());
    return;
  }
  const std::string utf8 = AnsiToUtf8(text);
  std::fprintf(stderr, "%s\n", utf8.c_str());
}

bool TSaveDialog::Execute() {
  UserInterface* ui = CurrentUserInterface();
  if (!ui) return false;
  const SaveDialogRequest request{Title, Filter, DefaultExt, FileName, Application().Handle()};
  std::optional<AnsiString> chosen = ui->ExecuteSaveDialog(request);
  if (!chosen) return false;
  AnsiString name = std::move(*chosen);
  if (!DefaultExt.empty() && !Trim(name).empty() && !HasFileExtension(name))
    name += "." + DefaultExt;
  FileName = std::move(name);
  return true;
}

}  // namespace platform

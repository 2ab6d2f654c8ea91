// The component library's windows: linked into each module (docforms), so that Application()
// is the calling module's own object.
#include "platform/forms.h"

#include <cstdio>

#include "platform/dialogs.h"
#include "platform/sysutils.h"

namespace platform {
namespace {

// True when the last component of a path has an extension.
bool HasExtension(AnsiStringView name) {
  const std::size_t slash = name.find_last_of('/');
  const AnsiStringView base = slash == AnsiStringView::npos ? name : name.substr(slash + 1);
  const std::size_t dot = base.find_last_of('.');
  return dot != AnsiStringView::npos && dot + 1 < base.size();
}

}  // namespace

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
  if (!DefaultExt.empty() && !Trim(name).empty() && !HasExtension(name)) name += "." + DefaultExt;
  FileName = std::move(name);
  return true;
}

}  // namespace platform

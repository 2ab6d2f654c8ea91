#include "host/program/gtk_desktop.h"

#include <dlfcn.h>

#include <filesystem>

#include "host/program/interrupt.h"
#include "host/program/plugin_module.h"
#include "host/registry/i18n.h"
#include "platform/sysutils.h"

namespace host {
namespace {

// The module's factory, loaded once. The module stays loaded to the end of the process: GTK
// registers types, threads and exit handlers that cannot be taken back.
OpenDesktopWindowsFn Factory() {
  static const OpenDesktopWindowsFn factory = [] {
    const std::string file = (PluginDirectory() / kDesktopWindowsModule).string();
    // Installed from Debian's packages, the module is a package of its own (packaging.cmake).
    if (!std::filesystem::exists(file))
      throw WindowModuleError(Fill(Tr("the windows need the package docreg-desktop, which is not "
                                      "installed (there is no {})"),
                                   {FromLocale(file)}));
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    auto open = handle ? reinterpret_cast<OpenDesktopWindowsFn>(dlsym(handle, kOpenDesktopWindows))
                       : nullptr;
    if (!open) {
      // What the loader says is missing (the module, a library that it needs, or its factory),
      // without the module's name that it may put in front.
      const char* error = dlerror();
      std::string why = error ? error : "?";
      if (why.rfind(file + ": ", 0) == 0) why.erase(0, file.size() + 2);
      throw WindowModuleError(
          Fill(Tr("cannot load the window module {}: {}"), {FromLocale(file), FromLocale(why)}));
    }
    return open;
  }();
  return factory;
}

}  // namespace

WindowModuleError::~WindowModuleError() = default;

std::unique_ptr<DesktopWindows> OpenDesktop(const std::string& title, const std::string& registry) {
  return std::unique_ptr<DesktopWindows>(
      Factory()(title.c_str(), registry.c_str(), true, InterruptWakeFd()));
}

std::unique_ptr<DesktopWindows> OpenDesktopForMessages() {
  return std::unique_ptr<DesktopWindows>(Factory()("", "", false, InterruptWakeFd()));
}

GtkUserInterface::GtkUserInterface(Options options, DesktopWindows& desktop)
    : TerminalUserInterface(std::move(options), nullptr), desktop_(desktop) {}

void GtkUserInterface::ShowMessage(const platform::AnsiString& text, platform::HWND owner) {
  desktop_.ShowMessage(platform::AnsiToUtf8(text), owner, false);
}

std::optional<std::string> GtkUserInterface::Ask(const platform::SaveDialogRequest& request) {
  const std::string ext = platform::AnsiToUtf8(request.default_ext);
  for (;;) {
    std::optional<std::string> name;
    {
      // A signal while the dialog is open is taken as at the terminal's prompt: the dialog closes
      // (the windows watch InterruptWakeFd), and the run ends with the signal's status.
      const PromptScope prompt;
      name = desktop_.ChooseFile(request);
    }
    if (!name || platform::Trim(NameForPlugin(*name)).empty()) return std::nullopt;
    const std::string file = WithDefaultExtension(*name, ext);
    const std::optional<std::string> why = Refuses(file);
    if (!why) return name;
    desktop_.ShowMessage(Fill(Tr("Cannot write {}: {}."), {FromLocale(file), *why}), request.owner,
                         true);
  }
}

}  // namespace host

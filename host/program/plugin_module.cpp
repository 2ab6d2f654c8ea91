/*
 * Loads export plug-ins through the dynamic loader and lists those in a folder. The PluginModule
 * constructor either ends with a live handle and four resolved functions or throws, so the methods
 * call the function pointers unchecked and the destructor closes the handle unconditionally.
 * FindPlugins builds a short-lived module per candidate to ask its name, and the exception type
 * decides whether a file is left out or listed with the loader's reason.
 */
#include "host/program/plugin_module.h"
#include "host/program/desktop_windows.h"
#include "host/registry/i18n.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "platform/com.h"

namespace host {
namespace {

// The loader's reason, without the file name that it puts in front when that is `file`.
std::string LoaderError(const std::string& file) {
  // dlerror clears the pending error as it returns it, so it is read once and copied before
  // another loader call can reuse the buffer.
  const char* why = dlerror();
  if (!why) return Tr("it does not load");
  std::string reason = why;
  // For "./a.so" a message "./a.so: no such file" loses its first 8 characters, the name plus ":
  // ".
  if (reason.rfind(file + ": ", 0) == 0) reason.erase(0, file.size() + 2);
  return FromLocale(reason);
}

template <typename Fn>
Fn Symbol(void* handle, const char* name) {
  return reinterpret_cast<Fn>(dlsym(handle, name));
}

}  // namespace

PluginModule::PluginModule(const std::filesystem::path& path) {
  // A bare file name would send the loader searching the library path; the user means a file.
  const std::string file = path.has_parent_path() ? path.string() : "./" + path.string();
  // RTLD_NOW makes an unresolved function fail here, not in the middle of an export; RTLD_LOCAL
  // keeps one plug-in's symbols from serving libraries loaded later.
  handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_)
    throw HostError(
        Fill(Tr("cannot load the plug-in {}: {}"), {FromLocale(path.string()), LoaderError(file)}));
  get_name_ = Symbol<GetNameFn>(handle_, plugin::kGetName);
  init_ = Symbol<InitDLLFn>(handle_, plugin::kInitDLL);
  free_ = Symbol<FreeDLLFn>(handle_, plugin::kFreeDLL);
  save_ = Symbol<SaveDataFn>(handle_, plugin::kSaveData);
  if (!get_name_ || !init_ || !free_ || !save_) {
    // The destructor does not run when the constructor throws, so the handle is closed here.
    dlclose(handle_);
    throw NotAPluginError(
        Fill(Tr("{} is no export plug-in: it lacks GetName, InitDLL, FreeDLL or SaveData"),
             {FromLocale(path.string())}));
  }
}

NotAPluginError::~NotAPluginError() = default;

PluginModule::~PluginModule() { dlclose(handle_); }

std::string PluginModule::DisplayName() const {
  const char* name = get_name_();
  return name ? platform::AnsiToUtf8(name) : std::string();
}

std::filesystem::path PluginDirectory() {
  return std::filesystem::path(platform::RuntimeDirectory()).lexically_normal();
}

std::vector<PluginInfo> FindPlugins(const std::filesystem::path& folder) {
  std::vector<PluginInfo> found;
  std::error_code ec;
  // With `ec`, a folder that cannot be opened gives no entries and so an empty list.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.path().extension() != ".so" || !entry.is_regular_file(ec)) continue;
    // docreg's own windows: loading them would bring in the whole of GTK for nothing.
    if (entry.path().filename() == kDesktopWindowsModule) continue;
    // NotAPluginError derives from HostError, so its handler must stay first; otherwise ordinary
    // libraries would be listed as failures.
    try {
      const PluginModule module(entry.path());
      found.push_back({entry.path().filename().string(), module.DisplayName(), {}});
    } catch (const NotAPluginError&) {
    } catch (const HostError& e) {
      found.push_back({entry.path().filename().string(), {}, e.what()});
    }
  }
  // Directory iteration has no defined order.
  std::sort(found.begin(), found.end(),
            [](const PluginInfo& a, const PluginInfo& b) { return a.file < b.file; });
  return found;
}

}  // namespace host

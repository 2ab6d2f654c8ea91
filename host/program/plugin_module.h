// Export plug-ins as the host loads them: a shared library with the four entry points of
// plugin/kivu_drb.h.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "host/registry/errors.h"
#include "plugin/kivu_drb.h"

namespace host {

// A library that loads but lacks the entry points of a plug-in.
class NotAPluginError : public HostError {
 public:
  using HostError::HostError;
  ~NotAPluginError() override;
};

class PluginModule {
 public:
  // Loads the library at `path` and finds its four entry points. Raises HostError with the
  // loader's reason when it does not load (a runtime library that it needs is missing, say), and
  // NotAPluginError when it lacks an entry point.
  explicit PluginModule(const std::filesystem::path& path);
  // Unloads the library.
  ~PluginModule();
  PluginModule(const PluginModule&) = delete;
  PluginModule& operator=(const PluginModule&) = delete;

  // The plug-in's display name, converted to UTF-8.
  std::string DisplayName() const;

  bool InitDLL(platform::HWND app_handle) const { return init_(app_handle); }
  void FreeDLL() const { free_(); }
  // Runs one export; an error of the export comes out as the exception the plug-in raised.
  void SaveData(platform::TDataSet* data_set, std::int32_t reserved, const char* title,
                platform::AnsiString& result_text) const {
    save_(data_set, reserved, title, result_text);
  }

 private:
  void* handle_ = nullptr;
  GetNameFn get_name_ = nullptr;
  InitDLLFn init_ = nullptr;
  FreeDLLFn free_ = nullptr;
  SaveDataFn save_ = nullptr;
};

// The folder of the plug-ins: beside the runtime that they are made for, where docreg found it
// (the build folder, or docreg's own folder under lib/ when installed), whatever the working
// directory is.
std::filesystem::path PluginDirectory();

struct PluginInfo {
  std::string file;          // the library's file name
  std::string display_name;  // empty when it does not load
  std::string error;         // why it does not load
};

// The plug-ins in `folder` by file name: every "*.so" file that has the four entry points, and
// every one that does not load (with the reason). Libraries that load but are no plug-in (the
// runtime, the spreadsheet application) are passed over.
std::vector<PluginInfo> FindPlugins(const std::filesystem::path& folder);

}  // namespace host

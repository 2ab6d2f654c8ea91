// The built plug-in, loaded the way the host loads it: dlopen, then its four exports by name.
#pragma once

#include <dlfcn.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "plugin/kivu_drb.h"

namespace testing_support {

// The build folder (where KIVU_DRB.so and the runtime lie).
inline std::string BuildDir() {
  const char* dir = std::getenv("DOCREG_BUILD_DIR");
  return dir ? dir : ".";
}

class LoadedPlugin {
 public:
  explicit LoadedPlugin(const std::string& path = BuildDir() + "/KIVU_DRB.so")
      : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (!handle_) throw std::runtime_error(dlerror());
    GetName = Resolve<GetNameFn>(plugin::kGetName);
    InitDLL = Resolve<InitDLLFn>(plugin::kInitDLL);
    FreeDLL = Resolve<FreeDLLFn>(plugin::kFreeDLL);
    SaveData = Resolve<SaveDataFn>(plugin::kSaveData);
  }
  ~LoadedPlugin() { dlclose(handle_); }
  LoadedPlugin(const LoadedPlugin&) = delete;
  LoadedPlugin& operator=(const LoadedPlugin&) = delete;

  GetNameFn GetName;
  InitDLLFn InitDLL;
  FreeDLLFn FreeDLL;
  SaveDataFn SaveData;

 private:
  template <typename Fn>
  Fn Resolve(const char* name) {
    void* symbol = dlsym(handle_, name);
    if (!symbol) throw std::runtime_error(std::string("missing export ") + name);
    return reinterpret_cast<Fn>(symbol);
  }
  void* handle_;
};

}  // namespace testing_support

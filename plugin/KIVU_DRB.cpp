// The export plug-in's four entry points.
#include <memory>

#include "platform/scope_exit.h"
#include "plugin/kivu_drb.h"
#include "register/rbDxlsExp.h"

#define KIVU_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr const auto& kDisplayName = "Запис на документи в XLS -Меридан"_cp;

// The export of the SaveData call in progress; empty between calls.
drb::tRBXlsExp* g_current_export = nullptr;

}  // namespace

KIVU_EXPORT const char* GetName() { return kDisplayName.c_str(); }

KIVU_EXPORT bool InitDLL(platform::HWND app_handle) {
  platform::Application().SetHandle(app_handle);
  return true;
}

KIVU_EXPORT void FreeDLL() { platform::Application().SetHandle(0); }

KIVU_EXPORT void SaveData(platform::TDataSet* data_set, std::int32_t reserved, const char* title,
                          platform::AnsiString& result_text) {
  if (!data_set) return;
  // Frees the export on every way out, the current-export variable emptied with it.
  const auto owned = std::make_unique<drb::tRBXlsExp>();
  const platform::ScopeExit forget([] { g_current_export = nullptr; });
  g_current_export = owned.get();
  g_current_export->Export(data_set, reserved, title, result_text);
}

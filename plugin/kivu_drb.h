// The contract between the host and an export plug-in: the four functions the plug-in exports by
// name, as the host calls them. Host and plug-in share the runtime library (platform/), so the
// dataset, the strings and the exceptions that pass here are the same types on both sides; an
// error inside SaveData reaches the host's call as the exception that was raised.
#pragma once

#include <cstdint>

#include "platform/db.h"
#include "platform/forms.h"
#include "platform/strings.h"

extern "C" {

// The plug-in's display name: a zero-terminated Windows-1251 text in the module's constant data,
// at the same address on every call.
using GetNameFn = const char* (*)();
// Attaches the module's windows to the host's application window (0 detaches). Always true.
using InitDLLFn = bool (*)(platform::HWND app_handle);
// Detaches the module's windows from the host's window.
using FreeDLLFn = void (*)();
// Runs one export of `data_set` (the host's open dataset; its Tag is the host's query service).
// `title` is a zero-terminated Windows-1251 text or null; `result_text` is emptied. Returns when
// the export has ended; raises what the export could not deal with itself.
using SaveDataFn = void (*)(platform::TDataSet* data_set, std::int32_t reserved, const char* title,
                            platform::AnsiString& result_text);

}  // extern "C"

namespace plugin {

inline constexpr const char* kGetName = "GetName";
inline constexpr const char* kInitDLL = "InitDLL";
inline constexpr const char* kFreeDLL = "FreeDLL";
inline constexpr const char* kSaveData = "SaveData";

}  // namespace plugin

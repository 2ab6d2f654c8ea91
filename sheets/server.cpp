// The library's one export, through which the class table (platform/com.h) reaches the
// application.
#include "sheets/application.h"

// The process's application for excel::CLSID_Application, with one reference for the caller;
// nullptr for every other class.
extern "C" __attribute__((visibility("default"))) platform::IUnknown* DocCreateInstance(
    const platform::GUID& clsid) {
  if (!(clsid == excel::CLSID_Application)) return nullptr;
  const platform::ComPtr<excel::Application> app = sheets::StartApplication();
  return static_cast<platform::IUnknown*>(app->QueryInterface(platform::IUnknown::IID));
}

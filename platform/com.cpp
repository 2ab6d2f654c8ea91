/*
 * Finds or makes the object that serves a class id. CreateComObject asks the factories registered
 * in this process first, then the built-in servers, whose library it loads from this runtime's own
 * directory. For the spreadsheet application, ChosenApplication settles which library that is,
 * weighing the host's choice against the environment's. Running objects are kept in a separate
 * table: creating an object does not enter it there, so GetActiveObject finds only what
 * RegisterActiveObject was given.
 */
#include "platform/com.h"

#include <dlfcn.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/exceptions.h"
#include "platform/locale_text.h"

namespace platform {
namespace {

// Servers that come with the system: the class id and the library, beside this runtime, that
// answers it. A server library exports DocCreateInstance, which returns a new instance of the
// class with one reference held for the caller, or nullptr when it does not serve the class.
struct BuiltInServer {
  GUID clsid;
  const char* library;
};
constexpr BuiltInServer kBuiltInServers[] = {
    // The spreadsheet application.
    {kSpreadsheetApplicationClassId, "libdocsheets.so"},
};

using CreateInstanceFn = IUnknown* (*)(const GUID& clsid);

struct Registration {
  GUID clsid;
  ClassFactory factory;
};

struct Running {
  GUID clsid;
  ComPtr<IUnknown> object;
};

// The tables live as long as the process: a running application outlives every module's
// unloading and the end of main.
std::vector<Registration>& Factories() {
  static auto* table = new std::vector<Registration>();
  return *table;
}

std::vector<Running>& RunningObjects() {
  static auto* table = new std::vector<Running>();
  return *table;
}

// What the host chose, field by field.
struct HostChoice {
  std::optional<ApplicationChoice::Server> server;
  std::optional<bool> headless;
};
HostChoice& Chosen() {
  static HostChoice chosen;
  return chosen;
}

// The environment's word, read once.
struct EnvironmentChoice {
  std::optional<ApplicationChoice::Server> server;  // none: it names no application
  std::string named;                                // what DOCREG_APPLICATION says
  bool headless = false;
};
const EnvironmentChoice& FromEnvironment() {
  static const EnvironmentChoice choice = [] {
    EnvironmentChoice c;
    const char* server = std::getenv("DOCREG_APPLICATION");
    c.named = server ? server : "";
    // Unset and empty both mean the engine. An unknown name leaves `server` empty instead of
    // failing here, so a host that chose a server itself is not stopped by it.
    if (c.named.empty() || c.named == "engine")
      c.server = ApplicationChoice::Server::kEngine;
    else if (c.named == "libreoffice")
      c.server = ApplicationChoice::Server::kLibreOffice;
    const char* headless = std::getenv("DOCREG_HEADLESS");
    // "1" and "no" both turn it on; unset, empty and "0" do not.
    c.headless = headless && *headless && std::string_view(headless) != "0";
    return c;
  }();
  return choice;
}

// The server library of the spreadsheet application in force.
std::string ApplicationLibrary(const char* built_in) {
  // Asked at each creation, so a new choice affects the next object made, not those that exist.
  return ChosenApplication().server == ApplicationChoice::Server::kLibreOffice ? "libdoccalc.so"
                                                                               : built_in;
}

ComPtr<IUnknown> CreateFromLibrary(const GUID& clsid, const std::string& library) {
  const std::string path = RuntimeDirectory() + "/" + library;
  // The library must stay mapped while objects run its code: the handle is not closed, and
  // RTLD_NODELETE holds even if another user closes theirs.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) {
    const char* why = dlerror();
    throw EOleSysError(
        Utf8ToAnsi("Cannot start the server of the class: " + LocaleToUtf8(why ? why : path)));
  }
  auto create = reinterpret_cast<CreateInstanceFn>(dlsym(handle, "DocCreateInstance"));
  if (!create) throw EOleSysError(Utf8ToAnsi(LocaleToUtf8(path) + " is no server library"));
  IUnknown* object = create(clsid);
  if (!object) throw EOleSysError("Class not registered"_cp);
  // Adopt takes over the reference that the server already holds for the caller; adding one more
  // would leak the object.
  return ComPtr<IUnknown>::Adopt(object);
}

}  // namespace

void ChooseApplication(std::optional<ApplicationChoice::Server> server,
                       std::optional<bool> headless) {
  // Both fields are replaced: ({}, true) forces headless and hands the server back to the
  // environment, whatever was chosen before.
  Chosen() = {server, headless};
}

ApplicationChoice ChosenApplication() {
  const HostChoice& host = Chosen();
  ApplicationChoice choice;
  if (host.server) {
    choice.server = *host.server;
  } else {
    const EnvironmentChoice& environment = FromEnvironment();
    if (!environment.server)
      throw EOleSysError(Utf8ToAnsi("Unknown spreadsheet application '" + environment.named +
                                    "' in DOCREG_APPLICATION (engine or libreoffice)"));
    choice.server = *environment.server;
  }
  // What counts is whether the host set the field, not its value: its false wins over
  // DOCREG_HEADLESS=1.
  choice.headless = host.headless ? *host.headless : FromEnvironment().headless;
  return choice;
}

std::string RuntimeDirectory() {
  Dl_info info{};
  // Looking up a function of this library gives the library's own file, wherever the main program
  // lies.
  if (dladdr(reinterpret_cast<void*>(&CreateComObject), &info) == 0 || !info.dli_fname) return ".";
  const std::string path = info.dli_fname;
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

ClassFactory RegisterClassFactory(const GUID& clsid, ClassFactory factory) {
  auto& table = Factories();
  for (auto it = table.begin(); it != table.end(); ++it) {
    if (it->clsid == clsid) {
      ClassFactory previous = std::move(it->factory);
      if (factory)
        it->factory = std::move(factory);
      else
        table.erase(it);
      return previous;
    }
  }
  // Removing a factory that was not registered changes nothing.
  if (factory) table.push_back({clsid, std::move(factory)});
  return {};
}

ComPtr<IUnknown> CreateComObject(const GUID& clsid) {
  for (const Registration& r : Factories()) {
    if (r.clsid == clsid) {
      ComPtr<IUnknown> object = r.factory();
      // A factory that returns null ends the search; the built-in servers are not tried after it.
      if (!object) throw EOleSysError("Class not registered"_cp);
      return object;
    }
  }
  for (const BuiltInServer& server : kBuiltInServers)
    if (server.clsid == clsid) return CreateFromLibrary(clsid, ApplicationLibrary(server.library));
  throw EOleSysError("Class not registered"_cp);
}

ComPtr<IUnknown> GetActiveObject(const GUID& clsid) {
  for (const Running& r : RunningObjects())
    if (r.clsid == clsid) return r.object;
  return {};
}

void RegisterActiveObject(const GUID& clsid, ComPtr<IUnknown> object) {
  auto& table = RunningObjects();
  for (auto it = table.begin(); it != table.end(); ++it) {
    if (it->clsid == clsid) {
      if (object) {
        it->object = std::move(object);
      } else {
        // Keeps the object alive until its entry is erased, so code run by the last release no
        // longer finds it in the table.
        ComPtr<IUnknown> leaving = std::move(it->object);
        table.erase(it);
      }
      return;
    }
  }
  if (object) table.push_back({clsid, std::move(object)});
}

}  // namespace platform

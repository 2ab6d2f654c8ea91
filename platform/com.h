// The object system that automation runs on: reference-counted interfaces identified by GUIDs,
// the class table that says which server answers a class id, and the table of running objects
// through which a client attaches to an application that is already running.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "platform/strings.h"

namespace platform {

struct GUID {
  std::uint32_t data1;
  std::uint16_t data2;
  std::uint16_t data3;
  std::uint8_t data4[8];

  friend constexpr bool operator==(const GUID& a, const GUID& b) {
    if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
    for (int i = 0; i < 8; ++i)
      if (a.data4[i] != b.data4[i]) return false;
    return true;
  }
};

// Reads "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" at compile time.
consteval GUID MakeGuid(const char (&text)[39]) {
  auto hex = [&](int at, int digits) {
    std::uint32_t v = 0;
    for (int i = at; i < at + digits; ++i) {
      const int d = HexDigitValue(text[i]);
      if (d < 0) throw "bad GUID";
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return v;
  };
  if (text[0] != '{' || text[9] != '-' || text[14] != '-' || text[19] != '-' || text[24] != '-' ||
      text[37] != '}')
    throw "bad GUID";
  GUID g{hex(1, 8),
         static_cast<std::uint16_t>(hex(10, 4)),
         static_cast<std::uint16_t>(hex(15, 4)),
         {}};
  g.data4[0] = static_cast<std::uint8_t>(hex(20, 2));
  g.data4[1] = static_cast<std::uint8_t>(hex(22, 2));
  for (int i = 0; i < 6; ++i) g.data4[2 + i] = static_cast<std::uint8_t>(hex(25 + 2 * i, 2));
  return g;
}

// The class id of the spreadsheet application, a server that comes with the system (the class
// table knows the library that answers it).
inline constexpr GUID kSpreadsheetApplicationClassId =
    MakeGuid("{00024500-0000-0000-C000-000000000046}");

// Base of every interface. An object lives while references to it exist; QueryInterface gives the
// object's implementation of the interface `iid` (with a reference added), or nullptr.
class IUnknown {
 public:
  static constexpr GUID IID = MakeGuid("{00000000-0000-0000-C000-000000000046}");
  virtual void* QueryInterface(const GUID& iid) noexcept = 0;
  virtual void AddRef() noexcept = 0;
  virtual void Release() noexcept = 0;

 protected:
  ~IUnknown() = default;
};

// An owning reference to an interface: adds a reference when it takes one, releases it when it
// lets go.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Takes a new reference to `p`.
  explicit ComPtr(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  ComPtr(const ComPtr& other) : ComPtr(other.p_) {}
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  template <typename U>
  ComPtr(const ComPtr<U>& other) : ComPtr(static_cast<T*>(other.get())) {}
  ~ComPtr() { reset(); }

  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }

  // Adopts a reference that the caller already holds (as QueryInterface returns it).
  static ComPtr Adopt(T* p) {
    ComPtr r;
    r.p_ = p;
    return r;
  }

  void reset() {
    if (p_) std::exchange(p_, nullptr)->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  friend bool operator==(const ComPtr& a, const ComPtr& b) { return a.p_ == b.p_; }

 private:
  T* p_ = nullptr;
};

// The interface I of an object, or an empty reference when the object has none.
template <typename I, typename T>
ComPtr<I> QueryInterface(const ComPtr<T>& object) {
  if (!object) return {};
  return ComPtr<I>::Adopt(static_cast<I*>(object->QueryInterface(I::IID)));
}

// Implements IUnknown for a class that implements the interfaces Is...: a reference count that
// deletes the object at zero, and QueryInterface for each of Is and for IUnknown.
template <typename... Is>
class ComObject : public Is... {
 public:
  void* QueryInterface(const GUID& iid) noexcept override {
    void* found = nullptr;
    if (iid == IUnknown::IID) found = static_cast<IUnknown*>(static_cast<First*>(this));
    ((found == nullptr && iid == Is::IID ? (found = static_cast<Is*>(this)) : nullptr), ...);
    if (found) AddRef();
    return found;
  }
  void AddRef() noexcept override { ++refs_; }
  void Release() noexcept override {
    if (--refs_ == 0) delete this;
  }

 protected:
  ComObject() = default;
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;
  virtual ~ComObject() = default;

 private:
  using First = std::tuple_element_t<0, std::tuple<Is...>>;
  long refs_ = 0;
};

// Makes a new object of class T and returns its first reference.
template <typename T, typename... Args>
ComPtr<T> MakeComObject(Args&&... args) {
  return ComPtr<T>(new T(std::forward<Args>(args)...));
}

// Makes a new instance of a class: returns its IUnknown.
using ClassFactory = std::function<ComPtr<IUnknown>()>;

// Puts `factory` in place for the class `clsid` and returns the factory it replaces (empty when
// the class had the built-in server or none). An empty factory restores the built-in server.
ClassFactory RegisterClassFactory(const GUID& clsid, ClassFactory factory);

// A new instance of the class: from the registered factory, or else from the built-in server
// library of the class, loaded on first use. Raises EOleSysError when no server answers.
ComPtr<IUnknown> CreateComObject(const GUID& clsid);

// Which spreadsheet application answers the application class: the in-process engine
// (libdocsheets.so) or the bridge that drives a running LibreOffice Calc (libdoccalc.so).
struct ApplicationChoice {
  enum class Server { kEngine, kLibreOffice };
  Server server = Server::kEngine;
  // LibreOffice: a private office of this process that shows nothing and ends with it.
  bool headless = false;
};

// The host's choice (its command line), before the plug-in first asks for the application; what
// it leaves open (none), the environment decides, as a desktop's registry of classes would name
// the server, for hosts that cannot pass options: DOCREG_APPLICATION (engine or libreoffice) and
// DOCREG_HEADLESS=1, read once, when the choice is first needed.
void ChooseApplication(std::optional<ApplicationChoice::Server> server,
                       std::optional<bool> headless);

// The choice in force. Raises EOleSysError when it is DOCREG_APPLICATION's and that names no
// application.
ApplicationChoice ChosenApplication();

// The folder this runtime library was loaded from, found by the dynamic linker: the build folder,
// or the library folder of an installation. The built-in servers lie beside it, and so do the
// host's plug-ins, which are made for this runtime.
std::string RuntimeDirectory();

// The running instance of a class, or an empty reference when none is running.
ComPtr<IUnknown> GetActiveObject(const GUID& clsid);
// Enters `object` as the running instance of `clsid` (an empty reference removes the entry). The
// table holds a reference, so a running application stays alive until it leaves the table.
void RegisterActiveObject(const GUID& clsid, ComPtr<IUnknown> object);

}  // namespace platform

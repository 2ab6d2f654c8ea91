// The connection to the office process: found on docreg's pipe, or started. One per process,
// shared by every application object that the class table hands out.
#pragma once

#include <com/sun/star/bridge/XBridge.hpp>
#include <com/sun/star/frame/XDesktop2.hpp>
#include <com/sun/star/uno/XComponentContext.hpp>
#include <rtl/ref.hxx>

#include <chrono>
#include <memory>
#include <string>

#include "calc/pipe.h"
#include "calc/private_office.h"
#include "calc/watchdog.h"

namespace calc {

namespace css = com::sun::star;
using css::uno::Reference;

// How the office is reached, as the host chose (platform::ChosenApplication): headless starts a
// private, invisible office (PrivateOffice) that ends when the process ends; otherwise the office
// listening on the pipe docreg-<uid> is used, or started in the user's own profile and left
// running. DOCREG_OFFICE_TIMEOUT, read from the environment, is how many seconds a call into the
// office may take, 60 unless set.
struct OfficeSettings {
  bool headless = false;
  std::chrono::seconds timeout{60};
};
// Raises EOleSysError for a DOCREG_OFFICE_TIMEOUT that is no number of seconds.
OfficeSettings ChosenSettings();

class Office {
 public:
  // The process's office connection (created on first use, never destroyed before exit).
  static Office& Get();

  // The office's desktop, connecting (and starting the office) on first use. Raises
  // EOleSysError saying why when no office can be reached or started, and once the office is
  // lost (Lost).
  Reference<css::frame::XDesktop2> Desktop();
  // The office's component context, for its other services; as Desktop.
  Reference<css::uno::XComponentContext> Context();

  bool headless() const { return settings_.headless; }

  // Why this process can no longer reach its office (it ended, or did not answer in time); empty
  // while it can. A process reaches one office: once lost, it is never reconnected or started
  // again, so that no call after the loss waits for an office again.
  const std::string& Lost() const { return lost_; }
  // The bridge to the office ended under a call: the office is lost, for the reason the watchdog
  // gave when it cut the connection, else because it ended.
  void BridgeEnded();

  // A call into the office: the watchdog bounds the time between its start and its end.
  class Call {
   public:
    Call() { Get().watchdog_.Begin(); }
    ~Call() { Get().watchdog_.End(); }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
  };

 private:
  Office();
  void Connect();
  void StartOnDesktop();
  // At the process's end: the bridge is ended, and the private office is ended and its folders
  // removed. An office that this process did not start is never ended.
  static void EndAtExit();
  static void EndPrivateOffice();

  OfficeSettings settings_;
  Watchdog watchdog_;
  std::unique_ptr<PrivateOffice> private_;
  Reference<css::uno::XComponentContext> local_;
  rtl::Reference<PipeConnection> connection_;
  Reference<css::bridge::XBridge> bridge_;
  Reference<css::uno::XComponentContext> remote_;
  Reference<css::frame::XDesktop2> desktop_;
  std::string lost_;
};

}  // namespace calc

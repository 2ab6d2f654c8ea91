// The connection to the office process: found on docreg's pipe, or started. One per process,
// shared by every application object that the class table hands out.
#pragma once

#include <com/sun/star/frame/XDesktop2.hpp>
#include <com/sun/star/uno/XComponentContext.hpp>

#include <string>
#include <vector>

namespace calc {

namespace css = com::sun::star;
using css::uno::Reference;

// How the office is reached, as the host chose (platform::ChosenApplication): headless starts a
// private, invisible office with a throw-away profile on a pipe of this process alone, and ends it
// when the process ends; otherwise the office listening on docreg-<uid> is used, or started in the
// user's own profile and left running.
struct OfficeSettings {
  bool headless = false;
  std::string pipe;  // the pipe's name
};
OfficeSettings ChosenSettings();

class Office {
 public:
  // The process's office connection (created on first use, never destroyed before exit).
  static Office& Get();

  // The office's desktop, connecting (and starting the office) on first use. Raises
  // EOleSysError saying why when no office can be reached or started.
  Reference<css::frame::XDesktop2> Desktop();
  Reference<css::uno::XComponentContext> Context();

  // The connection is gone (the office ended): the next Desktop() connects anew.
  void Forget();

  bool headless() const { return settings_.headless; }

  // The office saved a workbook as `path` (absolute): a private office's lock file beside it is
  // removed when the office has ended.
  void NoteSaved(const std::string& path);

 private:
  Office();
  void Connect();
  void Start();
  // At the process's end: the office that this process started headless is ended, and its
  // profile removed. An office that it did not start is never ended.
  static void EndAtExit();

  OfficeSettings settings_;
  Reference<css::uno::XComponentContext> local_;
  Reference<css::uno::XComponentContext> remote_;
  Reference<css::frame::XDesktop2> desktop_;
  int child_ = 0;  // the process id of the office started headless, 0 for none
  std::string profile_;
  std::vector<std::string> saved_;
};

}  // namespace calc

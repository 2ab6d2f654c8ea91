#include "calc/office.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <com/sun/star/bridge/UnoUrlResolver.hpp>
#include <com/sun/star/connection/NoConnectException.hpp>
#include <com/sun/star/frame/Desktop.hpp>
#include <com/sun/star/frame/XDesktop.hpp>
#include <cppuhelper/bootstrap.hxx>
#include <rtl/bootstrap.hxx>
#include <rtl/ustring.hxx>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/com.h"
#include "platform/exceptions.h"

extern char** environ;

namespace calc {
namespace {

using namespace std::chrono_literals;

// How long an office that was started is waited for before the start counts as failed.
constexpr auto kStartTimeout = 60s;
// soffice.bin's status when it must be started again, as after making a new profile.
constexpr int kRestartStatus = 81;
// The office's own program, without the launcher script in front, so that docreg's process
// waits for and ends the office itself.
constexpr const char* kOfficeProgram = DOCREG_LO_PROGRAM "/soffice.bin";

[[noreturn]] void Fail(const std::string& why) {
  throw platform::EOleSysError(platform::Utf8ToAnsi("Cannot start LibreOffice: " + why));
}

std::string Utf8(const rtl::OUString& s) {
  return rtl::OUStringToOString(s, RTL_TEXTENCODING_UTF8).getStr();
}

bool HaveDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
    if (const char* v = std::getenv(name); v && *v) return true;
  return false;
}

bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string folder(rest.substr(0, colon));
    std::string file = folder;
    file += '/';
    file += program;
    if (!folder.empty() && ::access(file.c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

std::string AcceptString(const std::string& pipe) {
  return "pipe,name=" + pipe + ";urp;StarOffice.ComponentContext";
}

// Runs `argv` in a session of its own, so that Ctrl-C at docreg's terminal does not reach the
// office: there it is the user closing the workbook, not ending the office. With
// `die_with_parent` the office gets SIGTERM when docreg ends in any way, so a private office is
// never left behind; otherwise it is detached and outlives docreg.
pid_t Spawn(std::vector<std::string> args, bool die_with_parent,
            std::vector<std::string> extra_env = {}) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  for (std::string& e : extra_env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) Fail(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // Only async-signal-safe calls until exec: the parent has threads.
    setsid();
    if (die_with_parent) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
    } else if (fork() != 0) {
      _exit(0);  // the office's parent becomes init, so no zombie waits for docreg
    }
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (!die_with_parent) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return pid;
}

}  // namespace

OfficeSettings ChosenSettings() {
  OfficeSettings s;
  s.headless = platform::ChosenApplication().headless;
  s.pipe = "docreg-" + std::to_string(getuid());
  // A private office: no other process's run can attach to it, nor it to the user's.
  if (s.headless) s.pipe += "-" + std::to_string(getpid());
  return s;
}

Office& Office::Get() {
  static Office* office = new Office();
  return *office;
}

Office::Office() : settings_(ChosenSettings()) {}

Reference<css::uno::XComponentContext> Office::Context() {
  Desktop();
  return remote_;
}

Reference<css::frame::XDesktop2> Office::Desktop() {
  if (!desktop_.is()) Connect();
  return desktop_;
}

void Office::NoteSaved(const std::string& path) {
  if (settings_.headless) saved_.push_back(path);
}

void Office::Forget() {
  desktop_.clear();
  remote_.clear();
}

void Office::Connect() {
  try {
    if (!local_.is()) {
      // The runtime's own unorc names the runtime's types only; the bridge needs the office's
      // too, or it cannot map a single office interface.
      rtl::Bootstrap::set("URE_MORE_TYPES", "<file://" DOCREG_LO_PROGRAM "/types>*");
      local_ = cppu::defaultBootstrap_InitialComponentContext("file://" DOCREG_LO_PROGRAM "/unorc");
    }
    const auto resolver = css::bridge::UnoUrlResolver::create(local_);
    const rtl::OUString url =
        rtl::OUString::createFromAscii(("uno:" + AcceptString(settings_.pipe)).c_str());
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    bool started = false;
    for (;;) {
      try {
        remote_.set(resolver->resolve(url), css::uno::UNO_QUERY_THROW);
        break;
      } catch (const css::connection::NoConnectException&) {
      }
      if (!started) {
        Start();
        started = true;
      }
      if (child_ != 0) {
        int status = 0;
        if (waitpid(child_, &status, WNOHANG) == child_) {
          child_ = 0;
          if (WIFEXITED(status) && WEXITSTATUS(status) == kRestartStatus) {
            Start();
          } else {
            Fail("soffice ended at its start" +
                 (WIFEXITED(status) ? " with status " + std::to_string(WEXITSTATUS(status))
                                    : std::string(" by a signal")));
          }
        }
      }
      if (std::chrono::steady_clock::now() > deadline)
        Fail("no answer on the pipe " + settings_.pipe + " within " +
             std::to_string(kStartTimeout.count()) + " seconds");
      std::this_thread::sleep_for(100ms);
    }
    desktop_ = css::frame::Desktop::create(remote_);
    // Registered once the bridge stands, so that it runs before the runtime's own statics that
    // the connection created are destroyed.
    if (child_ != 0) {
      static const bool registered = (std::atexit(&Office::EndAtExit), true);
      (void)registered;
    }
  } catch (const css::uno::Exception& e) {
    Forget();
    Fail(Utf8(e.Message));
  }
}

void Office::Start() {
  const std::string accept = "--accept=" + AcceptString(settings_.pipe);
  if (!settings_.headless) {
    if (!HaveDisplay()) Fail("there is no display to show it on (export with --headless)");
    if (!OnPath("soffice")) Fail("soffice is not installed (Debian: libreoffice-calc)");
    Spawn({"soffice", accept, "--norestore", "--nologo", "--nodefault"}, false);
    return;
  }
  if (profile_.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "docreg-office-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) Fail(std::string("no profile folder: ") + std::strerror(errno));
    profile_ = tmpl;
  }
  // A private office keeps no lock files beside the user's workbooks: nobody else opens them
  // through it, and a lock left by an office that was killed would refuse the next save.
  child_ = Spawn({kOfficeProgram, accept, "--headless", "--invisible", "--norestore", "--nologo",
                  "--nodefault", "--nolockcheck", "-env:UserInstallation=file://" + profile_},
                 true, {"SAL_ENABLE_FILE_LOCKING=0"});
}

void Office::EndAtExit() {
  Office& office = Get();
  if (office.child_ != 0) {
    try {
      if (office.desktop_.is()) office.desktop_->terminate();
    } catch (const css::uno::Exception&) {
    }
    office.desktop_.clear();
    office.remote_.clear();
    // A terminate that is refused or hangs must not leave the private office behind.
    for (int i = 0; i < 100; ++i) {
      int status = 0;
      if (waitpid(office.child_, &status, WNOHANG) == office.child_) {
        office.child_ = 0;
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    if (office.child_ != 0) {
      kill(office.child_, SIGKILL);
      waitpid(office.child_, nullptr, 0);
      office.child_ = 0;
    }
  }
  // The office's lock files beside the workbooks that it saved: it is gone, so they lock nothing,
  // but another office would take them for a workbook still open.
  if (office.child_ == 0) {
    for (const std::string& saved : office.saved_) {
      const std::filesystem::path path(saved);
      std::error_code ec;
      std::filesystem::remove(path.parent_path() / (".~lock." + path.filename().string() + "#"),
                              ec);
    }
  }
  if (!office.profile_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(office.profile_, ec);
  }
}

}  // namespace calc

#include "calc/office.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <com/sun/star/bridge/BridgeFactory.hpp>
#include <com/sun/star/frame/Desktop.hpp>
#include <com/sun/star/lang/XComponent.hpp>
#include <cppuhelper/bootstrap.hxx>
#include <rtl/bootstrap.hxx>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "calc/values.h"
#include "platform/com.h"
#include "platform/exceptions.h"
#include "platform/locale_text.h"
#include "platform/messages.h"

extern char** environ;

namespace calc {
namespace {

using namespace std::chrono_literals;

constexpr long kMaxTimeout = 24L * 60 * 60;

[[noreturn]] void Fail(const std::string& why) {
  throw platform::EOleSysError(platform::Utf8ToAnsi("Cannot start LibreOffice: " + why));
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

// The pipe of the office on the user's desktop, which every docreg of the user shares.
std::string DesktopPipe() { return "docreg-" + std::to_string(getuid()); }

std::string AcceptString(const std::string& pipe) {
  return "pipe,name=" + pipe + ";urp;StarOffice.ComponentContext";
}

// Runs `args` detached, in a session of its own, so that Ctrl-C at docreg's terminal does not
// reach the office (there it is the user closing the workbook, not ending the office), and the
// office outlives docreg.
void SpawnDetached(std::vector<std::string> args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) Fail("fork: " + platform::SystemErrorText(errno));
  if (pid == 0) {
    // Only async-signal-safe calls until exec: the parent has threads.
    setsid();
    if (fork() != 0) _exit(0);  // the office's parent becomes init, so no zombie waits for docreg
    execvpe(argv[0], argv.data(), environ);
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

OfficeSettings ChosenSettings() {
  OfficeSettings s;
  s.headless = platform::ChosenApplication().headless;
  if (const char* text = std::getenv("DOCREG_OFFICE_TIMEOUT"); text && *text) {
    const std::string_view value(text);
    long seconds = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (error != std::errc() || end != value.data() + value.size() || seconds < 1 ||
        seconds > kMaxTimeout)
      throw platform::EOleSysError(platform::Utf8ToAnsi(
          "DOCREG_OFFICE_TIMEOUT must be a whole number of seconds from 1 to " +
          std::to_string(kMaxTimeout) + ", not \"" + std::string(value) + "\""));
    s.timeout = std::chrono::seconds(seconds);
  }
  return s;
}

Office& Office::Get() {
  static Office* office = new Office();
  return *office;
}

Office::Office() : settings_(ChosenSettings()), watchdog_(settings_.timeout) {}

Reference<css::frame::XDesktop2> Office::Desktop() {
  if (!lost_.empty()) throw platform::EOleSysError(platform::Utf8ToAnsi(lost_));
  if (!desktop_.is()) Connect();
  return desktop_;
}

Reference<css::uno::XComponentContext> Office::Context() {
  Desktop();
  return remote_;
}

void Office::BridgeEnded() {
  if (lost_.empty()) {
    lost_ = watchdog_.CutReason();
    if (lost_.empty()) lost_ = "LibreOffice ended while the export was writing to it";
  }
  watchdog_.Watch({});
  desktop_.clear();
  remote_.clear();
  bridge_.clear();
  connection_.clear();
}

void Office::Connect() {
  try {
    if (!local_.is()) {
      // The runtime's own unorc names the runtime's types only; the bridge needs the office's
      // too, or it cannot map a single office interface.
      rtl::Bootstrap::set("URE_MORE_TYPES", "<file://" DOCREG_LO_PROGRAM "/types>*");
      local_ = cppu::defaultBootstrap_InitialComponentContext("file://" DOCREG_LO_PROGRAM "/unorc");
    }
  } catch (const css::uno::Exception& e) {
    Fail(Utf8(e.Message));
  }
  if (settings_.headless && !private_) {
    private_ = std::make_unique<PrivateOffice>();
    static const bool registered = (std::atexit(&Office::EndPrivateOffice), true);
    (void)registered;
  }
  const std::string socket = private_ ? private_->socket() : PipeSocket(DesktopPipe());
  const auto deadline = std::chrono::steady_clock::now() + settings_.timeout;
  bool started = private_ != nullptr;
  rtl::Reference<PipeConnection> connection;
  for (;;) {
    connection = ConnectToPipe(socket);
    if (connection.is()) break;
    if (!started) {
      StartOnDesktop();
      started = true;
    }
    if (private_)
      if (const std::optional<int> status = private_->Ended())
        Fail("soffice ended at its start with status " + std::to_string(*status));
    if (platform::StopRequested()) Fail("the export was stopped before LibreOffice answered");
    if (std::chrono::steady_clock::now() > deadline)
      Fail("no answer on the pipe " + socket + " within " +
           std::to_string(settings_.timeout.count()) + " seconds");
    std::this_thread::sleep_for(100ms);
  }
  watchdog_.Watch(connection);
  try {
    const Call call;
    bridge_ = css::bridge::BridgeFactory::create(local_)->createBridge(
        "", "urp", Reference<css::connection::XConnection>(connection.get()), {});
    remote_.set(bridge_->getInstance("StarOffice.ComponentContext"), css::uno::UNO_QUERY_THROW);
    desktop_ = css::frame::Desktop::create(remote_);
    connection_ = connection;
    if (private_) private_->TellSockets(connection->peer());
    // Registered once the bridge stands, so that it runs before the bridge's own statics are
    // destroyed.
    static const bool registered = (std::atexit(&Office::EndAtExit), true);
    (void)registered;
  } catch (const css::uno::Exception& e) {
    // A start that did not answer in time is a failed start, not a lost office: nothing was
    // written to it yet.
    std::string why = watchdog_.CutReason();
    if (why.empty()) why = Utf8(e.Message);
    connection->Cut();
    watchdog_.Watch({});
    desktop_.clear();
    remote_.clear();
    bridge_.clear();
    Fail(why);
  }
}

void Office::StartOnDesktop() {
  // The office that soffice starts, or hands the request to, talks over pipes of the user's
  // names too.
  RefuseForeignPipes();
  if (!HaveDisplay()) Fail("there is no display to show it on (export with --headless)");
  if (!OnPath("soffice")) Fail("soffice is not installed (Debian: libreoffice-calc)");
  SpawnDetached({"soffice", "--accept=" + AcceptString(DesktopPipe()), "--norestore", "--nologo",
                 "--nodefault"});
}

void Office::EndAtExit() {
  Office& office = Get();
  office.watchdog_.Watch({});
  // The bridge ends first, on this thread: its dispose closes the connection (which ends a wait
  // for an office that does not answer) and joins the bridge's threads, which must not run on
  // while the process's statics go.
  if (office.bridge_.is()) {
    try {
      Reference<css::lang::XComponent>(office.bridge_, css::uno::UNO_QUERY_THROW)->dispose();
    } catch (const css::uno::Exception&) {
    }
  }
  office.desktop_.clear();
  office.remote_.clear();
  office.bridge_.clear();
  office.connection_.clear();
  // A private office is this process's alone and ends now, whatever it is doing (a stopped
  // office too).
  EndPrivateOffice();
}

void Office::EndPrivateOffice() { Get().private_.reset(); }

}  // namespace calc

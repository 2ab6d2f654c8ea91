// docreg: the document-registry host. It keeps the registry in an SQLite file or on a PostgreSQL
// server and runs export plug-ins on it.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host/program/cli.h"
#include "host/program/commands.h"
#include "host/program/interrupt.h"
#include "host/program/launcher.h"
#include "host/program/say.h"
#include "host/registry/db_text.h"
#include "host/registry/errors.h"
#include "host/registry/i18n.h"
#include "host/serve/serve.h"
#include "platform/locale_text.h"

namespace {

// Overwrites the passwords in the arguments, once they are read, so that other users' `ps` and
// /proc/PID/cmdline no longer show them. (They were visible for the moment before; the password
// file or a service file keeps them out of the arguments altogether.)
void MaskPasswords(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::size_t skip = 0;
    if (arg.starts_with("--db=")) skip = 5;
    for (const auto& [begin, end] : host::PasswordSpans(arg.substr(skip)))
      for (std::size_t at = skip + begin; at < skip + end; ++at) argv[i][at] = 'x';
  }
}

// A reader that goes away must not kill an export: writes to it fail with EPIPE instead, which
// the writer reports. A handler (not SIG_IGN) so that programs docreg starts get the default.
void NoteBrokenPipe(int) {}

// Standard output's last buffered bytes written: a status that says whether the output arrived.
int Flushed(int status) {
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
  host::Say(host::Fill(host::Tr("cannot write to standard output: {}"),
                       {platform::SystemErrorText(errno)}));
  return status == host::kExitDone ? host::kExitError : status;
}

// `status`, or the status of the signal that stopped the run.
int Signalled(int status) {
  const int signal = host::InterruptSignal();
  return signal != 0 ? 128 + signal : status;
}

// The options of an export that docreg serve runs, checked as the command line checks them, so
// that the clerk reads the message a user of the command line would.
void CheckExportOptions(const std::vector<std::string>& options) {
  std::vector<const char*> argv = {"docreg", "export"};
  for (const std::string& option : options) argv.push_back(option.c_str());
  host::ParseCommandLine(static_cast<int>(argv.size()), argv.data());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace host;
  // Before anything is opened: no signal ends a run by the default action from here on.
  InstallInterruptHandling();
  struct sigaction pipe_action {};
  pipe_action.sa_handler = NoteBrokenPipe;
  sigemptyset(&pipe_action.sa_mask);
  ::sigaction(SIGPIPE, &pipe_action, nullptr);
  InitMessages();
  TranslateInterruptTexts();
  try {
    const Command command = ParseCommandLine(argc, argv);
    MaskPasswords(argc, argv);
    // Only an export stops at a signal; anything else ends at once, as by default.
    if (!std::holds_alternative<ExportOptions>(command) &&
        !std::holds_alternative<LaunchOptions>(command))
      QuitOnInterrupt();
    if (std::holds_alternative<HelpRequest>(command)) {
      std::fputs(ToLocale(UsageText()).c_str(), stdout);
      return Flushed(kExitDone);
    }
    if (std::holds_alternative<VersionRequest>(command)) {
      std::printf("docreg %s\n", DOCREG_VERSION);
      return Flushed(kExitDone);
    }
    // A signal tells in the status as a shell counts it (128 + its number), whatever came of it.
    if (const auto* o = std::get_if<ExportOptions>(&command)) return Signalled(RunExport(*o));
    if (const auto* o = std::get_if<SampleOptions>(&command)) return RunSample(*o);
    if (std::holds_alternative<LaunchOptions>(command)) return Signalled(RunLaunch());
    if (const auto* s = std::get_if<ServeRequest>(&command))
      return serve::RunServe(serve::ParseServeArguments(s->arguments), CheckExportOptions);
    return Flushed(ListPlugins());
  } catch (const UsageError& e) {
    Say(Fill(Tr("{} (see docreg --help)"), {e.what()}));
    return Signalled(kExitUsage);
  } catch (const std::exception& e) {
    Say(MessageOf(e));
    return Signalled(kExitError);
  }
}

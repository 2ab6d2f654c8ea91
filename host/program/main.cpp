// docreg: the document-registry host. It keeps the registry in an SQLite file or on a PostgreSQL
// server and runs export plug-ins on it.
#include <cstdio>
#include <exception>
#include <string_view>
#include <variant>

#include "host/postgres/pg_connection.h"
#include "host/program/cli.h"
#include "host/program/commands.h"
#include "host/program/launcher.h"
#include "host/registry/errors.h"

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

}  // namespace

int main(int argc, char** argv) {
  using namespace host;
  try {
    const Command command = ParseCommandLine(argc, argv);
    MaskPasswords(argc, argv);
    if (std::holds_alternative<HelpRequest>(command)) {
      std::fputs(UsageText().c_str(), stdout);
      return kExitDone;
    }
    if (std::holds_alternative<VersionRequest>(command)) {
      std::printf("docreg %s\n", DOCREG_VERSION);
      return kExitDone;
    }
    if (const auto* o = std::get_if<ExportOptions>(&command)) return RunExport(*o);
    if (const auto* o = std::get_if<SampleOptions>(&command)) return RunSample(*o);
    if (std::holds_alternative<LaunchOptions>(command)) return RunLaunch();
    return ListPlugins();
  } catch (const UsageError& e) {
    std::fprintf(stderr, "docreg: %s (see docreg --help)\n", e.what());
    return kExitUsage;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "docreg: %s\n", e.what());
    return kExitError;
  }
}

// docreg: the document-registry host. It keeps the registry in SQLite and runs export plug-ins
// on it.
#include <cstdio>
#include <exception>
#include <variant>

#include "host/cli.h"
#include "host/commands.h"
#include "host/errors.h"

// Parses the command line, runs the one command it names and returns that command's result as the
// exit status. Failures arrive here as exceptions and become one line on standard error; usage
// errors are caught first, so they get their own status.
int main(int argc, char** argv) {
  using namespace host;
  try {
    const Command command = ParseCommandLine(argc, argv);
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
    // Reached for PluginsOptions, the one result of ParseCommandLine not tested above.
    return ListPlugins();
  } catch (const UsageError& e) {
    std::fprintf(stderr, "docreg: %s (see docreg --help)\n", e.what());
    return kExitUsage;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "docreg: %s\n", e.what());
    return kExitError;
  }
}

// docreg's command line: any arguments, options and their values.
//
// Properties:
// - the arguments are read, or refused with a UsageError that says what is wrong;
// - what is read does not depend on how a value is given: each option of the result, given again
//   as "--option=value", reads the same;
// - a refusal names no password: where an argument gives a server (a URI or connection string,
//   alone or as an option's value) whose password, as libpq reads it, holds a marker, the marker
//   is nowhere in the message, which goes to the terminal and to cron's mail.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz/property.h"
#include "host/postgres/pg_connection.h"
#include "host/program/cli.h"
#include "host/registry/db_text.h"
#include "host/registry/errors.h"

namespace {

using namespace host;

constexpr std::string_view kMarker = "Qz7Marker";

using fuzzing::Check;

// The result of reading `args` (after the program's name), or the refusal's message.
std::variant<Command, std::string> Read(const std::vector<std::string>& args) {
  std::vector<const char*> argv = {"docreg"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  try {
    return ParseCommandLine(static_cast<int>(argv.size()), argv.data());
  } catch (const UsageError& e) {
    Check(*e.what() != '\0', "a refusal with a message");
    return std::string(e.what());
  }
}

std::size_t Markers(std::string_view text) { return fuzzing::Occurrences(text, kMarker); }

// How many markers stand in the passwords that libpq reads from `text`, when docreg takes it for
// a server (IsPostgres).
std::size_t MarkersInPasswords(const std::string& text) {
  if (!IsPostgres(text)) return 0;
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(text.c_str(), &error);
  PQfreemem(error);
  std::size_t in_password = 0;
  for (const PQconninfoOption* o = options; o && o->keyword; ++o)
    if (o->val && std::string_view(o->keyword) == "password") in_password += Markers(o->val);
  PQconninfoFree(options);
  return in_password;
}

// True when every marker in an argument stands in the password of a server it gives, as a whole
// or as its value after the first "=".
bool GivesMarkedPassword(const std::string& arg) {
  const std::size_t markers = Markers(arg);
  const std::size_t eq = arg.find('=');
  return markers > 0 &&
         (MarkersInPasswords(arg) == markers ||
          (eq != std::string::npos && MarkersInPasswords(arg.substr(eq + 1)) == markers));
}

bool Same(const ExportOptions& a, const ExportOptions& b) {
  return a.db == b.db && a.query == b.query && a.title == b.title && a.output == b.output &&
         a.plugin == b.plugin && a.open == b.open && a.busy_timeout_ms == b.busy_timeout_ms;
}

// An export read back from its options spelled with "=".
void CheckExport(const ExportOptions& o) {
  std::vector<std::string> args = {"export"};
  if (o.db) args.push_back("--db=" + *o.db);
  args.push_back("--query=" + o.query);
  args.push_back("--title=" + o.title);
  if (o.output) args.push_back("--output=" + *o.output);
  if (o.plugin) args.push_back("--plugin=" + *o.plugin);
  if (o.open) args.push_back("--open");
  args.push_back("--busy-timeout=" + std::to_string(o.busy_timeout_ms / 1000));
  const auto again = Read(args);
  const auto* read = std::get_if<Command>(&again);
  Check(read && std::holds_alternative<ExportOptions>(*read) &&
            Same(std::get<ExportOptions>(*read), o),
        "an export reads the same with its options as --option=value");
}

}  // namespace

// The input: the arguments, each ended by a NUL.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string arg;
  for (std::size_t i = 0; i < size && args.size() < 16; ++i) {
    if (data[i] != 0) {
      arg += static_cast<char>(data[i]);
      continue;
    }
    args.push_back(arg);
    arg.clear();
  }
  if (!arg.empty() && args.size() < 16) args.push_back(arg);

  const auto read = Read(args);
  if (const auto* command = std::get_if<Command>(&read)) {
    if (const auto* o = std::get_if<ExportOptions>(command)) CheckExport(*o);
  }

  // The marker stands for a password where libpq reads it as one: checked where every argument
  // with a marker gives it so. The seeds hold it, and the mutations carry it along.
  bool marked = false;
  for (const std::string& a : args) {
    if (a.find(kMarker) == std::string::npos) continue;
    if (!GivesMarkedPassword(a)) return 0;
    marked = true;
  }
  if (!marked) return 0;
  if (const auto* message = std::get_if<std::string>(&read)) {
    if (message->find(kMarker) != std::string::npos) {
      std::fprintf(stderr, "refusal: %s\n", message->c_str());
      Check(false, "no password in a refusal");
    }
  }
  return 0;
}

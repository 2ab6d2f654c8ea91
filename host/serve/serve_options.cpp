/*
 * Turns the command line, and the configuration file it may name, into one checked ServeOptions.
 * Both sources are read into the same kind of map from name to text, which refuses unknown and
 * repeated names; the file's entries are then merged in behind the command line's, so the
 * conversions and the cross-checks run once, whatever the source. A refusal is raised as
 * UsageError with the option or the file's line in its text. Reading a listen address and testing
 * for loopback need none of this state and can be called on their own.
 */
#include "host/serve/serve_options.h"

#include <arpa/inet.h>

#include <charconv>
#include <fstream>
#include <map>
#include <string_view>

#include "host/registry/db_text.h"
#include "host/registry/errors.h"
#include "host/registry/i18n.h"

namespace host::serve {
namespace {

// The options that take a value, and the flags, by their names without dashes.
const char* const kValued[] = {"db",     "listen",  "users", "certificate", "key",
                               "name",   "exports", "keep",  "grace",       "folder",
                               "config", "session", "idle",  "timeout"};
// A new option needs its name in one of these two tables and a line in ParseServeArguments; with
// the table entry alone it would be accepted and ignored.
const char* const kFlags[] = {"db-login"};

bool IsValued(std::string_view name) {
  for (const char* v : kValued)
    if (name == v) return true;
  return false;
}
bool IsFlag(std::string_view name) {
  for (const char* f : kFlags)
    if (name == f) return true;
  return false;
}

// A text of blanks alone comes out empty. The "\r" counts as a blank so that a file with CRLF line
// ends gives the same values.
std::string Trimmed(std::string_view text) {
  const std::size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string_view::npos) return "";
  const std::size_t end = text.find_last_not_of(" \t\r");
  return std::string(text.substr(begin, end - begin + 1));
}

using Values = std::map<std::string, std::string, std::less<>>;

// The command line's options as name → value ("yes" for a flag).
Values FromArguments(const std::vector<std::string>& args) {
  Values values;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!arg.starts_with("--")) {
      // A stray argument may be a connection string, so the message repeats it without its
      // password, or as "..." when the password would still show.
      std::string shown = WithoutPassword(arg);
      throw UsageError(
          Fill(Tr("unexpected argument '{}'"), {ShowsPasswordOf(shown, arg) ? "..." : shown}));
    }
    // Only the first "=" splits: "--db=host=a" gives db the value "host=a".
    const std::size_t eq = arg.find('=');
    // For "--keep=30" the "=" is at 6, so four characters from 2 give "keep"; without "=" the rest
    // of the argument is the name.
    const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    std::string value;
    if (IsFlag(name)) {
      if (eq != std::string::npos) throw UsageError(Fill(Tr("{} takes no value"), {"--" + name}));
      value = "yes";
    } else if (IsValued(name)) {
      // Without "=", the next argument is the value whatever it looks like, and ++i keeps the loop
      // from reading it again as an option.
      if (eq != std::string::npos)
        value = arg.substr(eq + 1);
      else if (i + 1 < args.size())
        value = args[++i];
      else
        throw UsageError(Fill(Tr("{} needs a value"), {"--" + name}));
    } else {
      throw UsageError(Fill(Tr("unknown option {}"), {"--" + name}));
    }
    // emplace leaves an entry that exists as it is and returns false, which is how a repeated
    // option shows.
    if (!values.emplace(name, value).second)
      throw UsageError(Fill(Tr("{} is given more than once"), {"--" + name}));
  }
  return values;
}

// The keys of a configuration file: lines of "key = value", "#" starting a comment line.
Values FromFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw UsageError(Fill(Tr("cannot read the configuration {}"), {path}));
  Values values;
  std::string line;
  // Blank lines and comments are counted too, so the number in a message is the line's number in
  // the file.
  for (int number = 1; std::getline(in, line); ++number) {
    const std::string text = Trimmed(line);
    // A "#" further along a line belongs to the value.
    if (text.empty() || text[0] == '#') continue;
    const std::size_t eq = text.find('=');
    const std::string where = path + ":" + std::to_string(number);
    if (eq == std::string::npos)
      throw UsageError(
          Fill(Tr("{}: a line is key = value, not '{}'"), {where, WithoutPassword(text)}));
    const std::string key = Trimmed(std::string_view(text).substr(0, eq));
    std::string value = Trimmed(std::string_view(text).substr(eq + 1));
    // "config" is a valued option, but a file may not name another file.
    if (key == "config" || (!IsValued(key) && !IsFlag(key)))
      throw UsageError(Fill(Tr("{}: unknown key '{}'"), {where, key}));
    if (IsFlag(key)) {
      if (value != "yes" && value != "no")
        throw UsageError(Fill(Tr("{}: {} takes yes or no"), {where, key}));
    }
    // A flag's "no" is stored like any value, so its presence in the map does not mean that it is
    // on.
    if (!values.emplace(key, value).second)
      throw UsageError(Fill(Tr("{}: {} is given more than once"), {where, key}));
  }
  return values;
}

// from_chars skips no blanks and stops at the first character that is not part of the number, so
// the end must be compared as well: "30m" reads 30, stops at the "m" and is refused. An empty text
// or one too large for int sets ec. Both bounds are allowed values.
int Number(const std::string& text, std::string_view option, int low, int high) {
  int value = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || value < low || value > high)
    throw UsageError(Fill(Tr("{} takes a whole number from {} to {}, not '{}'"),
                          {option, std::to_string(low), std::to_string(high), text}));
  return value;
}

// Blanks alone count as no value, but a value that passes is returned untrimmed.
std::string Named(const std::string& value, std::string_view option) {
  if (Trimmed(value).empty()) throw UsageError(Fill(Tr("{} needs a value"), {option}));
  return value;
}

}  // namespace

// No name is looked up: apart from "localhost", a text that is not a numeric address is not
// loopback.
bool IsLoopback(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // An IPv4 loopback address mapped into IPv6 (::ffff:127.0.0.1).
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

ListenAddress ParseListen(const std::string& text) {
  const auto wrong = [&] {
    return UsageError(
        Fill(Tr("--listen takes ADDRESS:PORT (127.0.0.1:8080, [::1]:8080, 0.0.0.0:443), not '{}'"),
             {text}));
  };
  ListenAddress a;
  std::size_t colon;
  if (!text.empty() && text[0] == '[') {
    const std::size_t close = text.find(']');
    // The bound is tested before the character after "]" is read. In "[::1]:8080" the "]" is at 4,
    // the host is the three characters from 1, and the colon is at 5.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
      throw wrong();
    a.host = text.substr(1, close - 1);
    colon = close + 1;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, a.host.c_str(), &v6) != 1) throw wrong();
  } else {
    // An IPv6 address without brackets fails here: "::1:8080" splits at its last colon into "::1",
    // which is no IPv4 address.
    colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) throw wrong();
    a.host = text.substr(0, colon);
    in_addr v4{};
    if (a.host != "localhost" && ::inet_pton(AF_INET, a.host.c_str(), &v4) != 1) throw wrong();
  }
  const std::string port = text.substr(colon + 1);
  int value = -1;
  const auto r = std::from_chars(port.data(), port.data() + port.size(), value);
  // Port 0 passes; 65535 is the highest a port can be.
  if (port.empty() || r.ec != std::errc() || r.ptr != port.data() + port.size() || value < 0 ||
      value > 65535)
    throw wrong();
  a.port = value;
  return a;
}

ServeOptions ParseServeArguments(const std::vector<std::string>& args) {
  Values values = FromArguments(args);
  if (const auto config = values.find("config"); config != values.end()) {
    // emplace does not replace, so a name already given on the command line keeps its value.
    for (auto& [key, value] : FromFile(config->second)) values.emplace(key, value);
  }
  ServeOptions o;
  // Null means given nowhere, and the default in ServeOptions then stands.
  const auto get = [&](const char* name) -> const std::string* {
    const auto found = values.find(name);
    return found == values.end() ? nullptr : &found->second;
  };
  if (auto* v = get("db")) o.db = Named(*v, "--db");
  if (auto* v = get("listen")) o.listen = *v;
  // Called only for the UsageError it may raise; the text itself is kept.
  ParseListen(o.listen);
  if (auto* v = get("users")) o.users = Named(*v, "--users");
  // The file may say "no"; the bare flag on the command line is stored as "yes".
  if (auto* v = get("db-login")) o.db_login = *v == "yes";
  if (auto* v = get("certificate")) o.certificate = Named(*v, "--certificate");
  if (auto* v = get("key")) o.key = Named(*v, "--key");
  if (auto* v = get("name")) o.name = *v;
  if (auto* v = get("exports")) o.exports = Number(*v, "--exports", 1, 256);
  if (auto* v = get("keep")) o.keep_minutes = Number(*v, "--keep", 1, 7 * 24 * 60);
  if (auto* v = get("grace")) o.grace_seconds = Number(*v, "--grace", 0, 3600);
  if (auto* v = get("folder")) o.folder = Named(*v, "--folder");
  if (auto* v = get("session")) o.session_minutes = Number(*v, "--session", 1, 7 * 24 * 60);
  if (auto* v = get("idle")) o.idle_minutes = Number(*v, "--idle", 1, 7 * 24 * 60);
  if (auto* v = get("timeout")) o.timeout_seconds = Number(*v, "--timeout", 1, 3600);

  // These checks see the merged values: --users on the command line with "db-login = yes" in the
  // file is refused too.
  if (o.users && o.db_login)
    throw UsageError(Tr("--users and --db-login are two ways to sign in: choose one"));
  if (!o.users && !o.db_login)
    throw UsageError(
        Tr("serve needs a way to sign the clerks in: --users FILE (an htpasswd "
           "file) or --db-login (their PostgreSQL roles)"));
  // Without --db the sample registry is used, which has no roles to sign in as.
  if (o.db_login && !(o.db && IsPostgres(*o.db)))
    throw UsageError(Tr("--db-login needs a PostgreSQL registry in --db"));
  if (o.certificate.has_value() != o.key.has_value())
    throw UsageError(Tr("--certificate and --key go together"));
  return o;
}

}  // namespace host::serve

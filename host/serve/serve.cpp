#include "host/serve/serve.h"

#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "host/postgres/pg_connection.h"
#include "host/registry/db_text.h"
#include "host/registry/errors.h"
#include "host/registry/i18n.h"
#include "platform/locale_text.h"

extern char** environ;

namespace host::serve {
namespace {

void Log(const std::string& line) {
  // In the locale's character set, as every message docreg writes.
  std::fprintf(stderr, "docreg: %s\n", ToLocale(line).c_str());
  std::fflush(stderr);
}

int UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)) > 0
             ? static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN))
             : 1;
}

std::string ReadWhole(const std::string& path, const char* what) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  if (!in || text.str().empty())
    throw HostError(Fill(Tr("cannot read the {} {}: {}"),
                         {what, FromLocale(path), platform::SystemErrorText(errno)}));
  return text.str();
}

// The environment of the exports: the service's own, less what would change how docreg
// exports (the application, a display) and the locale, which each export gets as its clerk's.
std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry = *e;
    const std::string_view name = entry.substr(0, entry.find('='));
    if (name.starts_with("LC_") || name == "LANG" || name == "LANGUAGE" || name == "DISPLAY" ||
        name == "WAYLAND_DISPLAY" || name.starts_with("DOCREG_"))
      continue;
    env.emplace_back(entry);
  }
  return env;
}

// The private folder of the workbooks: --folder, else the state folder that systemd made for
// the service, else a new one in the temporary folder (removed when the service ends).
struct Folder {
  std::filesystem::path path;
  bool temporary = false;
  ~Folder() {
    std::error_code ignored;
    if (temporary) std::filesystem::remove_all(path, ignored);
  }
};

void ChooseFolder(const ServeOptions& options, Folder& folder) {
  if (options.folder) {
    folder.path = *options.folder;
    return;
  }
  if (const char* state = std::getenv("STATE_DIRECTORY"); state && *state) {
    const std::string first(state, std::strcspn(state, ":"));
    folder.path = std::filesystem::path(first) / "exports";
    return;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/docreg-serve-XXXXXX";
  if (!::mkdtemp(pattern.data()))
    throw HostError(
        Fill(Tr("cannot make a private folder in {}: {}"),
             {FromLocale(tmp && *tmp ? tmp : "/tmp"), platform::SystemErrorText(errno)}));
  folder.path = pattern;
  folder.temporary = true;
}

// The registry is checked before the first clerk comes: a wrong --db is told at the start.
void CheckRegistry(const ServeOptions& options) {
  if (!options.db) return;
  if (IsPostgres(*options.db)) {
    // With --db-login only the clerks can sign in; the server must answer all the same.
    if (!options.db_login) PgConnection::Connect(*options.db);
    return;
  }
  if (::access(options.db->c_str(), R_OK) != 0)
    throw HostError(Fill(Tr("cannot read the registry {}: {}"),
                         {FromLocale(*options.db), platform::SystemErrorText(errno)}));
}

}  // namespace

int RunServe(const ServeOptions& options, const ExportCheck& check) {
  const ListenAddress address = ParseListen(options.listen);
  const bool tls = options.certificate.has_value();
  if (!tls && !IsLoopback(address.host))
    throw UsageError(Fill(
        Tr("listening on {} without TLS would send the clerks' passwords in the clear: give "
           "--certificate and --key, or listen on 127.0.0.1 behind a reverse proxy that speaks "
           "TLS (see docreg-serve(1))"),
        {options.listen}));
  std::optional<TlsFiles> tls_files;
  if (tls)
    tls_files = TlsFiles{ReadWhole(*options.certificate, Tr("certificate")),
                         ReadWhole(*options.key, Tr("key"))};
  CheckRegistry(options);

  // The workbooks and their folders are the service's alone.
  ::umask(077);
  // The clerks' messages follow their browsers' language, each request's thread its own: the
  // environment's choice would override them all.
  ::unsetenv("LANGUAGE");
  // The signals are taken by this thread alone, with sigwait; every thread started from here on
  // inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  Folder folder;
  ChooseFolder(options, folder);
  ExportQueueOptions q;
  HttpLimits http;
  std::error_code ec;
  q.program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw HostError(Fill(Tr("cannot find docreg's own program: {}"), {ec.message()}));
  q.folder = folder.path;
  q.at_once = options.exports > 0 ? options.exports : UsableCpus();
  q.keep = std::chrono::minutes(options.keep_minutes);
  http.timeout_seconds = static_cast<unsigned>(options.timeout_seconds);
  q.environment = ChildEnvironment();
  ExportQueue exports(q);

  ServiceOptions s;
  s.db = options.db.value_or("");
  s.registry_name = options.name ? *options.name
                    : options.db
                        ? (IsPostgres(*options.db) ? WithoutPassword(*options.db) : *options.db)
                        : std::string(Tr("the built-in sample registry"));
  s.session_lifetime = std::chrono::minutes(options.session_minutes);
  s.session_idle = std::chrono::minutes(options.idle_minutes);
  Service service(
      s, options.db_login ? DatabaseSignIn(*options.db) : PasswordFileSignIn(*options.users),
      exports, check);
  HttpServer server(
      address, tls_files, [&service](const Request& r) { return service.Handle(r); }, http);
  const std::string host =
      address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host;
  Log(Fill(Tr("serving {} on {}://{}:{}/ ({} exports at once)"),
           {s.registry_name, tls ? "https" : "http", host, std::to_string(server.Port()),
            std::to_string(q.at_once)}));

  for (;;) {
    int signo = 0;
    if (sigwait(&signals, &signo) != 0) continue;
    if (signo == SIGHUP) {
      // The password file is read again whenever it changes; nothing else is to be reloaded.
      Log(Tr("SIGHUP: the password file is read again when it changes; nothing to do"));
      continue;
    }
    break;
  }
  // Stopping: no new export; the running ones get the grace period (a second signal cuts it
  // short), then the user's close.
  exports.StopTaking();
  const int running = exports.Running();
  Log(Fill(Tr("stopping: {} exports still run, for at most {} seconds"),
           {std::to_string(running), std::to_string(options.grace_seconds)}));
  const auto grace_end =
      std::chrono::steady_clock::now() + std::chrono::seconds(options.grace_seconds);
  while (!exports.WaitIdle(std::chrono::milliseconds(200))) {
    const timespec none{0, 0};
    if (std::chrono::steady_clock::now() >= grace_end || sigtimedwait(&signals, nullptr, &none) > 0)
      break;
  }
  if (exports.Running() > 0) {
    Log(Tr("closing the exports that still run; their rows so far are saved"));
    exports.StopRunning();
    exports.WaitIdle(std::chrono::seconds(70));
  }
  Log(Tr("stopped"));
  return 0;
}

}  // namespace host::serve

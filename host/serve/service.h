// The service's routes: the page and the API over the exports, with sign-in, sessions, the checks
// against cross-site requests, and the headers every answer carries. A function from a request
// to a response, so that the tests reach it without a network.
//
//   GET    /                          the page (and /page.js, /page.css, /icon.svg)
//   GET    /api/session               who is signed in; the token for the sign-in form
//   POST   /api/session               {"user", "password"}: sign in (a session cookie)
//   DELETE /api/session               sign out
//   GET    /api/exports               the clerk's exports, the newest first
//   POST   /api/exports               {"format", "title", "from", "to", "unfinished", "overdue"}
//   GET    /api/exports/ID            its state, progress and message
//   GET    /api/exports/ID/workbook   the workbook
//   DELETE /api/exports/ID            close it while it runs, else remove it
//
// The API takes HTTP Basic authentication (over TLS or from loopback) or the page's session,
// whose requests that change anything carry the session's X-CSRF-Token.
#pragma once

#include <locale.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "host/serve/exports.h"
#include "host/serve/http_server.h"
#include "host/serve/sessions.h"
#include "host/serve/throttle.h"

namespace host::serve {

class PasswordFile;

// Checks the options of `docreg export` as its command line does; raises UsageError with the
// command line's message.
using ExportCheck = std::function<void(const std::vector<std::string>& options)>;

// Who may sign in: the clerk's password checked against the htpasswd file, or by the registry's
// server. kUnreachable: the server cannot say.
class SignIn {
 public:
  enum class Result { kSignedIn, kRefused, kUnreachable };
  virtual ~SignIn();
  virtual Result Check(const std::string& user, const std::string& password) = 0;
  // True when the export connects with the clerk's credentials (PostgreSQL roles).
  virtual bool AsClerk() const = 0;
};
std::unique_ptr<SignIn> PasswordFileSignIn(const std::string& path);
std::unique_ptr<SignIn> DatabaseSignIn(const std::string& db);

struct ServiceOptions {
  std::string registry_name;  // as the page shows it
  std::string db;             // the --db value; empty: the built-in sample
  std::chrono::minutes session_lifetime{480}, session_idle{30};
};

class Service {
 public:
  Service(ServiceOptions options, std::unique_ptr<SignIn> sign_in, ExportQueue& exports,
          ExportCheck check);
  ~Service();

  Response Handle(const Request& request);

 private:
  struct Clerk {
    std::string user;
    std::string db_password;
    bool by_session = false;
  };
  Response Route(const Request& request, const std::string& language);
  Response Page(const Request& request);
  Response GetSession(const Request& request, const std::string& language);
  Response PostSession(const Request& request);
  Response DeleteSession(const Request& request);
  Response Exports(const Request& request, const Clerk& clerk, const std::string& language);
  Response OneExport(const Request& request, const Clerk& clerk, const std::string& id,
                     bool workbook);
  // The clerk of the request, or the refusal to send.
  std::variant<Clerk, Response> Authenticate(const Request& request);
  bool BasicCached(const std::string& user, const std::string& password);
  void RememberBasic(const std::string& user, const std::string& password);

  ServiceOptions options_;
  std::unique_ptr<SignIn> sign_in_;
  ExportQueue& exports_;
  ExportCheck check_;
  SignInThrottle throttle_;
  SessionStore sessions_;
  std::string basic_key_;  // the key of the remembered Basic credentials' MACs
  std::mutex basic_mutex_;
  struct Remembered {
    std::string mac;
    std::chrono::steady_clock::time_point until;
  };
  std::map<std::string, Remembered> basic_;
};

// The language of the answers for `accept_language` (an Accept-Language header): "bg" unless
// English comes first among the two.
std::string LanguageOf(const std::string& accept_language);

// The locale for the messages in `language` ("bg", "en"), and its name for a child's LC_ALL.
struct MessageLocale {
  locale_t locale;
  std::string name;
};
const MessageLocale& LocaleOf(const std::string& language);

// A Content-Disposition value that gives `name` (UTF-8) as RFC 6266 has it: a plain ASCII
// fallback, then the name itself.
std::string ContentDisposition(const std::string& name);

}  // namespace host::serve

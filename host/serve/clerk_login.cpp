#include "host/serve/clerk_login.h"

#include <libpq-fe.h>

#include <memory>

#include "host/registry/db_text.h"
#include "host/registry/errors.h"
#include "host/registry/i18n.h"
#include "host/serve/secrets.h"

namespace host::serve {
namespace {

// A value in single quotes, as libpq reads it: quote and backslash escaped.
std::string Quoted(const std::string& value) {
  std::string out = "'";
  for (const char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace

std::string ClerkConnectionString(const std::string& db, const std::string& user,
                                  const std::string& password) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(db.c_str(), &error);
  if (!options) {
    PQfreemem(error);
    throw HostError(Fill(Tr("cannot read the registry's connection {}"), {WithoutPassword(db)}));
  }
  std::string out;
  for (const PQconninfoOption* o = options; o->keyword; ++o) {
    const std::string keyword = o->keyword;
    if (!o->val || keyword == "user" || keyword == "password" || keyword == "passfile") continue;
    out += keyword + "=" + Quoted(o->val) + " ";
  }
  PQconninfoFree(options);
  // No password file: a clerk's wrong password must not be made good by the service's own.
  return out + "passfile=/dev/null user=" + Quoted(user) + " password=" + Quoted(password);
}

LoginResult CheckClerkLogin(const std::string& db, const std::string& user,
                            const std::string& password, std::string& why) {
  std::string conninfo = ClerkConnectionString(db, user, password);
  struct Finish {
    void operator()(PGconn* c) const noexcept { PQfinish(c); }
  };
  const std::unique_ptr<PGconn, Finish> connection(PQconnectdb(conninfo.c_str()));
  Wipe(conninfo);
  if (connection && PQstatus(connection.get()) == CONNECTION_OK) return LoginResult::kSignedIn;
  why = connection ? PQerrorMessage(connection.get()) : "out of memory";
  while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
  if (ShowsPasswordOf(why, "password=" + password)) why = "the login failed";
  // Refused, or not there: the server answers a ping whatever the credentials.
  return PQping(ClerkConnectionString(db, "", "").c_str()) == PQPING_OK ? LoginResult::kRefused
                                                                        : LoginResult::kUnreachable;
}

}  // namespace host::serve

#include "host/pg_connection.h"

#include <optional>
#include <utility>
#include <vector>

#include "host/errors.h"
#include "platform/exceptions.h"
#include "platform/strings.h"

namespace host {
namespace {

// %XX decoded; a malformed escape is kept as it stands.
std::string PercentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = platform::HexDigitValue(text[i + 1]),
                low = platform::HexDigitValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// A URI taken apart as libpq reads it: the user part ends at the first "@" before any "/", the
// password in it follows the first ":", and the parameters follow the first "?" after it.
struct UriParts {
  std::string_view scheme;  // up to and with "://"
  std::string_view user;
  std::optional<std::string_view> password;
  std::string_view location;  // host, port and database
  std::vector<std::string_view> parameters;
};

UriParts Split(std::string_view uri) {
  UriParts parts;
  const std::size_t scheme = uri.find("://");
  if (scheme == std::string_view::npos) {
    parts.location = uri;
    return parts;
  }
  parts.scheme = uri.substr(0, scheme + 3);
  std::string_view rest = uri.substr(scheme + 3);
  const std::size_t stop = rest.find_first_of("@/");
  if (stop != std::string_view::npos && rest[stop] == '@') {
    const std::string_view userinfo = rest.substr(0, stop);
    const std::size_t colon = userinfo.find(':');
    parts.user = userinfo.substr(0, colon);
    if (colon != std::string_view::npos) parts.password = userinfo.substr(colon + 1);
    rest.remove_prefix(stop + 1);
  }
  const std::size_t query = rest.find('?');
  parts.location = rest.substr(0, query);
  if (query != std::string_view::npos) {
    std::string_view params = rest.substr(query + 1);
    while (!params.empty()) {
      const std::size_t amp = params.find('&');
      parts.parameters.push_back(params.substr(0, amp));
      params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
    }
  }
  return parts;
}

bool IsPasswordParameter(std::string_view parameter) {
  return PercentDecoded(parameter.substr(0, parameter.find('='))) == "password";
}

// The password texts that `uri` holds, as written and decoded.
std::vector<std::string> Passwords(std::string_view uri) {
  const UriParts parts = Split(uri);
  std::vector<std::string_view> raw;
  if (parts.password) raw.push_back(*parts.password);
  for (std::string_view p : parts.parameters)
    if (IsPasswordParameter(p) && p.find('=') != std::string_view::npos)
      raw.push_back(p.substr(p.find('=') + 1));
  std::vector<std::string> all;
  for (std::string_view r : raw) {
    if (r.empty()) continue;
    all.emplace_back(r);
    all.push_back(PercentDecoded(r));
  }
  return all;
}

// libpq's message on one line: no trailing newline, no severity word, continuation lines joined.
std::string Tidy(std::string_view message) {
  std::string out;
  for (std::size_t i = 0; i < message.size(); ++i) {
    if (message[i] != '\n') {
      out += message[i];
      continue;
    }
    if (i + 1 == message.size()) break;
    if (message[i + 1] == '\t') {
      out += ' ';
      ++i;
    } else {
      out += "; ";
    }
  }
  for (const std::string_view severity : {"FATAL:  ", "ERROR:  "})
    for (std::size_t at; (at = out.find(severity)) != std::string::npos;)
      out.erase(at, severity.size());
  while (!out.empty() && (out.back() == ' ' || out.back() == ';')) out.pop_back();
  return out;
}

}  // namespace

bool IsPostgresUri(std::string_view db) {
  return db.starts_with("postgresql://") || db.starts_with("postgres://");
}

std::string WithoutPassword(std::string_view uri) {
  const UriParts parts = Split(uri);
  std::string out(parts.scheme);
  if (!parts.user.empty()) {
    out += parts.user;
    out += '@';
  }
  out += parts.location;
  char separator = '?';
  for (std::string_view p : parts.parameters) {
    if (IsPasswordParameter(p)) continue;
    out += separator;
    out += p;
    separator = '&';
  }
  return out;
}

void RaisePgError(const PGresult* result, PGconn* connection) {
  const char* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  std::string message = primary ? primary : Tidy(PQerrorMessage(connection));
  if (message.empty()) message = "the server gave no answer";
  throw platform::EDatabaseError(platform::Utf8ToAnsi(message));
}

PgConnection::PgConnection(PGconn* connection, std::string name)
    : connection_(connection), name_(std::move(name)) {}
PgConnection::PgConnection(PgConnection&&) noexcept = default;
PgConnection& PgConnection::operator=(PgConnection&&) noexcept = default;
PgConnection::~PgConnection() = default;

PgConnection PgConnection::Connect(const std::string& uri) {
  const std::string name = WithoutPassword(uri);
  const auto failure = [&](const std::string& why) {
    return HostError("cannot connect to the registry " + name + ": " + why);
  };

  // Parsed first on its own: libpq's complaint about a URI may quote the part that holds the
  // password, and is then not shown.
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(uri.c_str(), &error);
  if (!options) {
    std::string why = error ? Tidy(error) : "out of memory";
    PQfreemem(error);
    for (const std::string& password : Passwords(uri))
      if (why.find(password) != std::string::npos) why = "the URI is not valid";
    throw failure(why);
  }
  PQconninfoFree(options);

  // Given after the URI, so they win over what it says.
  const char* const keywords[] = {"dbname", "client_encoding", "fallback_application_name",
                                  nullptr};
  const char* const values[] = {uri.c_str(), "UTF8", "docreg", nullptr};
  PgConnection connection(PQconnectdbParams(keywords, values, 1), name);
  if (!connection.get()) throw failure("out of memory");
  if (PQstatus(connection.get()) != CONNECTION_OK)
    throw failure(Tidy(PQerrorMessage(connection.get())));
  // The server's notices (a COMMIT with nothing to commit, say) are nothing the user must see.
  PQsetNoticeProcessor(
      connection.get(), [](void*, const char*) {}, nullptr);
  try {
    connection.Execute("SET datestyle = ISO");
  } catch (const platform::Exception& e) {
    throw failure(e.what());
  }
  return connection;
}

void PgConnection::FinishPending() {
  if (pending_) std::exchange(pending_, nullptr)();
}

PgResult PgConnection::Execute(const std::string& sql) {
  FinishPending();
  PgResult result(PQexec(get(), sql.c_str()));
  const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) RaisePgError(result.get(), get());
  return result;
}

bool PgConnection::InTransaction() const {
  // Active: commands are in flight, which happens only inside a transaction here.
  const PGTransactionStatusType status = PQtransactionStatus(get());
  return status == PQTRANS_INTRANS || status == PQTRANS_INERROR || status == PQTRANS_ACTIVE;
}

void PgConnection::BeginRead() {
  if (InTransaction()) return;
  Execute("BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY");
  ++transaction_;
}

void PgConnection::EndRead() noexcept {
  try {
    FinishPending();
  } catch (const platform::Exception&) {
    // The transaction ends all the same.
  }
  if (!InTransaction()) return;
  // In a failed transaction COMMIT rolls back, which is all a read transaction needs.
  PQclear(PQexec(get(), "COMMIT"));
}

}  // namespace host

#include "host/postgres/pg_connection.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "host/registry/db_text.h"
#include "host/registry/errors.h"
#include "host/registry/i18n.h"
#include "platform/exceptions.h"
#include "platform/strings.h"

namespace host {
namespace {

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

// libpq's message in UTF-8. Its own words, and the system's reasons in them, are in the locale's
// character set; the server's are UTF-8, the connection's client_encoding: a text that is not
// UTF-8 is the locale's.
std::string LibpqText(std::string_view message) {
  std::size_t malformed = 0;
  platform::Utf8ToWide(message, &malformed);
  return malformed == 0 ? std::string(message) : FromLocale(message);
}

}  // namespace

void RaisePgError(const PGresult* result, PGconn* connection) {
  const char* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  std::string message = LibpqText(primary ? primary : Tidy(PQerrorMessage(connection)));
  if (message.empty()) message = Tr("the server gave no answer");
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
    return HostError(Fill(Tr("cannot connect to the registry {}: {}"), {FromLocale(name), why}));
  };
  // libpq would take a part of such a password for the host and show it in its messages.
  if (MisreadPasswordOf(uri))
    throw failure(
        Tr("the URI's password holds \"@\" or \"/\", which must be written %40 and %2F there"));

  // Parsed first on its own: libpq's complaint about a URI may quote the part that holds the
  // password, and is then not shown.
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(uri.c_str(), &error);
  if (!options) {
    std::string why = error ? LibpqText(Tidy(error)) : Tr("out of memory");
    PQfreemem(error);
    // A malformed password may be quoted back whole or in pieces.
    bool any_password = !PasswordSpans(uri).empty() || why.find("password") != std::string::npos;
    for (const std::string& password : PasswordsOf(uri))
      if (why.find(password) != std::string::npos) any_password = true;
    if (any_password)
      why = IsPostgresUri(uri) ? Tr("the URI is not valid")
                               : Tr("the connection string is not valid");
    throw failure(why);
  }
  PQconninfoFree(options);

  // Given after the URI, so they win over what it says.
  const char* const keywords[] = {"dbname", "client_encoding", "fallback_application_name",
                                  nullptr};
  const char* const values[] = {uri.c_str(), "UTF8", "docreg", nullptr};
  PgConnection connection(PQconnectdbParams(keywords, values, 1), name);
  if (!connection.get()) throw failure(Tr("out of memory"));
  if (PQstatus(connection.get()) != CONNECTION_OK)
    throw failure(LibpqText(Tidy(PQerrorMessage(connection.get()))));
  // The server's notices are nothing the user must see.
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
  // Rolled back, never committed: READ ONLY refuses the writes of SQL, not those of every
  // function (lo_create makes a large object in it), and nothing an export runs may last.
  PQclear(PQexec(get(), "ROLLBACK"));
}

}  // namespace host

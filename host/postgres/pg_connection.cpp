#include "host/postgres/pg_connection.h"

#include <algorithm>
#include <cstdlib>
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

constexpr const char* kBeginRead = "BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY";

// The settings of the session that a user may change and that shape answers, as one digest.
constexpr const char* kSettingsDigest =
    "SELECT md5(string_agg(name || '=' || setting, ';' ORDER BY name)) FROM pg_settings "
    "WHERE context IN ('user', 'superuser')";

// The snapshot shared; the connections to spare: of each of the server's, the role's and the
// database's limits, half stays free for others (counted from pg_stat_activity, whose rows every
// role sees), so that sessions beside the export never take the place of another program's; and
// the other exports of the same registry (its database and schema) reading now, each of which
// holds this shared advisory lock while its transaction lasts (pg_locks too is seen by all).
const std::string& ShareSnapshotSql() {
  static const std::string lock = "1685021543, hashtext(coalesce(current_schema(), ''))";
  static const std::string sql =
      "SELECT pg_export_snapshot(), least("
      "(current_setting('max_connections')::int"
      " - current_setting('superuser_reserved_connections')::int"
      " - coalesce(nullif(current_setting('reserved_connections', true), '')::int, 0)) / 2"
      " - (SELECT count(*) FROM pg_stat_activity WHERE datid IS NOT NULL),"
      " (SELECT rolconnlimit / 2 - (SELECT count(*) FROM pg_stat_activity"
      " WHERE usename = session_user) FROM pg_roles"
      " WHERE rolname = session_user AND rolconnlimit >= 0),"
      " (SELECT datconnlimit / 2 - (SELECT count(*) FROM pg_stat_activity"
      " WHERE datname = current_database()) FROM pg_database"
      " WHERE datname = current_database() AND datconnlimit >= 0)),"
      " (SELECT count(*) FROM pg_locks l, (SELECT " +
      lock +
      ") k (a, b) WHERE l.locktype = 'advisory' AND l.classid = k.a::oid AND l.objid = k.b::oid"
      " AND l.objsubid = 2 AND l.pid <> pg_backend_pid()"
      " AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database())),"
      " pg_try_advisory_xact_lock_shared(" +
      lock + "), (" + kSettingsDigest + ")";
  return sql;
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

void PgConnection::Prepare() {
  // The server's notices are nothing the user must see.
  PQsetNoticeProcessor(
      get(), [](void*, const char*) {}, nullptr);
  Execute("SET datestyle = ISO");
}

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
  try {
    connection.Prepare();
  } catch (const platform::Exception& e) {
    throw failure(e.what());
  }
  connection.uri_ = uri;
  return connection;
}

PgConnection::Beside PgConnection::Parameters() const {
  Beside where{
      {{"dbname", uri_}, {"client_encoding", "UTF8"}, {"fallback_application_name", "docreg"}},
      name_};
  // Given after the URI, so they win over its list of hosts: the one this session reached.
  const auto pin = [&](const char* keyword, const char* value) {
    if (value && *value) where.parameters.emplace_back(keyword, value);
  };
  pin("host", PQhost(get()));
  pin("port", PQport(get()));
  pin("hostaddr", PQhostaddr(get()));
  return where;
}

std::optional<PgConnection> PgConnection::ConnectBeside(
    const Beside& where, const std::function<bool(int socket, bool writing)>& wait) {
  std::vector<const char*> keywords;
  std::vector<const char*> values;
  for (const auto& [keyword, value] : where.parameters) {
    keywords.push_back(keyword.c_str());
    values.push_back(value.c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  PgConnection connection(PQconnectStartParams(keywords.data(), values.data(), 1), where.name);
  if (!connection.get() || PQstatus(connection.get()) == CONNECTION_BAD) return std::nullopt;
  // As libpq's documentation has it: wait for writing first, then as the last poll says.
  for (PostgresPollingStatusType status = PGRES_POLLING_WRITING; status != PGRES_POLLING_OK;
       status = PQconnectPoll(connection.get())) {
    if (status == PGRES_POLLING_FAILED ||
        !wait(PQsocket(connection.get()), status == PGRES_POLLING_WRITING))
      return std::nullopt;
  }
  try {
    connection.Prepare();
  } catch (const platform::Exception&) {
    return std::nullopt;
  }
  connection.uri_ = where.parameters.front().second;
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
  if (share_) {
    try {
      const PgResult shared = Execute(std::string(kBeginRead) + "; " + ShareSnapshotSql());
      const PGresult* r = shared.get();
      shared_ = SharedSnapshot{PQgetvalue(r, 0, 0), std::atoi(PQgetvalue(r, 0, 1)),
                               std::atoi(PQgetvalue(r, 0, 2)), PQgetvalue(r, 0, 4)};
      shared_in_ = ++transaction_;
      return;
    } catch (const platform::Exception&) {
      // The export reads alone, in a transaction of its own.
      share_ = false;
      if (InTransaction()) PQclear(PQexec(get(), "ROLLBACK"));
    }
  }
  Execute(kBeginRead);
  ++transaction_;
}

const PgConnection::SharedSnapshot* PgConnection::Shared() const {
  return shared_ && shared_in_ == transaction_ && InTransaction() ? &*shared_ : nullptr;
}

std::string PgConnection::SettingsDigest() {
  const PgResult digest = Execute(kSettingsDigest);
  return PQgetvalue(digest.get(), 0, 0);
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

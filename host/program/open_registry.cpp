#include "host/program/open_registry.h"

#include <sqlite3.h>

#include <cstdlib>
#include <string_view>
#include <utility>

#include "host/postgres/pg_connection.h"
#include "host/postgres/pg_dataset.h"
#include "host/postgres/pg_query_service.h"
#include "host/postgres/pg_read_ahead.h"
#include "host/postgres/pg_sample.h"
#include "host/registry/db_text.h"
#include "host/registry/errors.h"
#include "host/registry/i18n.h"
#include "host/sqlite/builtin_registry.h"
#include "host/sqlite/sqlite_connection.h"
#include "host/sqlite/sqlite_dataset.h"
#include "host/sqlite/sqlite_query_service.h"
#include "host/sqlite/sqlite_sample.h"

namespace host {
namespace {

// DOCREG_READ_AHEAD=0 keeps all of an export's queries on its one connection: no second SQLite
// connection, no PostgreSQL sessions beside the export's.
bool ReadAheadWanted() {
  const char* value = std::getenv("DOCREG_READ_AHEAD");
  return !value || std::string_view(value) != "0";
}

// The documents tell the query service which documents come next: over PostgreSQL so that their
// open tasks travel in one round trip or are read ahead on other sessions, over SQLite so that
// they are read ahead on other connections (and the documents themselves on one more). `query`
// and `parameters` made the documents.
void Connect(SqliteQueryService& service, SqliteDataSet& documents, const std::string& query,
             const std::vector<std::string>& parameters) {
  service.SetDocuments({&documents, query, parameters});
  service.SetReadAhead(ReadAheadWanted());
  documents.ReadRowsAhead(query, parameters);
}
void Connect(PgQueryService& service, PgDataSet& documents, const std::string&,
             const std::vector<std::string>&) {
  service.SetLookahead([&documents](std::int64_t literal, int count) {
    return documents.ValuesAhead(literal, count);
  });
}
// Reading ahead ends with the export's read transaction.
void EndReadOf(SqliteQueryService& service, SqliteDataSet& documents) {
  service.EndRead();
  documents.EndReadAhead();
}
void EndReadOf(PgQueryService& service, PgDataSet&) { service.EndRead(); }

// A registry over one connection: the query service and the documents on it. Not movable, as
// both hold the connection by reference.
template <typename Db, typename DataSet, typename Service>
class RegistryOver final : public Registry {
 public:
  // `make_documents` gets the member db_, not the argument `db`, which has been moved from by
  // then; documents built on the argument would refer to an emptied connection.
  template <typename MakeDocuments>
  RegistryOver(Db db, Notices& notices, const std::string& query,
               const std::vector<std::string>& parameters, MakeDocuments make_documents)
      : db_(std::move(db)), service_(db_, notices), documents_(make_documents(db_)) {
    // The tag is the address of service_, one more reason why the object must stay where it was
    // built.
    documents_->SetTag(&service_);
    Connect(service_, *documents_, query, parameters);
  }
  RegistryOver(const RegistryOver&) = delete;
  RegistryOver& operator=(const RegistryOver&) = delete;

  platform::TDataSet& Documents() override { return *documents_; }
  int Position() const override { return documents_->Position(); }
  void SetPositionListener(std::function<void(int)> listener) override {
    documents_->SetPositionListener(std::move(listener));
  }
  void EndRead() noexcept override {
    EndReadOf(service_, *documents_);
    db_.EndRead();
  }

 private:
  // The order of these members matters: db_ is built first, as the other two are made from it, and
  // destroyed last, after the documents and then the service have let go of it.
  Db db_;
  Service service_;
  std::unique_ptr<DataSet> documents_;
};

using SqliteRegistry = RegistryOver<SqliteConnection, SqliteDataSet, SqliteQueryService>;
using PgRegistry = RegistryOver<PgConnection, PgDataSet, PgQueryService>;

// Binds `values` to the parameters 1, 2... of `statement`, as texts (SQLite compares them with
// the ISO dates the registry holds).
void BindTexts(sqlite3_stmt* statement, const std::vector<std::string>& values) {
  // SQLite counts parameters from 1, so values[0] goes to ?1 and values[1] to ?2. SQLITE_TRANSIENT
  // makes SQLite copy each text, so `values` need not outlive the statement.
  for (std::size_t i = 0; i < values.size(); ++i)
    if (sqlite3_bind_text(statement, static_cast<int>(i + 1), values[i].data(),
                          static_cast<int>(values[i].size()), SQLITE_TRANSIENT) != SQLITE_OK)
      throw HostError(Fill(Tr("cannot bind parameter {} of the query: {}"),
                           {std::to_string(i + 1), sqlite3_errmsg(sqlite3_db_handle(statement))}));
}

}  // namespace

std::string RegistryName(const std::string& db) {
  return IsPostgres(db) ? WithoutPassword(db) : db;
}

std::unique_ptr<Registry> OpenRegistry(const std::optional<std::string>& db,
                                       const std::string& query,
                                       const std::vector<std::string>& parameters, Notices& notices,
                                       int busy_timeout_ms) {
  const auto rejected = [&](const platform::Exception& e) {
    return HostError(Fill(Tr("cannot query the registry{}: {}"),
                          {(db ? " " + FromLocale(RegistryName(*db)) : std::string()), e.what()}));
  };
  if (db && IsPostgres(*db)) {
    PgConnection connection = PgConnection::Connect(*db);
    // Sessions beside the export's read its snapshot, where there are CPUs for their threads.
    connection.ShareSnapshots(ReadAheadWanted() &&
                              PgReadAhead::SessionsFor(PgReadAhead::kMaxSessions) > 0);
    try {
      return std::make_unique<PgRegistry>(
          std::move(connection), notices, query, parameters, [&](PgConnection& c) {
            return std::make_unique<PgDataSet>(c, query, notices, PgDataSet::kBatchRows,
                                               parameters);
          });
    } catch (const platform::Exception& e) {
      throw rejected(e);
    }
  }
  SqliteConnection connection =
      db ? SqliteConnection::OpenReadOnly(*db, busy_timeout_ms) : OpenBuiltInRegistry();
  try {
    return std::make_unique<SqliteRegistry>(
        std::move(connection), notices, query, parameters, [&](SqliteConnection& c) {
          SqliteStatement statement = c.Prepare(query);
          BindTexts(statement.get(), parameters);
          return std::make_unique<SqliteDataSet>(c, std::move(statement), notices);
        });
  } catch (const platform::Exception& e) {
    throw rejected(e);
  }
}

void WriteSample(const std::string& db, const SampleParameters& parameters, bool replace) {
  if (IsPostgres(db))
    WritePgSampleRegistry(db, parameters);
  else
    WriteSqliteSampleRegistry(db, parameters, replace);
}

}  // namespace host

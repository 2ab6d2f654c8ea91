#include "pg_fixture.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "host/sqlite/sqlite_connection.h"

namespace host_testing {
namespace {

std::string PgTypeOf(std::string declared) {
  for (char& c : declared) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  declared = declared.substr(0, declared.find_first_of(" ("));
  if (declared == "INTEGER" || declared == "INT") return "integer";
  if (declared == "SMALLINT") return "smallint";
  if (declared == "DATE") return "date";
  if (declared == "DATETIME" || declared == "TIMESTAMP") return "timestamp";
  if (declared == "REAL" || declared == "FLOAT" || declared == "DOUBLE") return "double precision";
  if (declared == "BOOLEAN") return "boolean";
  return "text";
}

std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

std::string Column(const host::SqliteStatement& s, int i) {
  const auto* text = sqlite3_column_text(s.get(), i);
  return text ? reinterpret_cast<const char*>(text) : "";
}

}  // namespace

std::optional<std::string> PgServerUri() {
  const char* uri = std::getenv("DOCREG_PG_URI");
  if (uri && *uri) return std::string(uri);
  const char* build = std::getenv("DOCREG_BUILD_DIR");
  if (!build) return std::nullopt;
  std::ifstream state(std::string(build) + "/tests/pg-cluster.env");
  constexpr std::string_view kKey = "DOCREG_PG_URI=";
  for (std::string line; std::getline(state, line);)
    if (line.starts_with(kKey) && line.size() > kKey.size()) return line.substr(kKey.size());
  return std::nullopt;
}

std::string WithParameter(const std::string& uri, const std::string& parameter) {
  return uri + (uri.find('?') == std::string::npos ? "?" : "&") + parameter;
}

PgSchema::PgSchema() {
  const std::optional<std::string> server = PgServerUri();
  if (!server) throw std::runtime_error("there is no PostgreSQL server for the tests");
  static std::atomic<int> next{0};
  name_ = "docreg_test_" + std::to_string(::getpid()) + "_" + std::to_string(++next);
  host::PgConnection::Connect(*server).Execute("CREATE SCHEMA " + name_);
  uri_ = WithParameter(*server, "options=-csearch_path%3D" + name_);
}

PgSchema::~PgSchema() {
  try {
    host::PgConnection::Connect(*PgServerUri()).Execute("DROP SCHEMA " + name_ + " CASCADE");
  } catch (const std::exception& e) {
    ADD_FAILURE() << "cannot drop the test schema " << name_ << ": " << e.what();
  }
}

void PgSchema::Execute(const std::string& sql) const { Connect().Execute(sql); }

void PgSchema::CopyFromSqlite(const std::string& path) const {
  host::SqliteConnection source = host::SqliteConnection::OpenReadOnly(path, 0);
  host::PgConnection target = Connect();
  host::SqliteStatement tables =
      source.Prepare("SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY rowid");
  while (tables.Step()) {
    const std::string table = Column(tables, 0);
    std::string create = "CREATE TABLE " + Quoted(table) + " (";
    host::SqliteStatement columns = source.Prepare(
        "SELECT name, type, pk FROM pragma_table_info('" + table + "') ORDER BY cid");
    int count = 0;
    while (columns.Step()) {
      create += (count++ ? ", " : "") + Column(columns, 0) + " " + PgTypeOf(Column(columns, 1));
      if (sqlite3_column_int(columns.get(), 2) != 0) create += " PRIMARY KEY";
    }
    target.Execute(create + ")");

    std::string insert = "INSERT INTO " + Quoted(table) + " VALUES (";
    for (int i = 1; i <= count; ++i) insert += (i > 1 ? ",$" : "$") + std::to_string(i);
    insert += ")";
    host::SqliteStatement rows = source.Prepare("SELECT * FROM " + Quoted(table));
    while (rows.Step()) {
      std::vector<std::string> values(static_cast<std::size_t>(count));
      std::vector<const char*> pointers;
      for (int i = 0; i < count; ++i) {
        const bool null = sqlite3_column_type(rows.get(), i) == SQLITE_NULL;
        values[static_cast<std::size_t>(i)] = Column(rows, i);
        pointers.push_back(null ? nullptr : values[static_cast<std::size_t>(i)].c_str());
      }
      const host::PgResult done(PQexecParams(target.get(), insert.c_str(), count, nullptr,
                                             pointers.data(), nullptr, nullptr, 0));
      if (PQresultStatus(done.get()) != PGRES_COMMAND_OK)
        host::RaisePgError(done.get(), target.get());
    }
  }
}

PgRoleOfOneConnection::PgRoleOfOneConnection(const PgSchema& schema) : schema_(schema) {
  static std::atomic<int> next{0};
  name_ = "docreg_one_" + std::to_string(::getpid()) + "_" + std::to_string(++next);
  schema.Execute("CREATE ROLE " + name_ + " LOGIN CONNECTION LIMIT 1 PASSWORD '" + password_ + "'");
  schema.Execute("GRANT USAGE ON SCHEMA " + schema.name() + " TO " + name_ +
                 "; GRANT SELECT ON ALL TABLES IN SCHEMA " + schema.name() + " TO " + name_);
  uri_ = schema.uri();
  const std::size_t user = uri_.find("://") + 3;
  uri_.replace(user, uri_.find('@') - user, name_ + ":" + password_);
}

PgRoleOfOneConnection::~PgRoleOfOneConnection() {
  try {
    schema_.Execute("REVOKE ALL ON ALL TABLES IN SCHEMA " + schema_.name() + " FROM " + name_ +
                    "; REVOKE USAGE ON SCHEMA " + schema_.name() + " FROM " + name_ +
                    "; DROP ROLE " + name_);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "cannot drop the test role " << name_ << ": " << e.what();
  }
}

void PgTest::SetUp() {
  if (!PgServerUri())
    GTEST_SKIP() << "no PostgreSQL server: the tests start a cluster of their own when the "
                    "server is installed (scripts/bootstrap --tests) as the build is configured, "
                    "or use the one named in DOCREG_PG_URI";
  schema.emplace();
}

}  // namespace host_testing

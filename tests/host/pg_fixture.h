// The PostgreSQL server of the tests: the throw-away cluster that CTest's pg_cluster fixture starts
// (scripts/pg-test-cluster up), or the server named in DOCREG_PG_URI. A schema of its own for
// each test, and registries copied there from SQLite.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "host/postgres/pg_connection.h"

namespace host_testing {

// The test server's URI, with the password of the tests' role: DOCREG_PG_URI, else the one in the
// fixture's file in DOCREG_BUILD_DIR; nullopt when there is neither.
std::optional<std::string> PgServerUri();

// `uri` with one more parameter, "name=value" already percent-encoded.
std::string WithParameter(const std::string& uri, const std::string& parameter);

// A fresh schema on the test server, dropped with everything in it when the test ends. Tests
// run in parallel, each in a schema of its own.
class PgSchema {
 public:
  // Raises when there is no test server or the schema cannot be made.
  PgSchema();
  ~PgSchema();
  PgSchema(const PgSchema&) = delete;
  PgSchema& operator=(const PgSchema&) = delete;

  // The server's URI with this schema as the search path: what docreg is given.
  const std::string& uri() const { return uri_; }
  const std::string& name() const { return name_; }
  // A new connection to the schema, outside any transaction.
  host::PgConnection Connect() const { return host::PgConnection::Connect(uri_); }
  // Runs SQL (several statements) in the schema.
  void Execute(const std::string& sql) const;

  // Copies every table of the SQLite database at `path` here: the same names, the types of the
  // declared types (INTEGER integer, SMALLINT smallint, DATE date, DATETIME timestamp, REAL
  // double precision, BOOLEAN boolean, everything else text) and the same values.
  void CopyFromSqlite(const std::string& path) const;

 private:
  std::string name_;
  std::string uri_;
};

// A role of `schema`'s server that may hold one connection at a time and read the schema's
// tables (those there when it is made), dropped at the end. Raises platform::EDatabaseError when
// the tests' role may not create roles (a server given in DOCREG_PG_URI, say).
class PgRoleOfOneConnection {
 public:
  explicit PgRoleOfOneConnection(const PgSchema& schema);
  ~PgRoleOfOneConnection();
  PgRoleOfOneConnection(const PgRoleOfOneConnection&) = delete;
  PgRoleOfOneConnection& operator=(const PgRoleOfOneConnection&) = delete;

  const std::string& name() const { return name_; }
  const std::string& password() const { return password_; }
  // The schema's URI as this role.
  const std::string& uri() const { return uri_; }

 private:
  const PgSchema& schema_;
  std::string name_;
  std::string password_ = "one-s3cret";
  std::string uri_;
};

// A test that needs the server: skipped, saying why, when there is none.
class PgTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Made in SetUp, once the server is known to be there.
  std::optional<PgSchema> schema;
};

}  // namespace host_testing

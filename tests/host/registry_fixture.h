// Small registries made for one test: a database file built from SQL, opened as docreg opens it.
#pragma once

#include <string>

#include "host/sqlite/sqlite_connection.h"
#include "tests/support/temp_dir.h"

namespace host_testing {

class FixtureRegistry {
 public:
  // A database file made by `sql` (several statements).
  explicit FixtureRegistry(const char* sql) : path_(dir_.File("registry.db")) {
    host::SqliteConnection db = host::SqliteConnection::OpenForWriting(path_);
    db.Execute(sql);
  }
  const std::string& path() const { return path_; }
  const testing_support::TempDir& dir() const { return dir_; }
  // A new read-only connection, as docreg's export has it.
  host::SqliteConnection Open() const { return host::SqliteConnection::OpenReadOnly(path_, 0); }

 private:
  testing_support::TempDir dir_;
  std::string path_;
};

}  // namespace host_testing

/*
 * Builds the sample registry in a writable in-memory database, schema before rows, then hands out
 * only a read-only copy.
 */
#include "host/sqlite/builtin_registry.h"

#include "host/registry/sample_rows.h"
#include "host/sqlite/sqlite_sample.h"

namespace host {

SqliteConnection OpenBuiltInRegistry() {
  SqliteConnection scratch = SqliteConnection::OpenInMemory();
  CreateSqliteRegistrySchema(scratch);
  FillSqliteSampleRegistry(scratch, SampleParameters{});
  return SqliteConnection::ReadOnlyCopyOf(scratch);
}

}  // namespace host

// A sample registry in SQLite: the registry's schema, filled with the sample's rows.
#pragma once

#include <string>

#include "host/registry/sample_rows.h"
#include "host/sqlite/sqlite_connection.h"

namespace host {

// Creates the registry's tables, documents and resols, and the index of resols by document.
void CreateSqliteRegistrySchema(SqliteConnection& db);

// Adds parameters.documents documents with their tasks to the empty registry in `db`.
void FillSqliteSampleRegistry(SqliteConnection& db, const SampleParameters& parameters);

// Writes a new sample registry to `path`; the file appears only once it is complete. A file
// there is refused unless `replace`; a symbolic link is never replaced by a file, with `replace`
// the file it points to is. Raises HostError naming the file when it cannot be written, with the
// system's or SQLite's reason (a full disk).
void WriteSqliteSampleRegistry(const std::string& path, const SampleParameters& parameters,
                               bool replace);

}  // namespace host

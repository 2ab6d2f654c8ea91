// Sample registries on a PostgreSQL server: the registry's schema and the made-up documents of
// host/registry/sample_rows.h, the same rows as the SQLite sample for the same seed and day.
#pragma once

#include <string>

#include "host/postgres/pg_connection.h"
#include "host/registry/sample_rows.h"

namespace host {

// Creates the registry's tables, documents and resols, and the index of resols by document, in
// the schema that `connection`'s search path gives (column names as PostgreSQL folds them).
void CreatePgRegistrySchema(PgConnection& connection);

// Connects to the server `uri` names and writes a sample registry there, in one transaction: it
// is all there or nothing is. Tables of the same names that are there already are kept, and the
// sample fails. Raises HostError naming the server (without a password) on any failure.
void WritePgSampleRegistry(const std::string& uri, const SampleParameters& parameters);

}  // namespace host

// Opening the registry that docreg works on: an SQLite file, or a PostgreSQL server when the --db
// value is a postgresql:// or postgres:// URI or a key=value connection string. Either gives the
// export the same dataset and query service.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/registry/notices.h"
#include "host/registry/registry.h"
#include "host/registry/sample_rows.h"

namespace host {

// `db` as messages show it: a server's URI or connection string without its password, a file name
// as given.
std::string RegistryName(const std::string& db);

// Opens the registry that `db` names (none: the built-in sample) and makes the documents of
// `query` on it, its parameters ?1, ?2... on SQLite and $1, $2... on PostgreSQL bound to
// `parameters` as texts; an SQLite registry that another program holds locked is waited for up to
// `busy_timeout_ms` at every read. Raises HostError naming the registry when it cannot be opened
// or reached, when the login is refused, or when it rejects the query (a missing table).
std::unique_ptr<Registry> OpenRegistry(const std::optional<std::string>& db,
                                       const std::string& query,
                                       const std::vector<std::string>& parameters, Notices& notices,
                                       int busy_timeout_ms);

// Writes a sample registry to `db`, a file or a server; an existing file is replaced only when
// `replace` (a server's tables never are). Raises HostError naming it on failure.
void WriteSample(const std::string& db, const SampleParameters& parameters, bool replace);

}  // namespace host

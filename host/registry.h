// The registry that docreg works on: an SQLite file, or a PostgreSQL server when the --db value is
// a postgresql:// or postgres:// URI or a key=value connection string. Either gives the export the
// same dataset and query service.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/notices.h"
#include "host/sample.h"
#include "platform/db.h"

namespace host {

// One export's view of the registry: the documents, which carry the query service in their Tag,
// all read in one snapshot from the documents' First until EndRead.
class Registry {
 public:
  virtual ~Registry();

  // The documents, on no record until First.
  virtual platform::TDataSet& Documents() = 0;
  // Records of the documents passed since First.
  virtual int Position() const = 0;
  // Called with Position() by First and by every Next of the documents.
  virtual void SetPositionListener(std::function<void(int position)> listener) = 0;
  // Ends the snapshot that the documents' First began.
  virtual void EndRead() noexcept = 0;
};

// `db` as messages show it: a server's URI or connection string without its password, a file name
// as given.
std::string RegistryName(const std::string& db);

// Opens the registry that `db` names (none: the built-in sample) and makes the documents of
// `query` on it; an SQLite registry that another program holds locked is waited for up to
// `busy_timeout_ms` at every read. Raises HostError naming the registry when it cannot be opened
// or reached, when the login is refused, or when it rejects the query (a missing table).
std::unique_ptr<Registry> OpenRegistry(const std::optional<std::string>& db,
                                       const std::string& query, Notices& notices,
                                       int busy_timeout_ms);

// Writes a sample registry to `db`, a file or a server; an existing file is replaced only when
// `replace` (a server's tables never are). Raises HostError naming it on failure.
void WriteSample(const std::string& db, const SampleParameters& parameters, bool replace);

}  // namespace host

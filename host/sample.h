// Sample registries: the registry's schema, and realistic made-up documents to fill it (Bulgarian
// texts, documents open and closed, deadlines around today, open and answered tasks), the same
// for the same seed and day.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/sqlite.h"
#include "platform/datetime.h"

namespace host {

struct SampleParameters {
  int documents = 200;
  std::uint64_t seed = 1;
  // The day the dates are made around.
  platform::TDateTime today = platform::Date();
};

// One made-up row of a registry table: its values as text (dates in ISO form) in the order of the
// table's columns, nullopt for NULL.
using SampleRow = std::vector<std::optional<std::string>>;

// Makes the rows of a sample registry, the same for the same parameters, whatever database they
// go to: `document` gets each row of documents (doc_id first), then `task` each row of resols
// without its id (res_id first), in the order they were registered.
void MakeSampleRows(const SampleParameters& parameters,
                    const std::function<void(const SampleRow&)>& document,
                    const std::function<void(const SampleRow&)>& task);

// Creates the registry's tables, documents and resols, and the index of resols by document.
void CreateRegistrySchema(Connection& db);

// Adds parameters.documents documents with their tasks to the empty registry in `db`.
void FillSampleRegistry(Connection& db, const SampleParameters& parameters);

// Writes a new sample registry to `path`; the file appears only once it is complete. A file
// there is refused unless `replace`; a symbolic link is never replaced by a file, with `replace`
// the file it points to is. Raises HostError naming the file when it cannot be written, with the
// system's or SQLite's reason (a full disk).
void WriteSampleRegistry(const std::string& path, const SampleParameters& parameters, bool replace);

// The registry that docreg uses when it is given none: 200 documents around today from a fixed
// seed, in memory and read-only.
Connection OpenBuiltInRegistry();

}  // namespace host

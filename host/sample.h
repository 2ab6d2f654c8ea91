// Sample registries: the registry's schema, and realistic made-up documents to fill it (Bulgarian
// texts, documents open and closed, deadlines around today, open and answered tasks), the same
// for the same seed and day.
#pragma once

#include <cstdint>
#include <string>

#include "host/sqlite.h"
#include "platform/datetime.h"

namespace host {

struct SampleParameters {
  int documents = 200;
  std::uint64_t seed = 1;
  // The day the dates are made around.
  platform::TDateTime today = platform::Date();
};

// Creates the registry's tables, documents and resols, and the index of resols by document.
void CreateRegistrySchema(Connection& db);

// Adds parameters.documents documents with their tasks to the empty registry in `db`.
void FillSampleRegistry(Connection& db, const SampleParameters& parameters);

// Writes a new sample registry to `path`, replacing a file there; the file appears only once it
// is complete. Raises HostError naming the file when it cannot be written.
void WriteSampleRegistry(const std::string& path, const SampleParameters& parameters);

// The registry that docreg uses when it is given none: 200 documents around today from a fixed
// seed, in memory and read-only.
Connection OpenBuiltInRegistry();

}  // namespace host

// The sample registry's rows: realistic made-up documents (Bulgarian texts, documents open and
// closed, deadlines around today, open and answered tasks), the same for the same seed and day,
// whichever backend they are written to.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace host

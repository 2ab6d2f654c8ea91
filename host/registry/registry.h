// The registry as one export sees it, whichever backend holds it.
#pragma once

#include <functional>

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

}  // namespace host

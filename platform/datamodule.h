// The data module: a non-visual container whose components are made from its form description
// when it is created and freed with it.
#pragma once

#include "platform/object.h"

namespace platform {

class TDataModule : public TObject {
 public:
  ~TDataModule() override;
};

}  // namespace platform

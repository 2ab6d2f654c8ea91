/*
 * Defines the destructors of TObject and TDataModule out of line.
 */
#include "platform/object.h"

namespace platform {

TObject::~TObject() = default;

}  // namespace platform

#include "platform/datamodule.h"

namespace platform {

TDataModule::~TDataModule() = default;

}  // namespace platform

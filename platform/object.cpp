#include "platform/object.h"

namespace platform {

TObject::~TObject() = default;

}  // namespace platform

#include "host/registry/registry.h"

namespace host {

Registry::~Registry() = default;

}  // namespace host

/*
 * Converts the message for the base class before moving the UTF-8 original into utf8_.
 */
#include "host/registry/errors.h"

namespace host {

HostError::HostError(std::string utf8_message)
    : Exception(platform::Utf8ToAnsi(utf8_message)), utf8_(std::move(utf8_message)) {}
HostError::~HostError() = default;

UsageError::~UsageError() = default;

}  // namespace host

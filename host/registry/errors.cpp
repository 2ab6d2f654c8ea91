/*
 * Builds the host's errors and brings the message of a caught error to UTF-8.
 */
#include "host/registry/errors.h"

#include "host/registry/i18n.h"

namespace host {

// The base is initialised before utf8_, so the text is converted before it is moved from.
HostError::HostError(std::string utf8_message)
    : Exception(platform::Utf8ToAnsi(utf8_message)), utf8_(std::move(utf8_message)) {}
HostError::~HostError() = default;

UsageError::~UsageError() = default;

std::string MessageOf(const std::exception& error) {
  if (dynamic_cast<const platform::Exception*>(&error)) return error.what();
  return FromLocale(error.what());
}

}  // namespace host

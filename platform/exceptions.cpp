/*
 * Keeps an error's message in two encodings and composes the texts of two field errors.
 */
#include "platform/exceptions.h"

#include "platform/sysutils.h"

namespace platform {

// utf8_ converts message_, not the moved-from parameter, so message_ must stay declared first.
// Converting here leaves what() nothing that can throw.
Exception::Exception(AnsiString message)
    : message_(std::move(message)), utf8_(AnsiToUtf8(message_)) {}
Exception::~Exception() = default;
const char* Exception::what() const noexcept { return utf8_.c_str(); }

EDatabaseError::~EDatabaseError() = default;
EConvertError::~EConvertError() = default;
EOleException::~EOleException() = default;
EOleSysError::~EOleSysError() = default;
EInvalidOperation::~EInvalidOperation() = default;

void RaiseFieldNotFound(AnsiStringView name) {
  throw EDatabaseError(Format("Field '%s' not found", {AnsiString(name)}));
}

// Returns the error without throwing it; the throw is the caller's.
EDatabaseError InvalidDateTimeError(AnsiStringView text, AnsiStringView field) {
  return EDatabaseError(Format("'%s' is not a valid date and time (field %s)",
                               {AnsiString(text), AnsiString(field)}));
}

}  // namespace platform

/*
 * Converts UTF-8 messages and throws them as automation errors.
 */
#include "sheets/errors.h"

#include "platform/exceptions.h"
#include "platform/strings.h"

namespace sheets {

// Must not return: declared [[noreturn]].
void Raise(std::string_view utf8) { throw platform::EOleException(platform::Utf8ToAnsi(utf8)); }

}  // namespace sheets

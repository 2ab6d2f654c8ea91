// Random tokens and texts that hold secrets.
#pragma once

#include <string>

namespace host::serve {

// `bytes` random bytes from the kernel (getrandom), as lowercase hex.
std::string RandomToken(std::size_t bytes = 32);

// Overwrites `secret`'s bytes before it is cleared, so that the freed memory does not keep them.
void Wipe(std::string& secret) noexcept;

}  // namespace host::serve

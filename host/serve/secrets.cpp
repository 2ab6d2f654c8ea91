/*
 * Makes random hex tokens from kernel randomness and wipes strings that held secrets.
 */
#include "host/serve/secrets.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace host::serve {

std::string RandomToken(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so it is repeated
  // until `raw` is full.
  while (got < bytes) {
    const ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(std::string("getrandom: ") + std::strerror(errno));
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(2 * bytes);
  // High half first: byte 0xAF becomes "af", so 32 bytes give 64 characters.
  for (const unsigned char b : raw) token += kHex[b >> 4], token += kHex[b & 15];
  ::explicit_bzero(raw.data(), raw.size());
  return token;
}

void Wipe(std::string& secret) noexcept {
  ::explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

}  // namespace host::serve

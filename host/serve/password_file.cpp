#include "host/serve/password_file.h"

#include <crypt.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

#include "host/registry/errors.h"
#include "host/registry/i18n.h"
#include "platform/locale_text.h"

namespace host::serve {
namespace {

// A bcrypt hash of a random password, for the users the file does not name: the same work as a
// real check, which can never succeed.
constexpr const char* kStandIn = "$2y$10$yqS7ypHnNbD6E7mpBfG.M.y2Z9ky1tnOgSXzAh7DuH2wGwsLd41k.";

// Hashes that crypt checks: bcrypt as htpasswd -B writes it, and the SHA-crypt and yescrypt
// hashes of the system's own passwords. Apache's own MD5 ($apr1$), {SHA} and plain texts are
// weak, and crypt cannot check the first two.
bool Supported(const std::string& hash) {
  for (const char* prefix : {"$2y$", "$2b$", "$2a$", "$5$", "$6$", "$y$"})
    if (hash.starts_with(prefix)) return true;
  return false;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

bool EqualInConstantTime(const std::string& a, const std::string& b) {
  const std::size_t n = std::max(a.size(), b.size());
  unsigned char differ = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    differ |= static_cast<unsigned char>(x ^ y);
  }
  return differ == 0;
}

PasswordFile::PasswordFile(std::string path) : path_(std::move(path)) {
  Load();
  if (hashes_.empty())
    throw HostError(Fill(Tr("{} names no clerk with a password docreg can check (make it with "
                            "htpasswd -B){}"),
                         {FromLocale(path_), skipped_.empty() ? "" : ": " + skipped_}));
}

void PasswordFile::Load() {
  struct stat now {};
  if (::stat(path_.c_str(), &now) != 0)
    throw HostError(
        Fill(Tr("cannot read {}: {}"), {FromLocale(path_), platform::SystemErrorText(errno)}));
  std::ifstream in(path_);
  if (!in)
    throw HostError(
        Fill(Tr("cannot read {}: {}"), {FromLocale(path_), platform::SystemErrorText(errno)}));
  std::map<std::string, std::string> hashes;
  std::string skipped, line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const std::size_t colon = line.find(':');
    std::string why;
    if (colon == std::string::npos || colon == 0)
      why = Tr("no user:hash");
    else if (!Supported(line.substr(colon + 1)))
      why = Tr("not a bcrypt hash (htpasswd -B)");
    if (!why.empty()) {
      skipped +=
          (skipped.empty() ? "" : "; ") + Fill(Tr("line {}: {}"), {std::to_string(number), why});
      continue;
    }
    hashes[line.substr(0, colon)] = line.substr(colon + 1);
  }
  hashes_ = std::move(hashes);
  skipped_ = std::move(skipped);
  seen_ = now;
}

std::string PasswordFile::Skipped() const {
  const std::lock_guard lock(mutex_);
  return skipped_;
}

bool PasswordFile::Check(const std::string& user, const std::string& password) {
  std::string hash;
  bool known = false;
  {
    const std::lock_guard lock(mutex_);
    struct stat now {};
    // A file being rewritten may be missing for a moment: the clerks read before stay.
    if (::stat(path_.c_str(), &now) == 0 && !SameFile(now, seen_)) {
      try {
        Load();
      } catch (const HostError&) {
      }
    }
    const auto found = hashes_.find(user);
    known = found != hashes_.end();
    hash = known ? found->second : kStandIn;
  }
  // crypt_rn keeps its work in the caller's memory: checks run on several threads at once.
  const auto data = std::make_unique<crypt_data>();
  const char* result =
      ::crypt_rn(password.c_str(), hash.c_str(), data.get(), static_cast<int>(sizeof *data));
  const bool same = result && result[0] != '*' && EqualInConstantTime(result, hash);
  std::memset(data.get(), 0, sizeof *data);
  // crypt reads up to the first NUL: "a\0b" would pass for "a".
  return known && same && !password.empty() && password.find('\0') == std::string::npos;
}

}  // namespace host::serve

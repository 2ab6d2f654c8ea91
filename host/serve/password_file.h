// The clerks' passwords: an htpasswd file as `htpasswd -B` writes it ("user:$2y$..." lines,
// bcrypt), checked with the system's crypt (libxcrypt). The service keeps no user store of its
// own: the administrator adds and removes clerks with htpasswd, and the file is read again when it
// changes.
#pragma once

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <string>

namespace host::serve {

class PasswordFile {
 public:
  // Reads `path`. Raises HostError when it cannot be read or holds no clerk.
  explicit PasswordFile(std::string path);

  // True when `password` is `user`'s. Takes as long for a user the file does not name (the
  // check runs against a stand-in hash), so that the time does not tell who exists; the hashes
  // are compared in constant time. Reads the file again first when it has changed since.
  bool Check(const std::string& user, const std::string& password);

  // Why lines of the file were not taken, for the log (an empty text when all were).
  std::string Skipped() const;

 private:
  void Load();
  std::string path_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> hashes_;  // user → hash
  std::string skipped_;
  struct stat seen_ {};
};

// True when `a` and `b` are equal, looking at every byte whatever they hold.
bool EqualInConstantTime(const std::string& a, const std::string& b);

}  // namespace host::serve

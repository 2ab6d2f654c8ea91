// Files that docreg must never write a workbook over: the registry it reads (with the journal and
// WAL files SQLite keeps beside it), the plug-in, and the program and libraries it runs. A target
// is matched as the same file (device and inode, whatever link leads to it) and, for files that
// do not exist yet, by its resolved name.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace host {

class ProtectedFiles {
 public:
  // Protects `path` as `what` ("the registry"); a path that does not exist is matched by name.
  void Add(const std::string& path, const std::string& what);
  // Protects the SQLite registry `path` and its -journal, -wal and -shm files.
  void AddRegistry(const std::string& path);
  // Protects the running program and every shared library loaded into it now.
  void AddLoaded();

  // Why `target` must not be written ("it is the registry"), or none.
  std::optional<std::string> Refuses(const std::string& target) const;

 private:
  struct Entry {
    std::string what;
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::string resolved;  // the absolute name with links resolved, as far as they exist
  };
  std::vector<Entry> entries_;
};

}  // namespace host

#include "platform/files.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <utility>

namespace platform {
namespace {

// A slot is free (0), being filled (1), or holds a path (2). The signal handler reads
// only slots that hold a path, which nobody writes meanwhile.
struct Slot {
  std::atomic<int> state{0};
  bool folder = false;
  char path[PATH_MAX];
};

// Removes the folder `path` and the files in it, with system calls only: the directory stream of
// the C library allocates, which a signal handler must not.
void RemoveFolder(const char* path) noexcept {
  const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    alignas(8) char buffer[4096];
    long n;
    while ((n = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer)) > 0) {
      for (long at = 0; at < n;) {
        // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
        unsigned short length;
        std::memcpy(&length, buffer + at + 16, sizeof length);
        const char* name = buffer + at + 19;
        if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) ::unlinkat(fd, name, 0);
        at += length;
      }
    }
    ::close(fd);
  }
  ::rmdir(path);
}
static_assert(std::atomic<int>::is_always_lock_free, "slots are read from signal handlers");

Slot g_slots[8];

}  // namespace

bool FileIsReadOnly(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  if (::geteuid() == 0) return (st.st_mode & 0222) == 0;
  // A read-only disk is not the file's own permission: the write says so itself.
  return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 && errno == EACCES;
}

PendingFile::PendingFile(const std::string& path, bool folder) noexcept : slot_(-1) {
  if (path.size() >= PATH_MAX) return;
  for (int i = 0; i < static_cast<int>(std::size(g_slots)); ++i) {
    int expected = 0;
    if (!g_slots[i].state.compare_exchange_strong(expected, 1)) continue;
    std::memcpy(g_slots[i].path, path.c_str(), path.size() + 1);
    g_slots[i].folder = folder;
    g_slots[i].state.store(2);
    slot_ = i;
    return;
  }
}

PendingFile::~PendingFile() {
  if (slot_ < 0) return;
  g_slots[slot_].state.store(0);
}

void RemovePendingFiles() noexcept {
  for (Slot& slot : g_slots)
    if (slot.state.load() == 2) {
      if (slot.folder)
        RemoveFolder(slot.path);
      else
        ::unlink(slot.path);
    }
}

namespace {
SaveListener* save_listener = nullptr;
}  // namespace

SaveListener::~SaveListener() = default;

SaveListener* SetSaveListener(SaveListener* listener) {
  return std::exchange(save_listener, listener);
}

SaveUnderWay::SaveUnderWay(const std::string& path) : listener_(save_listener) {
  if (listener_) listener_->SaveStarted(path);
}

SaveUnderWay::~SaveUnderWay() {
  if (listener_) listener_->SaveEnded();
}

}  // namespace platform

#include "platform/file_env.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <utility>

#include "platform/locale_text.h"
#include "platform/sysutils.h"

namespace platform {

bool FileInfo::SameFile(const FileInfo& other) const {
  return Exists() && other.Exists() && device == other.device && inode == other.inode;
}

bool FileInfo::Unchanged(const FileInfo& other) const {
  return SameFile(other) && size == other.size && modified.tv_sec == other.modified.tv_sec &&
         modified.tv_nsec == other.modified.tv_nsec;
}

bool FileInfo::SharedFolder() const {
  return kind == Kind::kFolder && (permissions & S_ISVTX) && (permissions & S_IWOTH);
}

namespace {

const char* OpName(FileError::Op op) {
  using Op = FileError::Op;
  switch (op) {
    case Op::kInspect: return "inspect";
    case Op::kCreate: return "create";
    case Op::kOpen: return "open";
    case Op::kLock: return "lock";
    case Op::kCopy: return "copy";
    case Op::kSetAttributes: return "set the attributes of";
    case Op::kSync: return "sync";
    case Op::kClose: return "close";
    case Op::kRename: return "rename";
    case Op::kRemove: return "remove";
    case Op::kList: return "list";
    case Op::kMakeFolder: return "make the folder";
  }
  return "use";
}

}  // namespace

FileError::FileError(Op op, std::string path, int error)
    : Exception(Utf8ToAnsi(std::string(OpName(op)) + " " + LocaleToUtf8(path) + ": " +
                           SystemErrorText(error))),
      op_(op),
      path_(std::move(path)),
      error_(error) {}
FileError::~FileError() = default;

OpenFile::OpenFile(OpenFile&& other) noexcept : fd_(other.Release()) {}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

int OpenFile::Release() noexcept { return std::exchange(fd_, -1); }

FileEnv::~FileEnv() = default;

namespace {

FileInfo InfoOf(const struct stat& st) {
  using Kind = FileInfo::Kind;
  FileInfo info;
  info.kind = S_ISREG(st.st_mode)    ? Kind::kRegular
              : S_ISDIR(st.st_mode)  ? Kind::kFolder
              : S_ISLNK(st.st_mode)  ? Kind::kLink
              : S_ISFIFO(st.st_mode) ? Kind::kPipe
              : S_ISSOCK(st.st_mode) ? Kind::kSocket
                                     : Kind::kDevice;
  info.permissions = st.st_mode & 07777;
  info.owner = st.st_uid;
  info.group = st.st_gid;
  info.device = st.st_dev;
  info.inode = st.st_ino;
  info.links = st.st_nlink;
  info.size = st.st_size;
  info.modified = st.st_mtim;
  return info;
}

[[noreturn]] void Fail(FileError::Op op, const std::string& path) {
  throw FileError(op, path, errno);
}

// Writes all of `data`, carrying on after a signal.
bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The system's calls, each retried where a signal interrupted it.
class SystemFileEnv final : public FileEnv {
 public:
  FileInfo Inspect(const std::string& path) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) return InfoOf(st);
    if (errno == ENOENT) return {};
    Fail(FileError::Op::kInspect, path);
  }

  std::string ReadLink(const std::string& path) override {
    // A link holds at most a path's worth; one that fills the buffer was cut.
    char text[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), text, sizeof text);
    if (n < 0) Fail(FileError::Op::kInspect, path);
    if (static_cast<std::size_t>(n) == sizeof text)
      throw FileError(FileError::Op::kInspect, path, ENAMETOOLONG);
    return std::string(text, static_cast<std::size_t>(n));
  }

  std::string CurrentFolder() override {
    char folder[PATH_MAX];
    if (!::getcwd(folder, sizeof folder)) Fail(FileError::Op::kInspect, ".");
    return folder;
  }

  bool ReadOnly(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    if (::geteuid() == 0) return (st.st_mode & 0222) == 0;
    return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 && errno == EACCES;
  }

  std::vector<std::string> List(const std::string& folder) override {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) Fail(FileError::Op::kList, folder);
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    const int error = errno;
    ::closedir(dir);
    if (error != 0) throw FileError(FileError::Op::kList, folder, error);
    return names;
  }

  mode_t NewFilePermissions() override {
    // The mask as the kernel tells it, without umask()'s change of it, which other threads
    // would see.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("Umask:", 0) == 0)
        return static_cast<mode_t>(0666 & ~std::stoul(line.substr(6), nullptr, 8));
    return 0644;
  }

  OpenFile CreateNew(const std::string& path, mode_t permissions) override {
    int fd;
    do {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) Fail(FileError::Op::kCreate, path);
    OpenFile file(fd);
    // The lock that says a live run holds the file; nobody else can have it on a new file, but
    // a disk without locks says so here.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      ::unlink(path.c_str());
      throw FileError(FileError::Op::kLock, path, error);
    }
    // Exactly these permissions, which the caller took from the file this one stands for: the
    // creation mask does not narrow them.
    if (::fchmod(fd, permissions) != 0) {
      const int error = errno;
      ::unlink(path.c_str());
      throw FileError(FileError::Op::kSetAttributes, path, error);
    }
    return file;
  }

  std::optional<OpenFile> OpenLocked(const std::string& path, FileInfo& info) override {
    info = Inspect(path);
    if (!info.Exists()) return std::nullopt;
    // Only a regular file is opened: opening a pipe could block, and a device may act on it.
    if (info.kind != FileInfo::Kind::kRegular) return OpenFile();
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == ENOENT) return std::nullopt;
    if (fd < 0) Fail(FileError::Op::kOpen, path);
    OpenFile file(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) Fail(FileError::Op::kInspect, path);
    info = InfoOf(st);
    if (info.kind == FileInfo::Kind::kRegular && ::flock(fd, LOCK_EX | LOCK_NB) != 0)
      Fail(FileError::Op::kLock, path);
    return file;
  }

  FileInfo CopyInto(const std::string& source, const OpenFile& to,
                    const std::string& to_path) override {
    int in;
    do {
      in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (in < 0 && errno == EINTR);
    if (in < 0) Fail(FileError::Op::kOpen, source);
    const OpenFile from(in);
    struct stat st;
    if (::fstat(in, &st) != 0) Fail(FileError::Op::kInspect, source);
    if (!S_ISREG(st.st_mode)) throw FileError(FileError::Op::kOpen, source, EINVAL);
    const auto copied = [&] {
      if (::fstat(in, &st) != 0) Fail(FileError::Op::kInspect, source);
      return InfoOf(st);
    };
    // A reflink shares the blocks: no time, no space, and still a copy of its own.
    if (::ioctl(to.fd(), FICLONE, in) == 0) return copied();
    bool plain = false;
    for (;;) {
      const ssize_t n = ::copy_file_range(in, nullptr, to.fd(), nullptr, std::size_t{1} << 30, 0);
      if (n == 0) break;
      if (n > 0) continue;
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) {
        plain = true;
        break;
      }
      Fail(FileError::Op::kCopy, to_path);
    }
    if (!plain) return copied();
    if (::lseek(in, 0, SEEK_SET) != 0 || ::ftruncate(to.fd(), 0) != 0 ||
        ::lseek(to.fd(), 0, SEEK_SET) != 0)
      Fail(FileError::Op::kCopy, to_path);
    std::vector<char> buffer(1 << 16);
    for (;;) {
      const ssize_t n = ::read(in, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) Fail(FileError::Op::kCopy, source);
      if (n == 0) return copied();
      if (!WriteAll(to.fd(), buffer.data(), static_cast<std::size_t>(n)))
        Fail(FileError::Op::kCopy, to_path);
    }
  }

  void TakeAttributes(const OpenFile& file, const std::string& path, const FileInfo& like,
                      bool times) override {
    // The owner first: a change of owner may clear the set-id bits that the mode then sets.
    // Only the superuser may give a file away, and a user only to a group of theirs; a file
    // that stays this user's is what the system allows.
    if (::fchown(file.fd(), like.owner, like.group) != 0) {
      [[maybe_unused]] const int group_only =
          ::fchown(file.fd(), static_cast<uid_t>(-1), like.group);
    }
    if (::fchmod(file.fd(), like.permissions) != 0) Fail(FileError::Op::kSetAttributes, path);
    if (times) {
      const timespec stamps[2] = {{0, UTIME_OMIT}, like.modified};
      if (::futimens(file.fd(), stamps) != 0) Fail(FileError::Op::kSetAttributes, path);
    }
  }

  void Sync(const OpenFile& file, const std::string& path) override {
    int rc;
    do {
      rc = ::fsync(file.fd());
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) Fail(FileError::Op::kSync, path);
  }

  void Close(OpenFile& file, const std::string& path) override {
    // Not retried after EINTR: Linux has closed the descriptor by then.
    if (::close(file.Release()) != 0 && errno != EINTR) Fail(FileError::Op::kClose, path);
  }

  void PutInPlace(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) Fail(FileError::Op::kRename, from);
  }

  void Publish(const std::string& from, const std::string& to) override {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno != EINVAL && errno != ENOSYS) Fail(FileError::Op::kRename, from);
    // A disk that cannot rename without replacing: a second name, made only where none is, then
    // the first one goes.
    if (::link(from.c_str(), to.c_str()) != 0) Fail(FileError::Op::kRename, from);
    ::unlink(from.c_str());
  }

  void Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) Fail(FileError::Op::kRemove, path);
  }

  void SyncFolder(const std::string& folder) override {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) Fail(FileError::Op::kSync, folder);
    const OpenFile held(fd);
    if (::fsync(fd) != 0 && errno != EINVAL) Fail(FileError::Op::kSync, folder);
  }

  void MakeFolder(const std::string& path, mode_t permissions) override {
    if (::mkdir(path.c_str(), permissions) != 0 && errno != EEXIST)
      Fail(FileError::Op::kMakeFolder, path);
  }

  int PutInPlaceAtOnce(const char* from, const char* to) noexcept override {
    return ::rename(from, to) == 0 ? 0 : errno;
  }

  int RemoveAtOnce(const char* path) noexcept override { return ::unlink(path) == 0 ? 0 : errno; }

  int RemoveOwnAtOnce(const char* path) noexcept override {
    // In a shared folder nobody else can put another file under a name of this user's file
    // between the look and the removal.
    struct stat st;
    if (::lstat(path, &st) != 0) return errno;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return EPERM;
    return RemoveAtOnce(path);
  }
};

// Never destroyed: a signal handler may reach it while the program's statics go.
union SystemStorage {
  SystemStorage() : env() {}
  ~SystemStorage() {}
  SystemFileEnv env;
} g_system;
std::atomic<FileEnv*> g_default{nullptr};
static_assert(std::atomic<FileEnv*>::is_always_lock_free, "read from signal handlers");

}  // namespace

FileEnv& FileEnv::System() noexcept { return g_system.env; }

FileEnv& FileEnv::Default() noexcept {
  FileEnv* env = g_default.load();
  return env ? *env : g_system.env;
}

FileEnv* FileEnv::SetDefault(FileEnv* env) noexcept {
  FileEnv* before = g_default.exchange(env);
  return before ? before : &g_system.env;
}

}  // namespace platform

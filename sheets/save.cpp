#include "sheets/save.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <new>
#include <optional>
#include <random>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "platform/exceptions.h"
#include "platform/files.h"
#include "platform/locale_text.h"
#include "platform/strings.h"
#include "platform/sysutils.h"
#include "sheets/errors.h"
#include "sheets/xls_writer.h"
#include "sheets/xlsx_writer.h"

namespace sheets {
namespace {

[[noreturn]] void RaiseErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Anything but an .xlsx name is written as .xls, the application's default format.
bool IsXlsxName(const std::string& path) {
  return platform::WorkbookFormatOf(path) == platform::WorkbookFormat::kXlsx;
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// What a user is told about a failed write.
std::string Reason(const std::error_code& code) {
  switch (code.value()) {
    case ENOENT:
    case ENOTDIR: return "the folder does not exist";
    case EACCES:
    case EPERM: return "permission denied";
    case EROFS: return "the disk is read-only";
    case ENOSPC:
    case EDQUOT: return "the disk is full";
    case EISDIR: return "a folder of that name exists";
    case ENAMETOOLONG: return "the name is too long";
    default: return platform::LocaleToUtf8(code.message());
  }
}

// Sheet names are told apart without regard to case; names with characters beyond Windows-1251
// only when they are equal.
bool SameName(const std::string& a, const std::string& b) {
  std::size_t replaced = 0;
  const platform::AnsiString narrow_a = platform::Utf8ToAnsi(a, &replaced);
  const platform::AnsiString narrow_b = platform::Utf8ToAnsi(b, &replaced);
  return replaced == 0 ? platform::SameText(narrow_a, narrow_b) : a == b;
}

// A sheet name both formats accept: 1 to 31 characters, none of []:*?/\, no apostrophe at either
// end, and no two sheets named alike but for letter case.
void CheckSheetNames(const Book& book) {
  if (book.sheets.empty()) Raise("A workbook must have at least one sheet.");
  for (std::size_t i = 0; i < book.sheets.size(); ++i) {
    const std::string& name = book.sheets[i].name;
    const std::u16string wide = platform::Utf8ToWide(name);
    const bool valid = !wide.empty() && wide.size() <= 31 &&
                       wide.find_first_of(u"[]:*?/\\") == std::u16string::npos &&
                       wide.front() != u'\'' && wide.back() != u'\'';
    if (!valid) Raise("The sheet name \"" + name + "\" is not valid.");
    for (std::size_t k = 0; k < i; ++k)
      if (SameName(book.sheets[k].name, name)) Raise("Two sheets are named \"" + name + "\".");
  }
}

std::string BaseOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The start of the names of `target`'s temporary files: ".register.xls.save-". The target's own
// name is cut short where a long one would make the whole name too long for the disk.
std::string TempPrefix(const std::string& target) {
  return FolderOf(target) + "/." + BaseOf(target).substr(0, 200) + ".save-";
}

// Removes the temporary files of `target` that no save holds any more: those a killed process
// left. A save holds its file locked for as long as the file exists.
void RemoveAbandonedTempFiles(const std::string& target) {
  const std::string prefix = TempPrefix(target);
  const std::string start = BaseOf(prefix);
  DIR* folder = ::opendir(FolderOf(target).c_str());
  if (!folder) return;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string_view name(entry->d_name);
    const bool is_folder = name.ends_with(".d");
    if (!name.starts_with(start) || !(is_folder || name.ends_with(".tmp"))) continue;
    const std::string path = FolderOf(target) + "/" + entry->d_name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    if (::fstat(fd, &st) == 0 && (is_folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
    ::close(fd);
  }
  ::closedir(folder);
}

// A new folder beside the target for the .xlsx library's own temporary files, which it removes
// as soon as it has opened them; but an end at once in between would leave one, and only a
// folder of our own can be cleared without knowing their names. Locked while it exists.
class TempFolder {
 public:
  explicit TempFolder(const std::string& target) {
    const std::string prefix = TempPrefix(target);
    std::random_device random;
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
      const unsigned long tag = (static_cast<unsigned long>(random()) << 16) ^ random();
      path_ = prefix + std::to_string(tag) + ".d";
      // Marked before it is made, so that no moment leaves it unknown to a signal handler.
      pending_.emplace(path_, true);
      if (::mkdir(path_.c_str(), 0700) != 0) {
        pending_.reset();
        if (errno != EEXIST) RaiseErrno("create");
        continue;
      }
      fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd_);
        fd_ = -1;
      }
    }
    if (fd_ < 0) RaiseErrno("create");
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    pending_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    ::close(fd_);
  }

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::optional<platform::PendingFile> pending_;
};

// A new file with a unique name in the target's folder, locked while it exists. Removed again
// unless Commit renames it over the target; an end at once from a signal removes it too.
class TempFile {
 public:
  explicit TempFile(const std::string& target) {
    const std::string prefix = TempPrefix(target);
    std::random_device random;
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
      const unsigned long tag = (static_cast<unsigned long>(random()) << 16) ^ random();
      path_ = prefix + std::to_string(tag) + ".tmp";
      pending_.emplace(path_);
      fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ < 0) {
        pending_.reset();
        if (errno != EEXIST) RaiseErrno("create");
        continue;
      }
      // Another save's clean-up may have taken the new file for an abandoned one before it was
      // locked; then it is that save's to remove, and this one tries another name.
      struct stat held, named;
      if (::flock(fd_, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd_, &held) != 0 ||
          ::stat(path_.c_str(), &named) != 0 || held.st_ino != named.st_ino) {
        ::close(fd_);
        fd_ = -1;
      }
    }
    if (fd_ < 0) RaiseErrno("create");
    // A replaced file keeps its permissions.
    struct stat existing;
    if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
      ::fchmod(fd_, existing.st_mode & 07777);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!committed_) ::unlink(path_.c_str());
    if (fd_ >= 0) ::close(fd_);
  }

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Makes the written file durable and puts it in the target's place.
  void Commit(const std::string& target) {
    if (::fsync(fd_) != 0) RaiseErrno("fsync");
    if (::rename(path_.c_str(), target.c_str()) != 0) RaiseErrno("rename");
    committed_ = true;
    pending_.reset();
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) RaiseErrno("close");
    const int folder = ::open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
      ::fsync(folder);  // the rename itself; the file is in place whatever this returns
      ::close(folder);
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool committed_ = false;
  std::optional<platform::PendingFile> pending_;
};

}  // namespace

void SaveBook(const Book& book, const std::string& path) {
  const platform::SaveUnderWay shown(path);
  CheckSheetNames(book);
  const bool xlsx = IsXlsxName(path);
  if (!xlsx) CheckXlsLimits(book);
  const auto cannot_save = [&path](const std::string& reason) {
    Raise("Cannot save \"" + platform::LocaleToUtf8(path) + "\": " + reason + ".");
  };
  if (platform::FileIsReadOnly(path)) cannot_save("the file is read-only");
  if (platform::FileIsReadOnly(FolderOf(path))) cannot_save("its folder is read-only");
  try {
    RemoveAbandonedTempFiles(path);
    TempFile file(path);
    // The library's temporary files go beside the target too, on the disk that receives it.
    if (xlsx) {
      const TempFolder folder(path);
      WriteXlsx(book, file.path(), {.constant_memory = true, .temp_folder = folder.path()});
    } else {
      WriteXls(book, file.fd());
    }
    file.Commit(path);
  } catch (const std::system_error& e) {
    cannot_save(Reason(e.code()));
  } catch (const std::bad_alloc&) {
    cannot_save("not enough memory");
  } catch (const std::runtime_error& e) {
    cannot_save(platform::LocaleToUtf8(e.what()));
  }
}

}  // namespace sheets

// The file operations of an export, behind one small interface, so that tests can put a fake
// beneath them and fail any one of them. Everything docreg does to the files of an export goes
// through FileEnv::Default(): the checks of its target (export_target.h), the kept previous file
// (kept_file.h), the save's temporary file (save_file.h), the recovery file (recovery_file.h) and
// the end at once from a signal handler (pending_files.h).
//
// The methods are the operations those need, not the system's calls one for one: "a new file
// that nothing else may have had the name of", "give this file that name unless it is taken".
// Paths are UTF-8. A failure raises FileError, except in the *AtOnce methods, which a signal
// handler calls: those make async-signal-safe calls only, allocate nothing and raise nothing.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/exceptions.h"

namespace platform {

// What a name is, as its folder holds it: a symbolic link at the end is not followed.
struct FileInfo {
  enum class Kind { kAbsent, kRegular, kFolder, kLink, kPipe, kSocket, kDevice };
  Kind kind = Kind::kAbsent;
  mode_t permissions = 0;  // the mode's low 12 bits (07777)
  uid_t owner = 0;
  gid_t group = 0;
  dev_t device = 0;
  ino_t inode = 0;
  nlink_t links = 0;
  off_t size = 0;
  timespec modified{};

  bool Exists() const { return kind != Kind::kAbsent; }
  // The same file (device and inode) as `other`.
  bool SameFile(const FileInfo& other) const;
  // The same file as `other`, its contents not changed since (size and time of the last change).
  bool Unchanged(const FileInfo& other) const;
  // A folder where every user may make files, and only a file's owner (or the folder's, or the
  // superuser) may remove or rename one: sticky and writable by all, as the temporary folder or
  // an office share.
  bool SharedFolder() const;
};

// A file operation that failed: which one, on which file, and the system's error number. The
// host words it in the user's language, the spreadsheet engine in its own messages; what() is
// for logs ("rename /a/b: Input/output error").
class FileError : public Exception {
 public:
  enum class Op {
    kInspect,
    kCreate,
    kOpen,
    kLock,
    kCopy,
    kSetAttributes,
    kSync,
    kClose,
    kRename,
    kRemove,
    kList,
    kMakeFolder,
  };
  FileError(Op op, std::string path, int error);
  ~FileError() override;

  Op op() const noexcept { return op_; }
  const std::string& path() const noexcept { return path_; }
  int error() const noexcept { return error_; }

 private:
  Op op_;
  std::string path_;
  int error_;
};

// A file the env opened, closed when this goes.
class OpenFile {
 public:
  OpenFile() = default;
  explicit OpenFile(int fd) noexcept : fd_(fd) {}
  OpenFile(OpenFile&& other) noexcept;
  OpenFile& operator=(OpenFile&& other) noexcept;
  ~OpenFile();

  int fd() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives up the descriptor without closing it.
  int Release() noexcept;

 private:
  int fd_ = -1;
};

class FileEnv {
 public:
  virtual ~FileEnv();

  // The env that everything uses: the system's, unless a test put another in its place. Safe
  // in a signal handler.
  static FileEnv& Default() noexcept;
  // Puts `env` in the system's place (nullptr: the system's again) and returns the one before.
  static FileEnv* SetDefault(FileEnv* env) noexcept;
  // The system's own.
  static FileEnv& System() noexcept;

  // --- What is there ---------------------------------------------------------------------------

  // What `path` names, a link at its end not followed and nothing opened, so that a pipe never
  // blocks: kAbsent when nothing has the name. Raises for any other failure (a folder on the way
  // that may not be read).
  virtual FileInfo Inspect(const std::string& path) = 0;
  // What the symbolic link `path` holds, as written in it.
  virtual std::string ReadLink(const std::string& path) = 0;
  // The current folder, absolute.
  virtual std::string CurrentFolder() = 0;
  // True when the user may not write the existing `path` by its permissions. For the superuser,
  // whom the system lets write anything, that is a file that no one may write (mode 444): it is
  // read-only as a file's read-only attribute is, and programs respect it for the superuser too.
  // A read-only disk is not the file's own permission: the write says so itself.
  virtual bool ReadOnly(const std::string& path) = 0;
  // The names in the folder `folder`, without "." and "..".
  virtual std::vector<std::string> List(const std::string& folder) = 0;
  // The permissions a new file gets from this process's file creation mask (0666 less it).
  virtual mode_t NewFilePermissions() = 0;

  // --- Files of docreg's own -------------------------------------------------------------------

  // A new file `path` with `permissions`, made only where nothing has that name (a link or a
  // pipe there counts: nothing is followed), open for writing and locked (flock) by this process
  // for as long as it is open. Raises with EEXIST when the name is taken.
  virtual OpenFile CreateNew(const std::string& path, mode_t permissions) = 0;
  // Opens the regular file `path` without following a link and locks it without waiting; `info`
  // is what the name holds. None when nothing has the name; a file that is not open (nothing is
  // opened) when it is no regular file, which a pipe or a device would be; raises with
  // EWOULDBLOCK when another process holds the lock.
  virtual std::optional<OpenFile> OpenLocked(const std::string& path, FileInfo& info) = 0;
  // Copies everything the regular file `source` holds into the empty `to` (at `to_path`):
  // sharing the disk's blocks where it can (a reflink), else in the kernel, else read and
  // written. `source` is opened without following a link. What `source` was, as copied.
  virtual FileInfo CopyInto(const std::string& source, const OpenFile& to,
                            const std::string& to_path) = 0;
  // Gives the open file the permissions of `like` and, where the system lets the user, its owner
  // and group; with `times`, its time of last change too.
  virtual void TakeAttributes(const OpenFile& file, const std::string& path, const FileInfo& like,
                              bool times) = 0;
  // Makes what was written to the open file durable.
  virtual void Sync(const OpenFile& file, const std::string& path) = 0;
  // Closes the file, raising when the close reports a write that failed late.
  virtual void Close(OpenFile& file, const std::string& path) = 0;

  // --- Names -----------------------------------------------------------------------------------

  // Puts the file `from` in the place of `to` (in the same folder), replacing what `to` names.
  virtual void PutInPlace(const std::string& from, const std::string& to) = 0;
  // Gives the file `from` the name `to` (in the same folder) only when nothing has that name,
  // as one step; raises with EEXIST when something has.
  virtual void Publish(const std::string& from, const std::string& to) = 0;
  // Removes the name `path` (a file or a link, never a folder); nothing when it is absent.
  virtual void Remove(const std::string& path) = 0;
  // Makes the changes of names in `folder` durable.
  virtual void SyncFolder(const std::string& folder) = 0;
  // Makes the folder `path` with `permissions`; nothing when something of that name exists
  // (the caller inspects what).
  virtual void MakeFolder(const std::string& path, mode_t permissions) = 0;

  // --- An end at once, from a signal handler ---------------------------------------------------

  // PutInPlace and Remove: 0 or the error number.
  virtual int PutInPlaceAtOnce(const char* from, const char* to) noexcept = 0;
  virtual int RemoveAtOnce(const char* path) noexcept = 0;
  // Remove for a file that must be this user's own: a name that holds anything else (another
  // user's file, a link) stays, and the answer is EPERM.
  virtual int RemoveOwnAtOnce(const char* path) noexcept = 0;
};

}  // namespace platform

#include "platform/save_file.h"

#include <unistd.h>

#include <cerrno>

namespace platform {

SaveFile::SaveFile(const ExportTarget& target) : target_(target) {
  RemoveAbandonedTemporaries(target_);
  // A random name that is taken is tried again with another: another user in a shared folder
  // may have made it.
  for (int attempt = 0;; ++attempt) {
    path_ = NewTemporaryBeside(target_, "save");
    try {
      file_ = CreatePendingFile(path_, 0600, pending_);
      break;
    } catch (const FileError& e) {
      if (e.error() != EEXIST || attempt == 9) throw;
    }
  }
}

SaveFile::~SaveFile() {
  if (committed_) return;
  pending_.reset();
  file_ = OpenFile();
  try {
    FileEnv::Default().Remove(path_);
  } catch (const FileError&) {
    // Left for the next save of the target, which removes abandoned temporary files.
  }
}

void SaveFile::Commit() {
  FileEnv& env = FileEnv::Default();
  FileInfo like = target_.file;
  if (!like.Exists()) {
    like.permissions = env.NewFilePermissions();
    like.owner = ::geteuid();
    like.group = ::getegid();
  }
  env.TakeAttributes(file_, path_, like, false);
  env.Sync(file_, path_);
  env.PutInPlace(path_, target_.path);
  committed_ = true;
  pending_.reset();
  // The data is durable; a close or a sync of the folder that fails now changes nothing of
  // what the target holds.
  try {
    env.Close(file_, path_);
    env.SyncFolder(target_.folder);
  } catch (const FileError&) {
  }
}

}  // namespace platform

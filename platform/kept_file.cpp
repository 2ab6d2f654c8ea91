#include "platform/kept_file.h"

#include <cerrno>

#include "platform/locale_text.h"

namespace platform {

TargetBusy::TargetBusy(std::string path)
    : Exception(Utf8ToAnsi("another docreg is exporting to " + LocaleToUtf8(path))),
      path_(std::move(path)) {}
TargetBusy::~TargetBusy() = default;

RepairFailed::~RepairFailed() = default;

namespace {

// Opens and locks the name beside `target` that docreg trusts; none when nothing has it.
std::optional<OpenFile> OpenLeftover(const ExportTarget& target, const std::string& name,
                                     FileInfo& info) {
  std::optional<OpenFile> held;
  try {
    held = FileEnv::Default().OpenLocked(name, info);
  } catch (const FileError& e) {
    if (e.error() == EWOULDBLOCK) throw TargetBusy(target.given);
    throw RepairFailed(e.op(), e.path(), e.error());
  }
  if (!held) return held;
  if (const TargetRefused::Holder holder = NotDocregs(target, info);
      !*held || holder != TargetRefused::Holder::kNone)
    throw TargetRefused(TargetRefused::Reason::kInTheWay, name, holder);
  return held;
}

[[noreturn]] void RethrowAsRepair(const FileError& e) {
  throw RepairFailed(e.op(), e.path(), e.error());
}

}  // namespace

Repaired RepairLeftovers(const ExportTarget& target) {
  FileEnv& env = FileEnv::Default();
  const std::string previous = NameBeside(target, "docreg-previous");
  const std::string marker = NameBeside(target, "docreg-new");
  Repaired repaired = Repaired::kNothing;
  FileInfo kept, mark;
  // Both are opened (and locked) before either is acted on: a live run holds the one it made.
  const std::optional<OpenFile> kept_held = OpenLeftover(target, previous, kept);
  const std::optional<OpenFile> mark_held = OpenLeftover(target, marker, mark);
  try {
    const FileInfo now = env.Inspect(target.path);
    if (kept_held) {
      // A copy of a file that was not written since (the copy has its time of last change)
      // needs nothing but to go; anything else means the killed run saved over the file.
      const bool untouched = now.kind == FileInfo::Kind::kRegular && now.size == kept.size &&
                             now.modified.tv_sec == kept.modified.tv_sec &&
                             now.modified.tv_nsec == kept.modified.tv_nsec;
      if (untouched) {
        env.Remove(previous);
      } else {
        env.PutInPlace(previous, target.path);
        env.SyncFolder(target.folder);
        repaired = Repaired::kPutBack;
      }
    } else if (mark_held && now.Exists() &&
               NotDocregs(target, now) == TargetRefused::Holder::kNone) {
      // The workbook the killed run made where there was none. One that is not docreg's user's
      // (or not a file) is no workbook of the killed run, and stays.
      env.Remove(target.path);
      repaired = Repaired::kRemovedNew;
    }
    // The mark goes last: until then a run killed here leaves the work to the next one.
    if (mark_held) env.Remove(marker);
  } catch (const FileError& e) {
    RethrowAsRepair(e);
  }
  RemoveAbandonedTemporaries(target);
  return repaired;
}

KeptFile::KeptFile(const ExportTarget& target) : target_(target) {
  repaired_ = RepairLeftovers(target_);
  FileEnv& env = FileEnv::Default();
  before_ = env.Inspect(target_.path);
  // Changed since it was inspected: the same refusals.
  if (before_.Exists() && before_.kind != FileInfo::Kind::kRegular) {
    using R = TargetRefused::Reason;
    const R reason = before_.kind == FileInfo::Kind::kFolder   ? R::kFolder
                     : before_.kind == FileInfo::Kind::kPipe   ? R::kPipe
                     : before_.kind == FileInfo::Kind::kSocket ? R::kSocket
                                                               : R::kDevice;
    throw TargetRefused(reason, target_.path);
  }
  was_new_ = !before_.Exists();
  if (was_new_) {
    kept_ = NameBeside(target_, "docreg-new");
    try {
      lock_ = env.CreateNew(kept_, 0600);
    } catch (const FileError& e) {
      if (e.error() == EEXIST) throw TargetBusy(target_.given);
      throw;
    }
  } else {
    kept_ = NameBeside(target_, "docreg-previous");
    const std::string copy = NewTemporaryBeside(target_, "copy");
    std::optional<PendingFile> pending;
    OpenFile file = CreatePendingFile(copy, 0600, pending);
    try {
      before_ = env.CopyInto(target_.path, file, copy);
      // Its owner, permissions and time of last change: put back, it is the file as it was,
      // and a later run tells by the time whether the file was written since.
      env.TakeAttributes(file, copy, before_, true);
      env.Sync(file, copy);
      // Only the whole copy gets the name that later runs trust, and only if no other run's
      // copy has it.
      env.Publish(copy, kept_);
    } catch (const FileError& e) {
      try {
        env.Remove(copy);
      } catch (const FileError&) {
        // Left for the next run, which removes abandoned copies.
      }
      if (e.op() == FileError::Op::kRename && e.error() == EEXIST) throw TargetBusy(target_.given);
      throw;
    }
    lock_ = std::move(file);
    try {
      env.SyncFolder(target_.folder);
    } catch (const FileError&) {
      (void)Discard();
      throw;
    }
  }
  pending_.emplace(target_.path, kept_, was_new_);
  if (!pending_->registered()) {
    (void)Discard();
    throw FileError(FileError::Op::kCreate, kept_, ENAMETOOLONG);
  }
}

KeptFile::~KeptFile() {
  if (!done_) Restore();
}

mode_t KeptFile::Permissions() const { return was_new_ ? 0600 : before_.permissions & 0777; }

bool KeptFile::Changed() const {
  try {
    const FileInfo now = FileEnv::Default().Inspect(target_.path);
    // Where there was none, only a file that the export can have made: what another user put
    // there meanwhile (its save then refused that) is no workbook of the export's.
    return was_new_ ? now.Exists() && NotDocregs(target_, now) == TargetRefused::Holder::kNone
                    : !now.Unchanged(before_);
  } catch (const FileError&) {
    return true;  // not known to be as it was
  }
}

std::optional<FileError> KeptFile::Discard() noexcept {
  if (done_) return std::nullopt;
  done_ = true;
  // An end at once from here on removes the copy only: the target is the new workbook.
  if (pending_) pending_->Discarding();
  std::optional<FileError> error;
  try {
    FileEnv::Default().Remove(kept_);
  } catch (const FileError& e) {
    error = e;
  }
  pending_.reset();
  lock_ = OpenFile();
  return error;
}

std::optional<FileError> KeptFile::Restore() noexcept {
  if (done_) return std::nullopt;
  done_ = true;
  FileEnv& env = FileEnv::Default();
  std::optional<FileError> error;
  try {
    if (!Changed()) {
      // Nothing was saved over it: the target keeps its own file, and the copy goes.
      env.Remove(kept_);
    } else if (was_new_) {
      env.Remove(target_.path);
      env.Remove(kept_);
    } else {
      env.PutInPlace(kept_, target_.path);
      try {
        env.SyncFolder(target_.folder);
      } catch (const FileError&) {
        // The file is back; only its name's durability is not known.
      }
    }
  } catch (const FileError& e) {
    error = e;
    if (pending_) pending_->NotPutBack();
  }
  pending_.reset();
  lock_ = OpenFile();
  return error;
}

}  // namespace platform

// Keeping the file that an export replaces until the export has ended well. The spreadsheet
// application replaces its file at the first save of the run, with the empty workbook, long
// before the register is complete; a run that fails or is stopped after that must leave the
// user's previous file as it was.
//
// What the target holds is copied beside it under a temporary name of its own, made durable, and
// only then given the name that later runs trust, ".NAME.docreg-previous" (export_target.h's
// NameBeside), as one step: a signal or a kill at any moment leaves either that whole copy or
// none, and the target intact. ".NAME.docreg-new" marks a target that did not exist. The run
// that made either holds it locked; one whose run is gone (killed) is put back by the next
// export of that target before anything else (RepairLeftovers), and only when it is docreg's
// own (NotDocregs): what another user left is refused, never followed or removed.
#pragma once

#include <optional>
#include <string>

#include "platform/exceptions.h"
#include "platform/export_target.h"
#include "platform/file_env.h"
#include "platform/pending_files.h"

namespace platform {

// Another docreg is exporting to the file (it holds what it keeps beside it locked).
class TargetBusy : public Exception {
 public:
  explicit TargetBusy(std::string path);
  ~TargetBusy() override;
  const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
};

// What a killed export left cannot be put back (FileError's op, path and error say why): the
// export must not start.
class RepairFailed : public FileError {
 public:
  using FileError::FileError;
  ~RepairFailed() override;
};

// What RepairLeftovers did.
enum class Repaired {
  kNothing,     // nothing was left, or only what needed no undoing (a copy of an unchanged file)
  kPutBack,     // the target holds again what it held before the killed export
  kRemovedNew,  // the workbook a killed export made where there was no file was removed
};

// Undoes what killed exports of `target` left: puts their copy of the previous file back, or
// removes the workbook they made where there was none, and removes their temporary files.
// Raises TargetBusy when a live run holds them, TargetRefused (kInTheWay) when one of the names
// holds what is not docreg's, RepairFailed when it cannot be undone.
Repaired RepairLeftovers(const ExportTarget& target);

class KeptFile {
 public:
  // Keeps what `target` holds now (a new target: marks it new), after RepairLeftovers. Raises
  // what that raises, TargetBusy when another run keeps it meanwhile, and FileError when it
  // cannot be kept (a full disk): an export that could not give it back must not start.
  explicit KeptFile(const ExportTarget& target);
  // Restore() unless Discard() or Restore() came first.
  ~KeptFile();
  KeptFile(const KeptFile&) = delete;
  KeptFile& operator=(const KeptFile&) = delete;

  // What was undone of a killed export before this one kept the file.
  Repaired repaired() const { return repaired_; }
  // True when the target did not exist.
  bool WasNew() const { return was_new_; }
  // The permissions of the file the export replaces; 0600 for a new one: no file written for
  // the export (a recovery file) may be more open than that.
  mode_t Permissions() const;
  // The name of the kept copy (or of the mark of a new target).
  const std::string& kept() const { return kept_; }

  // True when the target no longer holds what was kept (the export saved over it).
  bool Changed() const;

  // The export ended well: what was kept goes. The error when it could not go: the copy then
  // stays at kept(), and the next export of the target would take it for a killed run's and
  // put it back, which the user must be told.
  std::optional<FileError> Discard() noexcept;
  // The export did not end well: the target holds again what it held (or is gone when it did
  // not exist). The error when it could not be put back; the copy then stays at kept(), and
  // the next export of the target puts it back.
  std::optional<FileError> Restore() noexcept;

 private:
  ExportTarget target_;
  std::string kept_;
  OpenFile lock_;  // holds the lock on kept_
  std::optional<PendingRestore> pending_;
  FileInfo before_;  // the target when it was kept
  bool was_new_ = false;
  bool done_ = false;
  Repaired repaired_ = Repaired::kNothing;
};

}  // namespace platform

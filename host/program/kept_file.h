// Keeping the file that an export replaces until the export has ended well. The spreadsheet
// application replaces its file at the first save of the run, with the empty workbook, long
// before the register is complete; a run that fails or is stopped after that must leave the
// user's previous file as it was.
//
// What the target holds is kept beside it as ".NAME.docreg-previous", a copy (of a symbolic link,
// the link); ".NAME.docreg-new" marks a target that did not exist. The run that made either holds
// it locked; one whose run is gone (killed) is put back by the next export of that target before
// anything else.
#pragma once

#include <sys/stat.h>

#include <string>

namespace host {

class KeptFile {
 public:
  // Keeps what `target` holds now, after putting back what a killed export of it left. Raises
  // HostError when another docreg is exporting to `target`, or when it cannot be kept (a full
  // disk): an export that could not give it back must not start.
  explicit KeptFile(std::string target);
  // Restore() unless Discard() or Restore() came first.
  ~KeptFile();
  KeptFile(const KeptFile&) = delete;
  KeptFile& operator=(const KeptFile&) = delete;

  // What was put back of a killed export, for the user; empty when nothing.
  const std::string& Repaired() const { return repaired_; }
  // True when the target did not exist.
  bool WasNew() const { return was_new_; }

  // True when the target no longer holds what was kept (the export saved over it).
  bool Changed() const;

  // The export ended well: what was kept goes.
  void Discard() noexcept;
  // The export did not end well: the target holds again what it held (or is gone when it did
  // not exist). Returns an error for the user when it could not be put back, empty otherwise.
  std::string Restore() noexcept;

 private:
  std::string target_;
  std::string kept_;       // the previous file, or the marker of a new target
  int fd_ = -1;            // holds the lock on kept_
  int slot_ = -1;          // in the table that RestoreKeptFiles reads
  struct stat before_ {};  // the target when it was kept
  bool was_new_ = false;
  bool done_ = false;
  std::string repaired_;
};

// Puts back what every KeptFile holds, as Restore does: for a program ended at once from a
// signal handler. Only async-signal-safe calls.
void RestoreKeptFiles() noexcept;

}  // namespace host

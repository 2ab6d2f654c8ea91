// What an end at once must undo so that no file of the user is left half written. A second
// Ctrl-C ends docreg from its signal handler, in the middle of whatever runs: UndoAtOnce removes
// the temporary files of the saves and copies under way and puts back the files that an export
// replaced. It reads a table with async-signal-safe calls only (FileEnv's *AtOnce methods), and
// an entry becomes visible to it only once it is complete: what it finds is always whole.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/file_env.h"

namespace platform {

// A temporary file that an end at once removes, for as long as this exists; known before it is
// made (CreatePendingFile), so that no moment leaves it unknown. Its name is a random one of
// docreg's own (NewTemporaryBeside), which nothing else has. registered() is false when the table
// is full or the path too long; the file is then only left behind where an end at once leaves
// it, for the next run to remove.
class PendingFile {
 public:
  explicit PendingFile(const std::string& path) noexcept;
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  bool registered() const noexcept { return slot_ >= 0; }

 private:
  int slot_ = -1;
};

// What an end at once left the target of an export holding, so that its last words tell the
// truth.
enum class UndoneAtOnce {
  kAsBefore,     // what it held before the export (or nothing was exported: nothing changed)
  kNewWorkbook,  // the export had ended (Discarding()): it keeps what the export wrote
  kNotPutBack,   // it could not be put back; its kept copy stays for its next export
};

// What an end at once does for the target of an export while this exists: puts the kept copy
// `kept` in its place, or, when the target was new (`kept` is the mark of that), removes the
// target (a file of the user's only) and the mark. Discarding() makes it remove `kept` only: the
// export has ended well and the target is the new workbook; NotPutBack() says that the export's own
// putting back failed. Once this goes, what came of the target is what an end at once reports.
// registered() is false when the table is full or a path too long: an export must not start then.
class PendingRestore {
 public:
  PendingRestore(const std::string& target, const std::string& kept, bool was_new) noexcept;
  ~PendingRestore();
  PendingRestore(const PendingRestore&) = delete;
  PendingRestore& operator=(const PendingRestore&) = delete;

  bool registered() const noexcept { return slot_ >= 0; }
  void Discarding() noexcept;
  void NotPutBack() noexcept;

 private:
  int slot_ = -1;
};

// Makes the new temporary file `path` (FileEnv::CreateNew) as a pending one, `pending` holding it
// from before it exists. Once an end at once has begun (in a signal handler that may run on
// another thread) no file is made: the one made meanwhile is removed again and FileError (EINTR)
// raised, so that nothing is left that the end at once did not see.
OpenFile CreatePendingFile(const std::string& path, mode_t permissions,
                           std::optional<PendingFile>& pending);

// Removes every pending file and puts back every pending target, as above: what the targets hold
// then, the worst of them (kNotPutBack before kNewWorkbook before kAsBefore), counting those of
// exports that have ended. Only async-signal-safe calls; each entry is undone once, so that a
// second call does nothing new and says the same.
UndoneAtOnce UndoAtOnce() noexcept;

}  // namespace platform

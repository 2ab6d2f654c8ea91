// The temporary file of a save: a new file beside the target that takes the target's place only
// when it is whole, so that the target holds what it held or the complete new file, never a
// part. The spreadsheet engine's SaveBook writes every workbook through one.
#pragma once

#include <optional>
#include <string>

#include "platform/export_target.h"
#include "platform/file_env.h"
#include "platform/pending_files.h"

namespace platform {

class SaveFile {
 public:
  // Removes the temporary files that killed runs left beside `target` (RemoveAbandonedTemporaries),
  // then makes a new one there: ".NAME.save-N.tmp", of mode 600 while it is written, locked, and
  // removed by an end at once. Raises FileError.
  explicit SaveFile(const ExportTarget& target);
  // Removes the file unless Commit() put it in place.
  ~SaveFile();
  SaveFile(const SaveFile&) = delete;
  SaveFile& operator=(const SaveFile&) = delete;

  // Where the writer writes.
  int fd() const { return file_.fd(); }
  const std::string& path() const { return path_; }

  // Gives the written file the target's permissions and owner (a new target: what a new file
  // gets), makes it durable and puts it in the target's place. Raises FileError; the target is
  // then as it was.
  void Commit();

 private:
  ExportTarget target_;
  std::string path_;
  OpenFile file_;
  std::optional<PendingFile> pending_;
  bool committed_ = false;
};

}  // namespace platform

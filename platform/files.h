// What the runtime knows of files: which ones a user may not write, and which ones exist only
// while a write is under way.
#pragma once

#include <string>

namespace platform {

// True when the file or folder `path` (UTF-8) exists and its user may not write it by its
// permissions. For the superuser, whom the system lets write anything, that is a file with no
// write permission for anyone (mode 444): it is read-only as a file's read-only attribute is,
// and programs respect it for the superuser too.
bool FileIsReadOnly(const std::string& path);

// Files that exist only while a write is under way: a save's temporary file. Whatever ends the
// process at once from a signal handler (a second Ctrl-C) removes them first, so that no half
// written file is left in the user's folder after any end that runs code.

// Marks the file `path` as pending for as long as it exists; with `folder`, a folder of temporary
// files, removed with the files in it. At most a few files are pending at
// a time (one a save in progress); beyond that a file is not marked, and is only left behind
// where an end at once leaves it anyway.
class PendingFile {
 public:
  explicit PendingFile(const std::string& path, bool folder = false) noexcept;
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

 private:
  int slot_;
};

// Removes every pending file. Safe from a signal handler; the files stay marked.
void RemovePendingFiles() noexcept;

// Who is told of a save while it runs, to show it (a progress line): a save of a large workbook
// takes seconds after the last row, and would otherwise look like a hang.
class SaveListener {
 public:
  virtual ~SaveListener();
  // A save of `path` (the system's name of the file, in the locale's character set) starts.
  virtual void SaveStarted(const std::string& path) = 0;
  // It ended, saved or not.
  virtual void SaveEnded() noexcept = 0;
};

// Installs `listener` (null: none) and returns the one before.
SaveListener* SetSaveListener(SaveListener* listener);

// Tells the listener, if any, that a save of `path` runs, for as long as it exists.
class SaveUnderWay {
 public:
  explicit SaveUnderWay(const std::string& path);
  ~SaveUnderWay();
  SaveUnderWay(const SaveUnderWay&) = delete;
  SaveUnderWay& operator=(const SaveUnderWay&) = delete;

 private:
  SaveListener* listener_;
};

}  // namespace platform

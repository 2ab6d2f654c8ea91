// Who is told of a save while it runs, to show it (a progress line): a save of a large workbook
// takes seconds after the last row, and would otherwise look like a hang. (What a save does to
// the files is file_env.h's and the modules over it.)
#pragma once

#include <string>

namespace platform {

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

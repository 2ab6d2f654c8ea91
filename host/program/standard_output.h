// The workbook for `--output -`: the plug-in saves it as a file, as it saves every workbook,
// into a private folder of its own; once the export has ended it is copied to standard output
// and the folder removed.
#pragma once

#include <string>

namespace host {

class WorkbookForStandardOutput {
 public:
  // A new private folder in $TMPDIR (else /tmp) and the name of the workbook in it, with the
  // extension of `format` ("xls" or "xlsx"). Raises HostError when standard output is a
  // terminal (a workbook would only garble it) or the folder cannot be made.
  explicit WorkbookForStandardOutput(const std::string& format);
  // Removes the folder and what is in it.
  ~WorkbookForStandardOutput();
  WorkbookForStandardOutput(const WorkbookForStandardOutput&) = delete;
  WorkbookForStandardOutput& operator=(const WorkbookForStandardOutput&) = delete;

  const std::string& file() const { return file_; }
  // Copies the saved workbook to standard output. Raises HostError saying why it could not (a
  // reader that went away, a full disk).
  void Send() const;
  // Leaves the folder in place, for a file there that the user must still get (a recovered
  // workbook).
  void Keep() { keep_ = true; }

 private:
  std::string folder_;
  std::string file_;
  bool keep_ = false;
};

// True when `name`, given to --output, means standard output: "-", or the names of the
// system's standard output (/dev/stdout, /dev/fd/1, /proc/self/fd/1).
bool IsStandardOutput(const std::string& name);

}  // namespace host

/*
 * Puts a layer of test faults in front of the system's file operations and runs test cases against
 * it in child processes. An operation that can fail by rule first goes through Check, which
 * records the call, asks the rule, and then throws, ends the process or lets the operation go on
 * to system_. Creating a file also acts on a fault that Check hands back. RunCase forks, makes the
 * environment the child's default and collects the child's report through a pipe. What the child
 * records stays in its own memory, so the parent learns only the report and the exit status.
 */
#include "tests/support/faulty_file_env.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "platform/pending_files.h"

namespace testing_support {

using platform::FileError;
using platform::FileInfo;
using platform::OpenFile;

// Compares with the known values instead of casting, so a status outside them, such as 0 or
// kCrashed, gives nullopt.
std::optional<platform::UndoneAtOnce> Undone(int status) {
  using platform::UndoneAtOnce;
  for (const UndoneAtOnce undone :
       {UndoneAtOnce::kAsBefore, UndoneAtOnce::kNewWorkbook, UndoneAtOnce::kNotPutBack})
    if (status == kSignalled + static_cast<int>(undone)) return undone;
  return std::nullopt;
}

std::optional<Fault> FaultyFileEnv::Check(const char* op, const std::string& path,
                                          FileError::Op error_op) {
  // The number is taken from the size before the push: with two calls recorded, the next is number
  // 3. A call that then fails keeps its number.
  calls_.push_back({static_cast<int>(calls_.size()) + 1, op, path});
  const std::optional<Fault> fault = rule_ ? rule_(calls_.back()) : std::nullopt;
  if (!fault) return fault;
  switch (fault->kind) {
    case Fault::Kind::kError: throw FileError(error_op, path, fault->error);
    // _exit runs no destructors or exit handlers, so nothing is tidied up on the way out.
    case Fault::Kind::kCrash: ::_exit(kCrashed);
    // UndoAtOnce runs first, as part of computing the status; Undone later recovers its result
    // from that sum.
    case Fault::Kind::kSignal: ::_exit(kSignalled + static_cast<int>(platform::UndoAtOnce()));
    // Left to the caller. Only CreateNew looks at the result, so for other operations this fault
    // changes nothing.
    case Fault::Kind::kFullFile: break;
  }
  return fault;
}

FileInfo FaultyFileEnv::Inspect(const std::string& path) {
  Check("Inspect", path, FileError::Op::kInspect);
  return system_.Inspect(path);
}

std::string FaultyFileEnv::ReadLink(const std::string& path) {
  Check("ReadLink", path, FileError::Op::kInspect);
  return system_.ReadLink(path);
}

std::string FaultyFileEnv::CurrentFolder() {
  Check("CurrentFolder", ".", FileError::Op::kInspect);
  return system_.CurrentFolder();
}

// Not passed through Check, so it takes no number and no rule sees it.
bool FaultyFileEnv::ReadOnly(const std::string& path) { return system_.ReadOnly(path); }

std::vector<std::string> FaultyFileEnv::List(const std::string& folder) {
  Check("List", folder, FileError::Op::kList);
  return system_.List(folder);
}

mode_t FaultyFileEnv::NewFilePermissions() { return system_.NewFilePermissions(); }

OpenFile FaultyFileEnv::CreateNew(const std::string& path, mode_t permissions) {
  const std::optional<Fault> fault = Check("CreateNew", path, FileError::Op::kCreate);
  created_.emplace_back(path, permissions);
  OpenFile file = system_.CreateNew(path, permissions);
  if (fault && fault->kind == Fault::Kind::kFullFile) {
    // The file is made and locked as ever, but the descriptor given is the same file opened for
    // reading: every write into it fails, everything else works on the file itself.
    const int reading = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // dup2 puts the read-only descriptor under the number that `file` already holds, so `file`
    // stays the owner and the extra descriptor can be closed.
    if (reading < 0 || ::dup2(reading, file.fd()) < 0) throw std::runtime_error("reopen");
    ::close(reading);
  }
  return file;
}

std::optional<OpenFile> FaultyFileEnv::OpenLocked(const std::string& path, FileInfo& info) {
  Check("OpenLocked", path, FileError::Op::kOpen);
  return system_.OpenLocked(path, info);
}

FileInfo FaultyFileEnv::CopyInto(const std::string& source, const OpenFile& to,
                                 const std::string& to_path) {
  // Recorded under the target's path, so a rule that matches on the source will not find this
  // call.
  Check("CopyInto", to_path, FileError::Op::kCopy);
  return system_.CopyInto(source, to, to_path);
}

void FaultyFileEnv::TakeAttributes(const OpenFile& file, const std::string& path,
                                   const FileInfo& like, bool times) {
  Check("TakeAttributes", path, FileError::Op::kSetAttributes);
  system_.TakeAttributes(file, path, like, times);
}

void FaultyFileEnv::Sync(const OpenFile& file, const std::string& path) {
  Check("Sync", path, FileError::Op::kSync);
  system_.Sync(file, path);
}

void FaultyFileEnv::Close(OpenFile& file, const std::string& path) {
  Check("Close", path, FileError::Op::kClose);
  system_.Close(file, path);
}

void FaultyFileEnv::PutInPlace(const std::string& from, const std::string& to) {
  Check("PutInPlace", to, FileError::Op::kRename);
  system_.PutInPlace(from, to);
}

void FaultyFileEnv::Publish(const std::string& from, const std::string& to) {
  Check("Publish", to, FileError::Op::kRename);
  system_.Publish(from, to);
}

void FaultyFileEnv::Remove(const std::string& path) {
  Check("Remove", path, FileError::Op::kRemove);
  system_.Remove(path);
}

void FaultyFileEnv::SyncFolder(const std::string& folder) {
  Check("SyncFolder", folder, FileError::Op::kSync);
  system_.SyncFolder(folder);
}

void FaultyFileEnv::MakeFolder(const std::string& path, mode_t permissions) {
  Check("MakeFolder", path, FileError::Op::kMakeFolder);
  system_.MakeFolder(path, permissions);
}

// The AtOnce operations bypass Check: it can throw, and an exception leaving a noexcept function
// would terminate the process.
int FaultyFileEnv::PutInPlaceAtOnce(const char* from, const char* to) noexcept {
  return system_.PutInPlaceAtOnce(from, to);
}

int FaultyFileEnv::RemoveAtOnce(const char* path) noexcept { return system_.RemoveAtOnce(path); }

int FaultyFileEnv::RemoveOwnAtOnce(const char* path) noexcept {
  return system_.RemoveOwnAtOnce(path);
}

CaseEnd RunCase(FaultyFileEnv& env, const std::function<int(int report)>& body) {
  int pipe[2];
  // Close-on-exec keeps a program started by the child from holding the write end open and
  // delaying the end of file.
  if (::pipe2(pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::close(pipe[0]);
    // Changes only the child's copy of the default; the parent's stays as it was.
    platform::FileEnv::SetDefault(&env);
    int status = 1;
    try {
      status = body(pipe[1]);
    } catch (...) {
      status = 2;
    }
    ::_exit(status);
  }
  ::close(pipe[1]);
  // The parent's own write end must be closed by now, or read would never report end of file after
  // the child ends.
  CaseEnd end;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    pollfd fd{pipe[0], POLLIN, 0};
    // Waits at most 100 ms at a time, so that a silent child still lets the deadline be checked.
    if (::poll(&fd, 1, 100) > 0) {
      char buffer[4096];
      const ssize_t n = ::read(pipe[0], buffer, sizeof buffer);
      if (n <= 0) break;
      end.report.append(buffer, static_cast<std::size_t>(n));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      break;
    }
  }
  ::close(pipe[0]);
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  // A normal exit gives its status, 77 for kCrashed; death by a signal gives the negated number,
  // so a child killed at the deadline gives -9.
  end.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
  return end;
}

}  // namespace testing_support

// A FileEnv over the system's that fails the calls a test chooses: each call is counted (from 1)
// and described ("PutInPlace /a/b"), and a rule may answer it with a fault instead of the system:
// an error number, writes into a new file that fail, or the end of the process there, as a kill
// (a crash) or a second Ctrl-C (the end at once, platform::UndoAtOnce) would end it. The ends of
// the process are for a child that a test forks for one case (see RunCase).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_env.h"
#include "platform/pending_files.h"

namespace testing_support {

struct Fault {
  enum class Kind {
    kError,     // the call fails with `error`, having done nothing
    kFullFile,  // CreateNew makes the file, but every write into it fails (EBADF)
    kCrash,     // the process ends before the call (_exit(kCrashed)), as killed
    kSignal,    // the process ends at once before the call, as after a second Ctrl-C
  };
  Kind kind = Kind::kError;
  int error = 0;
};

// Exit statuses of a child that a fault ended. An end at once exits with kSignalled plus what it
// said the target holds (platform::UndoneAtOnce); Undone() reads that back.
constexpr int kCrashed = 77;
constexpr int kSignalled = 78;
std::optional<platform::UndoneAtOnce> Undone(int status);

struct Call {
  int number;        // from 1
  std::string op;    // the method's name: "CreateNew", "PutInPlace", ...
  std::string path;  // the file concerned (for PutInPlace and Publish: the name given)
};

class FaultyFileEnv : public platform::FileEnv {
 public:
  using Rule = std::function<std::optional<Fault>(const Call&)>;
  explicit FaultyFileEnv(Rule rule = {}) : rule_(std::move(rule)) {}

  // Every call so far, and the permissions every new file was made with.
  const std::vector<Call>& calls() const { return calls_; }
  const std::vector<std::pair<std::string, mode_t>>& created() const { return created_; }

  platform::FileInfo Inspect(const std::string& path) override;
  std::string ReadLink(const std::string& path) override;
  std::string CurrentFolder() override;
  bool ReadOnly(const std::string& path) override;
  std::vector<std::string> List(const std::string& folder) override;
  mode_t NewFilePermissions() override;
  platform::OpenFile CreateNew(const std::string& path, mode_t permissions) override;
  std::optional<platform::OpenFile> OpenLocked(const std::string& path,
                                               platform::FileInfo& info) override;
  platform::FileInfo CopyInto(const std::string& source, const platform::OpenFile& to,
                              const std::string& to_path) override;
  void TakeAttributes(const platform::OpenFile& file, const std::string& path,
                      const platform::FileInfo& like, bool times) override;
  void Sync(const platform::OpenFile& file, const std::string& path) override;
  void Close(platform::OpenFile& file, const std::string& path) override;
  void PutInPlace(const std::string& from, const std::string& to) override;
  void Publish(const std::string& from, const std::string& to) override;
  void Remove(const std::string& path) override;
  void SyncFolder(const std::string& folder) override;
  void MakeFolder(const std::string& path, mode_t permissions) override;
  int PutInPlaceAtOnce(const char* from, const char* to) noexcept override;
  int RemoveAtOnce(const char* path) noexcept override;
  int RemoveOwnAtOnce(const char* path) noexcept override;

 private:
  // Counts the call and answers it: none when the system is to do it; raises an error fault;
  // ends the process for the others.
  std::optional<Fault> Check(const char* op, const std::string& path,
                             platform::FileError::Op error_op);

  Rule rule_;
  std::vector<Call> calls_;
  std::vector<std::pair<std::string, mode_t>> created_;
  platform::FileEnv& system_ = platform::FileEnv::System();
};

// Runs `body` in a child process with `env` as the default FileEnv, and waits for it (at most a
// minute): the child's exit status (kCrashed, kSignalled, or what `body` returned), and what it
// wrote to `report` (its one argument: a file descriptor to write a short report on).
struct CaseEnd {
  int status = -1;
  std::string report;
};
CaseEnd RunCase(FaultyFileEnv& env, const std::function<int(int report)>& body);

}  // namespace testing_support

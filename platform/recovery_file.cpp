#include "platform/recovery_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/export_target.h"
#include "platform/pending_files.h"

namespace platform {
namespace {

constexpr std::size_t kNameMax = 255;
// Recovery names tried in one folder before it counts as full.
constexpr int kMostNames = 1000;

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// The user's own folder, made (mode 700) where missing, and none unless it is the user's alone.
bool MakePrivateFolder(FileEnv& env, const std::string& path) {
  std::string made;
  for (std::size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    made = path.substr(0, at);
    env.MakeFolder(made, 0700);
  }
  const FileInfo info = env.Inspect(path);
  return info.kind == FileInfo::Kind::kFolder && info.owner == ::geteuid() &&
         (info.permissions & 022) == 0;
}

// Writes the rows into `folder` under a name of their own: a new temporary file written by
// `save`, then given the first free recovery name. The name, or none with the failure noted.
std::optional<std::string> SaveIn(FileEnv& env, const std::string& folder, const std::string& name,
                                  const std::string& extension, mode_t permissions,
                                  const std::function<void(const std::string&)>& save,
                                  std::vector<RecoveryFailure>& failures) {
  ExportTarget place;
  place.folder = folder;
  place.name = name;
  const std::string meant = RecoveryName(folder, name, extension, 1);
  // What a recovery killed here before left (the folder may be another than the target's).
  RemoveAbandonedTemporaries(place);
  const std::string temporary = NewTemporaryBeside(place, "rows", extension);
  std::optional<PendingFile> pending;
  try {
    OpenFile file = CreatePendingFile(temporary, permissions, pending);
    file = OpenFile();
    try {
      save(temporary);
    } catch (const FileError&) {
      throw;
    } catch (const std::exception& e) {
      failures.push_back({meant, std::nullopt, Replaced(e.what(), temporary, meant)});
      env.Remove(temporary);
      return std::nullopt;
    }
    for (int n = 1; n <= kMostNames; ++n) {
      const std::string recovery = RecoveryName(folder, name, extension, n);
      try {
        env.Publish(temporary, recovery);
      } catch (const FileError& e) {
        if (e.error() == EEXIST) continue;
        throw;
      }
      try {
        env.SyncFolder(folder);
      } catch (const FileError&) {
        // Written and named; only the name's durability is not known.
      }
      return recovery;
    }
    throw FileError(FileError::Op::kRename, meant, EEXIST);
  } catch (const FileError& e) {
    failures.push_back({meant, e, {}});
    try {
      env.Remove(temporary);
    } catch (const FileError&) {
      // A temporary file of docreg's, removed with the others by a later run.
    }
    return std::nullopt;
  }
}

}  // namespace

std::vector<FallbackFolder> FallbackFolders() {
  std::vector<FallbackFolder> folders;
  const char* state = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  if (state && *state == '/')
    folders.push_back({std::string(state) + "/docreg", true});
  else if (home && *home == '/')
    folders.push_back({std::string(home) + "/.local/state/docreg", true});
  const char* tmp = std::getenv("TMPDIR");
  folders.push_back({tmp && *tmp == '/' ? tmp : "/tmp", false});
  return folders;
}

std::string RecoveryName(const std::string& folder, const std::string& name,
                         const std::string& extension, int n) {
  const std::size_t dot = name.rfind('.');
  std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  std::string tail = ".recovered";
  if (n > 1) tail += "-" + std::to_string(n);
  tail += extension;
  if (stem.size() + tail.size() > kNameMax) {
    std::size_t cut = kNameMax - tail.size();
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem.resize(cut);
  }
  return (folder == "/" ? "" : folder) + "/" + stem + tail;
}

RecoveryResult SaveRecovery(const std::string& folder, const std::string& name,
                            const std::vector<std::string>& extensions, mode_t permissions,
                            const std::vector<FallbackFolder>& fallbacks,
                            const std::function<void(const std::string& file)>& save) {
  FileEnv& env = FileEnv::Default();
  RecoveryResult result;
  // The first format may be what failed (too many rows for .xls); the next one holds more.
  for (const std::string& extension : extensions) {
    const std::size_t before = result.failures.size();
    result.saved = SaveIn(env, folder, name, extension, permissions, save, result.failures);
    if (result.saved) return result;
    // A folder that takes no file takes none in the other format either.
    if (result.failures.size() > before && result.failures.back().file_error) break;
  }
  // The folder may be what failed (a full disk): the rows go where the user finds them.
  const std::string& last = extensions.back();
  for (const FallbackFolder& fallback : fallbacks) {
    std::string there;
    try {
      if (fallback.private_to_user) {
        if (!MakePrivateFolder(env, fallback.path)) continue;
        there = fallback.path;
      } else {
        there = ResolveFolder(fallback.path);
      }
    } catch (const std::exception&) {
      continue;  // not a folder to write in; the next one
    }
    result.saved = SaveIn(env, there, name, last, 0600, save, result.failures);
    if (result.saved) return result;
  }
  return result;
}

}  // namespace platform

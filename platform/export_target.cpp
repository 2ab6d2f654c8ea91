#include "platform/export_target.h"

#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <random>

#include "platform/locale_text.h"
#include "platform/sysutils.h"

namespace platform {
namespace {

// Links followed at most while a name is resolved, as the kernel allows (MAXSYMLINKS).
constexpr int kMaxLinks = 40;
// A name in a folder (NAME_MAX), and the longest role NameBeside takes.
constexpr std::size_t kNameMax = 255;
constexpr std::size_t kRoleMax = 32;
// Where a name too long for the names beside it is cut, before its hash.
constexpr std::size_t kCut = 200;

std::deque<std::string> Components(std::string_view path) {
  std::deque<std::string> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t slash = path.find('/', at);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (end > at) parts.emplace_back(path.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

// "/a/b" of "/a/b/c"; "" (the root) of "/c" and of the root.
std::string Parent(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

// The folder of the name as it was given, for a message: "a/b" of "a/b/c.xls", "." of "c.xls".
std::string GivenFolder(const std::string& given) {
  const std::size_t slash = given.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : given.substr(0, slash);
}

struct Resolved {
  std::string path;             // absolute, no link on the way; "/" for the root
  FileInfo info;                // what it is (never a link)
  bool tail_from_link = false;  // its last part came from a link's text
};

// `given` with every link resolved, one part at a time as the kernel resolves it, each link by
// the rule of protected_symlinks: not one that another user made in a shared folder, unless the
// folder is that user's.
Resolved Resolve(FileEnv& env, const std::string& given) {
  std::string done = given.starts_with('/') ? "" : env.CurrentFolder();
  if (done == "/") done.clear();
  std::deque<std::string> pending = Components(given);
  Resolved result;
  int links = 0;
  const uid_t user = ::geteuid();
  while (!pending.empty()) {
    const std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      done = Parent(done);
      continue;
    }
    std::string next = done;
    next += '/';
    next += part;
    const FileInfo now = env.Inspect(next);
    if (now.kind == FileInfo::Kind::kLink) {
      if (++links > kMaxLinks) throw FileError(FileError::Op::kInspect, given, ELOOP);
      const FileInfo folder = env.Inspect(done.empty() ? "/" : done);
      if (folder.SharedFolder() && now.owner != user && now.owner != folder.owner)
        throw TargetRefused(TargetRefused::Reason::kForeignLink, next);
      const std::string text = env.ReadLink(next);
      if (pending.empty()) result.tail_from_link = true;
      const std::deque<std::string> parts = Components(text);
      pending.insert(pending.begin(), parts.begin(), parts.end());
      if (text.starts_with('/')) done.clear();
      continue;
    }
    if (pending.empty()) {
      result.path = next;
      result.info = now;
      return result;
    }
    // The folder named, as given; or as a link led to it.
    if (now.kind != FileInfo::Kind::kFolder)
      throw TargetRefused(TargetRefused::Reason::kNoFolder, links > 0 ? next : GivenFolder(given));
    done = next;
  }
  // The name ended in a folder of its own ("a/..", "/").
  result.path = done.empty() ? "/" : done;
  result.info = env.Inspect(result.path);
  return result;
}

std::uint64_t Fnv1a64(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return hash;
}

// The part of the names beside a target that stands for its name.
std::string Stem(const std::string& name) {
  if (name.size() + 2 + kRoleMax <= kNameMax) return name;
  std::size_t cut = kCut;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string stem = name.substr(0, cut) + "~";
  const std::uint64_t hash = Fnv1a64(name);
  for (int shift = 60; shift >= 0; shift -= 4) stem += kHex[(hash >> shift) & 0xF];
  return stem;
}

std::string Prefix(const ExportTarget& target) {
  return (target.folder == "/" ? "" : target.folder) + "/." + Stem(target.name) + ".";
}

TargetRefused::Holder HolderOf(FileInfo::Kind kind) {
  using H = TargetRefused::Holder;
  switch (kind) {
    case FileInfo::Kind::kFolder: return H::kFolder;
    case FileInfo::Kind::kPipe: return H::kPipe;
    case FileInfo::Kind::kSocket: return H::kSocket;
    case FileInfo::Kind::kDevice: return H::kDevice;
    case FileInfo::Kind::kLink: return H::kLink;
    default: return H::kNone;
  }
}

}  // namespace

TargetRefused::TargetRefused(Reason reason, std::string file, Holder holder)
    : Exception(Utf8ToAnsi("cannot write the export's file: " + LocaleToUtf8(file))),
      reason_(reason),
      file_(std::move(file)),
      holder_(holder) {}
TargetRefused::~TargetRefused() = default;

ExportTarget InspectTarget(const std::string& given) {
  using Reason = TargetRefused::Reason;
  FileEnv& env = FileEnv::Default();
  const Resolved resolved = Resolve(env, given);
  ExportTarget target;
  target.given = given;
  target.path = resolved.path;
  target.file = resolved.info;
  switch (target.file.kind) {
    case FileInfo::Kind::kAbsent:
      if (resolved.tail_from_link) throw TargetRefused(Reason::kDanglingLink, target.path);
      break;
    case FileInfo::Kind::kRegular: break;
    case FileInfo::Kind::kFolder: throw TargetRefused(Reason::kFolder, target.path);
    case FileInfo::Kind::kPipe: throw TargetRefused(Reason::kPipe, target.path);
    case FileInfo::Kind::kSocket: throw TargetRefused(Reason::kSocket, target.path);
    case FileInfo::Kind::kLink:  // resolved away
    case FileInfo::Kind::kDevice: throw TargetRefused(Reason::kDevice, target.path);
  }
  target.folder = Parent(target.path);
  if (target.folder.empty()) target.folder = "/";
  target.name = target.path.substr(target.path.rfind('/') + 1);
  target.folder_info = env.Inspect(target.folder);
  const uid_t user = ::geteuid();
  // Another user's file there is left to that user and to the folder's owner, for the superuser
  // too, as the kernel's protected_regular rule has it: the superuser's workbook would take that
  // user's file's owner and permissions, and so be theirs to read. (Only its owner or the
  // folder's may replace it anyway.)
  if (target.file.Exists() && target.folder_info.SharedFolder() && target.file.owner != user &&
      (user == 0 ? target.file.owner != target.folder_info.owner
                 : target.folder_info.owner != user))
    throw TargetRefused(Reason::kOthersInShared, target.path);
  if (target.file.Exists() && env.ReadOnly(target.path))
    throw TargetRefused(Reason::kReadOnly, target.path);
  if (env.ReadOnly(target.folder)) throw TargetRefused(Reason::kFolderReadOnly, target.folder);
  return target;
}

std::string ResolveFolder(const std::string& given) {
  const Resolved resolved = Resolve(FileEnv::Default(), given);
  if (resolved.info.kind != FileInfo::Kind::kFolder)
    throw TargetRefused(TargetRefused::Reason::kNoFolder, given);
  return resolved.path;
}

std::string NameBeside(const ExportTarget& target, std::string_view role) {
  assert(role.size() <= kRoleMax);
  return Prefix(target) + std::string(role);
}

TargetRefused::Holder NotDocregs(const ExportTarget& target, const FileInfo& info) {
  using H = TargetRefused::Holder;
  if (info.kind != FileInfo::Kind::kRegular) return HolderOf(info.kind);
  const uid_t user = ::geteuid();
  // The superuser's copy of a file takes that file's owner.
  const bool mine =
      info.owner == user || (user == 0 && target.file.Exists() && info.owner == target.file.owner);
  if (!mine) return H::kOthersFile;
  if (info.links != 1) return H::kSecondName;
  return H::kNone;
}

void CheckNamesBeside(const ExportTarget& target) {
  FileEnv& env = FileEnv::Default();
  for (const char* role : {"docreg-previous", "docreg-new"}) {
    const std::string name = NameBeside(target, role);
    const FileInfo info = env.Inspect(name);
    if (!info.Exists()) continue;
    if (const TargetRefused::Holder holder = NotDocregs(target, info);
        holder != TargetRefused::Holder::kNone)
      throw TargetRefused(TargetRefused::Reason::kInTheWay, name, holder);
  }
}

void CheckFolderTakesFiles(const ExportTarget& target) {
  FileEnv& env = FileEnv::Default();
  const std::string probe = NewTemporaryBeside(target, "save");
  OpenFile file = env.CreateNew(probe, 0600);
  file = OpenFile();
  env.Remove(probe);
}

namespace {

// ".NAME.KIND-HEX.tmp", with a workbook's extension after it for the rows.
bool IsOwnTemporary(const ExportTarget& target, std::string_view name) {
  const std::string prefix = "." + Stem(target.name) + ".";
  if (!name.starts_with(prefix)) return false;
  std::string_view rest = name.substr(prefix.size());
  bool kind = false;
  for (const std::string_view k : {"save-", "copy-", "rows-"})
    if (rest.starts_with(k)) {
      rest.remove_prefix(k.size());
      kind = true;
      break;
    }
  const std::size_t dot = rest.find('.');
  if (!kind || dot == 0 || dot == std::string_view::npos) return false;
  for (const char c : rest.substr(0, dot))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  const std::string_view end = rest.substr(dot);
  return end == ".tmp" || end == ".tmp.xls" || end == ".tmp.xlsx";
}

}  // namespace

bool IsTemporaryBeside(const ExportTarget& target, std::string_view name) {
  if (IsOwnTemporary(target, name)) return true;
  // The save's temporary file of one of them (the rows of a recovery, saved by the engine):
  // ".X.save-HEX.tmp" for X one of them. (Where X is too long for that, its hash stands in.)
  const std::size_t save = name.rfind(".save-");
  if (!name.starts_with('.') || save == std::string_view::npos || save < 1) return false;
  ExportTarget inner;
  inner.name = std::string(name.substr(1, save - 1));
  return IsOwnTemporary(target, inner.name) && IsOwnTemporary(inner, name);
}

std::string NewTemporaryBeside(const ExportTarget& target, std::string_view kind,
                               std::string_view extension) {
  // From the system's random source each time: a user who watches the names must not foretell
  // the next one.
  std::random_device random;
  const std::uint64_t number = (std::uint64_t{random()} << 32) ^ random();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string role = std::string(kind) + "-";
  for (int shift = 60; shift >= 0; shift -= 4) role += kHex[(number >> shift) & 0xF];
  return NameBeside(target, role + ".tmp" + std::string(extension));
}

void RemoveAbandonedTemporaries(const ExportTarget& target) {
  FileEnv& env = FileEnv::Default();
  std::vector<std::string> names;
  try {
    names = env.List(target.folder);
  } catch (const FileError&) {
    return;
  }
  for (const std::string& name : names) {
    if (!IsTemporaryBeside(target, name)) continue;
    const std::string path = (target.folder == "/" ? "" : target.folder) + "/" + name;
    try {
      FileInfo info;
      const std::optional<OpenFile> held = env.OpenLocked(path, info);
      if (held && *held && NotDocregs(target, info) == TargetRefused::Holder::kNone)
        env.Remove(path);
    } catch (const FileError&) {
      // A live run's (locked), or one that cannot be removed now.
    }
  }
}

}  // namespace platform

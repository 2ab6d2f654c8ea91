/*
 * Collects the files a workbook must not replace and checks a target against them. Each entry
 * records both the file's identity and its resolved name when it is added, and Refuses compares a
 * target by either, so entries must be added before the check.
 */
#include "host/program/protected_files.h"
#include "host/registry/i18n.h"

#include <link.h>
#include <sys/stat.h>

#include <filesystem>

namespace host {
namespace {

std::string Resolved(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ec);
  return ec ? std::filesystem::absolute(path, ec).lexically_normal().string() : resolved.string();
}

}  // namespace

void ProtectedFiles::Add(const std::string& path, const std::string& what) {
  Entry entry;
  entry.what = what;
  struct stat st;
  // stat follows links, so the identity is that of the file a link leads to. An entry without one
  // can match by name only.
  if (::stat(path.c_str(), &st) == 0) {
    entry.exists = true;
    entry.device = st.st_dev;
    entry.inode = st.st_ino;
  }
  entry.resolved = Resolved(path);
  entries_.push_back(std::move(entry));
}

// A link /a/r.db to /b/s.db gives seven entries: the registry, then three side files for each of
// the two names.
void ProtectedFiles::AddRegistry(const std::string& path) {
  Add(path, Tr("the registry"));
  // SQLite names them after the registry as opened, and after the file its links lead to.
  for (const std::string& base : {path, Resolved(path)})
    for (const char* suffix : {"-journal", "-wal", "-shm"})
      Add(base + suffix, Fill(Tr("the registry's {} file"), {suffix + 1}));
}

void ProtectedFiles::AddLoaded() {
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) Add(program.string(), Tr("docreg itself"));
  // The loader takes a plain function pointer, so the lambda captures nothing and gets this object
  // through the last argument.
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* self) {
        // The main program is reported with an empty name; it was added above.
        if (info->dlpi_name && *info->dlpi_name == '/')
          static_cast<ProtectedFiles*>(self)->Add(
              info->dlpi_name,
              Fill(Tr("a library that docreg runs ({})"), {FromLocale(info->dlpi_name)}));
        // Any other value would end the walk over the libraries.
        return 0;
      },
      this);
}

// The first matching entry, in the order of adding, supplies the reason.
std::optional<std::string> ProtectedFiles::Refuses(const std::string& target) const {
  struct stat st;
  const bool exists = ::stat(target.c_str(), &st) == 0;
  const std::string resolved = Resolved(target);
  for (const Entry& e : entries_) {
    if ((exists && e.exists && st.st_dev == e.device && st.st_ino == e.inode) ||
        resolved == e.resolved)
      return Fill(Tr("it is {}; a workbook must not be written over it"), {e.what});
  }
  return std::nullopt;
}

}  // namespace host

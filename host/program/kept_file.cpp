#include "host/program/kept_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "host/registry/errors.h"
#include "host/registry/i18n.h"
#include "platform/locale_text.h"

namespace host {
namespace {

// The table of kept files that a signal handler reads: a slot is free (0), being filled (1),
// or complete (2), and is never written while complete.
struct Slot {
  std::atomic<int> state{0};
  bool was_new = false;
  char target[PATH_MAX];
  char kept[PATH_MAX];
};
Slot g_slots[4];

int TakeSlot(const std::string& target, const std::string& kept, bool was_new) {
  if (target.size() >= PATH_MAX || kept.size() >= PATH_MAX) return -1;
  for (int i = 0; i < static_cast<int>(std::size(g_slots)); ++i) {
    int expected = 0;
    if (!g_slots[i].state.compare_exchange_strong(expected, 1)) continue;
    std::memcpy(g_slots[i].target, target.c_str(), target.size() + 1);
    std::memcpy(g_slots[i].kept, kept.c_str(), kept.size() + 1);
    g_slots[i].was_new = was_new;
    g_slots[i].state.store(2);
    return i;
  }
  return -1;
}

void FreeSlot(int slot) {
  if (slot >= 0) g_slots[slot].state.store(0);
}

// The two names beside `target`; a long name is cut short so that they fit on the disk.
std::string BesideTarget(const std::string& target, const char* suffix) {
  const std::size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  return folder + "." + base.substr(0, 200) + suffix;
}

// Opens `path` and locks it. -1 with errno ENOENT when it does not exist, EWOULDBLOCK when a
// live run holds it.
int OpenLocked(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

std::string Reason(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT: return Tr("the disk is full");
    case EACCES:
    case EPERM: return Tr("permission denied");
    case EROFS: return Tr("the disk is read-only");
    default: return platform::SystemErrorText(error);
  }
}

// A copy of `from` as the new file `to`, with its permissions and (where allowed) its owner,
// locked from the start; its descriptor.
int CopyLocked(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return -1;
  struct stat st;
  ::fstat(in, &st);
  const int out = ::open(to.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0 || ::flock(out, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(in);
    if (out >= 0) ::close(out);
    errno = error;
    return -1;
  }
  [[maybe_unused]] const int owned = ::fchown(out, st.st_uid, st.st_gid);
  bool ok = ::fchmod(out, st.st_mode & 07777) == 0;
  // The kernel copies (sharing blocks where the disk can); a plain read and write where it
  // cannot between these two files.
  bool plain = false;
  while (ok && !plain) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)
        plain = true;
      else
        ok = false;
    }
  }
  if (plain) {
    ok =
        ::lseek(in, 0, SEEK_SET) == 0 && ::ftruncate(out, 0) == 0 && ::lseek(out, 0, SEEK_SET) == 0;
    char buffer[1 << 16];
    ssize_t n;
    while (ok && (n = ::read(in, buffer, sizeof buffer)) != 0) {
      if (n < 0) {
        ok = errno == EINTR;
        continue;
      }
      for (ssize_t at = 0; ok && at < n;) {
        const ssize_t written = ::write(out, buffer + at, static_cast<std::size_t>(n - at));
        if (written < 0 && errno != EINTR) ok = false;
        if (written > 0) at += written;
      }
    }
  }
  if (ok && ::fsync(out) != 0) ok = false;
  const int error = errno;
  ::close(in);
  if (ok) return out;
  ::close(out);
  ::unlink(to.c_str());
  errno = error;
  return -1;
}

}  // namespace

KeptFile::KeptFile(std::string target) : target_(std::move(target)) {
  const std::string previous = BesideTarget(target_, ".docreg-previous");
  const std::string marker = BesideTarget(target_, ".docreg-new");
  const auto busy = [this] {
    return HostError(Fill(Tr("another docreg is exporting to {}; try again when it has ended"),
                          {FromLocale(target_)}));
  };
  // What a killed run left: its previous file goes back, or its new file goes.
  for (const bool was_new : {false, true}) {
    const std::string& left = was_new ? marker : previous;
    const int fd = OpenLocked(left);
    if (fd < 0) {
      if (errno == EWOULDBLOCK) throw busy();
      continue;
    }
    const bool put_back =
        was_new ? (::unlink(target_.c_str()) == 0 || errno == ENOENT) && ::unlink(left.c_str()) == 0
                : ::rename(left.c_str(), target_.c_str()) == 0 &&
                      (::unlink(left.c_str()) == 0 || errno == ENOENT);
    const int error = errno;
    ::close(fd);
    if (!put_back)
      throw HostError(Fill(Tr("an earlier export of {} was ended before it was complete, and what "
                              "it left cannot be undone: {}"),
                           {FromLocale(target_), Reason(error)}));
    repaired_ = Fill(was_new ? Tr("an earlier export of {} was ended before it was complete; the "
                                  "workbook it left was removed")
                             : Tr("an earlier export of {} was ended before it was complete; {} "
                                  "holds again what it held before that export"),
                     {FromLocale(target_), FromLocale(target_)});
  }

  struct stat st;
  if (::lstat(target_.c_str(), &st) != 0) {
    if (errno != ENOENT)
      throw HostError(Fill(Tr("cannot read {}: {}"), {FromLocale(target_), Reason(errno)}));
    was_new_ = true;
    kept_ = marker;
    // Taken before the file is made, so that no moment leaves it unknown to a signal handler.
    slot_ = TakeSlot(target_, kept_, was_new_);
    fd_ = ::open(marker.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd_);
      fd_ = -1;
      errno = EEXIST;
    }
  } else {
    kept_ = previous;
    before_ = st;
    slot_ = TakeSlot(target_, kept_, was_new_);
    if (S_ISLNK(st.st_mode)) {
      // A second name of the link itself: the save replaces the link, never what it names.
      if (::link(target_.c_str(), previous.c_str()) == 0) {
        fd_ = OpenLocked(previous);
        if (fd_ < 0) ::unlink(previous.c_str());
      }
    } else {
      // A copy, not a second name: a program that writes the target in place would change
      // a second name with it.
      fd_ = CopyLocked(target_, previous);
    }
  }
  if (fd_ < 0) {
    const int error = errno;
    FreeSlot(slot_);
    if (error == EEXIST || error == EWOULDBLOCK) throw busy();
    throw HostError(Fill(Tr("cannot keep what {} holds until the export is complete: {}"),
                         {FromLocale(target_), Reason(error)}));
  }
}

KeptFile::~KeptFile() {
  if (!done_) Restore();
}

void KeptFile::Discard() noexcept {
  if (done_) return;
  done_ = true;
  FreeSlot(slot_);
  ::unlink(kept_.c_str());
  ::close(fd_);
}

bool KeptFile::Changed() const {
  struct stat now;
  if (::lstat(target_.c_str(), &now) != 0) return !was_new_;
  if (was_new_) return true;
  return now.st_dev != before_.st_dev || now.st_ino != before_.st_ino ||
         now.st_size != before_.st_size || now.st_mtim.tv_sec != before_.st_mtim.tv_sec ||
         now.st_mtim.tv_nsec != before_.st_mtim.tv_nsec;
}

std::string KeptFile::Restore() noexcept {
  if (done_) return {};
  const bool changed = Changed();
  done_ = true;
  FreeSlot(slot_);
  std::string error;
  if (!changed) {
    // Left as it was (nothing was saved): the target keeps its own inode and links.
  } else if (was_new_) {
    if (::unlink(target_.c_str()) != 0 && errno != ENOENT)
      error = Fill(Tr("cannot remove the incomplete {}: {}"), {FromLocale(target_), Reason(errno)});
  } else if (::rename(kept_.c_str(), target_.c_str()) != 0) {
    error = Fill(Tr("cannot put back what {} held: {}; it is in {}"),
                 {FromLocale(target_), Reason(errno), FromLocale(kept_)});
  }
  // A rename between two names of one file (a kept link) leaves both.
  if (error.empty()) ::unlink(kept_.c_str());
  ::close(fd_);
  return error;
}

void RestoreKeptFiles() noexcept {
  for (Slot& slot : g_slots) {
    if (slot.state.load() != 2) continue;
    if (slot.was_new) {
      ::unlink(slot.target);
      ::unlink(slot.kept);
    } else {
      ::rename(slot.kept, slot.target);
      ::unlink(slot.kept);  // left by a rename between two names of one file
    }
  }
}

}  // namespace host

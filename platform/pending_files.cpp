#include "platform/pending_files.h"

#include <limits.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "platform/file_env.h"

namespace platform {
namespace {

// A slot is free, being filled, or complete; UndoAtOnce reads complete slots only, which nobody
// writes meanwhile but for the atomic change of a restore to a discard.
enum State : int { kFree, kFilling, kComplete };
static_assert(std::atomic<int>::is_always_lock_free, "slots are read from signal handlers");

struct FileSlot {
  std::atomic<int> state{kFree};
  char path[PATH_MAX];
};

struct RestoreSlot {
  std::atomic<int> state{kFree};
  std::atomic<bool> discarding{false};
  std::atomic<bool> not_put_back{false};
  // Taken by the end at once that undoes it, which then leaves its outcome here.
  std::atomic<bool> undone{false};
  std::atomic<int> outcome{static_cast<int>(UndoneAtOnce::kAsBefore)};
  bool was_new = false;
  char target[PATH_MAX];
  char kept[PATH_MAX];
};

FileSlot g_files[16];
RestoreSlot g_restores[4];
// Set first thing by UndoAtOnce. A file made after its table was read is removed by its maker:
// the maker registers, makes, then looks here; UndoAtOnce sets this, then reads the table. Of
// the two, at least one sees the other (sequentially consistent atomics), so every file made is
// removed by one of them.
std::atomic<bool> g_ending{false};
// What came of the targets of the exports that have ended, for an end at once after them.
std::atomic<int> g_ended{static_cast<int>(UndoneAtOnce::kAsBefore)};

template <typename Slot, std::size_t n>
int Take(Slot (&slots)[n]) {
  for (int i = 0; i < static_cast<int>(n); ++i) {
    int expected = kFree;
    if (slots[i].state.compare_exchange_strong(expected, kFilling)) return i;
  }
  return -1;
}

bool Fits(const std::string& path) { return path.size() < PATH_MAX; }

}  // namespace

PendingFile::PendingFile(const std::string& path) noexcept {
  if (!Fits(path)) return;
  slot_ = Take(g_files);
  if (slot_ < 0) return;
  FileSlot& slot = g_files[slot_];
  std::memcpy(slot.path, path.c_str(), path.size() + 1);
  slot.state.store(kComplete);
}

PendingFile::~PendingFile() {
  if (slot_ >= 0) g_files[slot_].state.store(kFree);
}

PendingRestore::PendingRestore(const std::string& target, const std::string& kept,
                               bool was_new) noexcept {
  if (!Fits(target) || !Fits(kept)) return;
  slot_ = Take(g_restores);
  if (slot_ < 0) return;
  RestoreSlot& slot = g_restores[slot_];
  std::memcpy(slot.target, target.c_str(), target.size() + 1);
  std::memcpy(slot.kept, kept.c_str(), kept.size() + 1);
  slot.was_new = was_new;
  slot.discarding.store(false);
  slot.not_put_back.store(false);
  slot.undone.store(false);
  slot.outcome.store(static_cast<int>(UndoneAtOnce::kAsBefore));
  slot.state.store(kComplete);
}

PendingRestore::~PendingRestore() {
  if (slot_ < 0) return;
  RestoreSlot& slot = g_restores[slot_];
  // Told before the slot goes: an end at once in between undoes the slot, which adds nothing.
  const UndoneAtOnce ended = slot.not_put_back.load() ? UndoneAtOnce::kNotPutBack
                             : slot.discarding.load() ? UndoneAtOnce::kNewWorkbook
                                                      : UndoneAtOnce::kAsBefore;
  g_ended.store(static_cast<int>(ended));
  slot.state.store(kFree);
}

void PendingRestore::Discarding() noexcept {
  if (slot_ >= 0) g_restores[slot_].discarding.store(true);
}

void PendingRestore::NotPutBack() noexcept {
  if (slot_ >= 0) g_restores[slot_].not_put_back.store(true);
}

OpenFile CreatePendingFile(const std::string& path, mode_t permissions,
                           std::optional<PendingFile>& pending) {
  FileEnv& env = FileEnv::Default();
  pending.emplace(path);
  OpenFile file;
  try {
    file = env.CreateNew(path, permissions);
  } catch (const FileError&) {
    pending.reset();
    throw;
  }
  if (g_ending.load()) {
    file = OpenFile();
    env.RemoveAtOnce(path.c_str());
    pending.reset();
    throw FileError(FileError::Op::kCreate, path, EINTR);
  }
  return file;
}

UndoneAtOnce UndoAtOnce() noexcept {
  g_ending.store(true);
  FileEnv& env = FileEnv::Default();
  // The temporary files first: a save that renames its file over the target after this finds it
  // gone and fails, and so cannot replace the previous file put back below.
  for (FileSlot& slot : g_files)
    if (slot.state.load() == kComplete) env.RemoveAtOnce(slot.path);
  UndoneAtOnce result = UndoneAtOnce::kAsBefore;
  for (RestoreSlot& slot : g_restores) {
    if (slot.state.load() != kComplete) continue;
    if (!slot.undone.exchange(true)) {
      UndoneAtOnce outcome = UndoneAtOnce::kAsBefore;
      if (slot.discarding.load()) {
        env.RemoveAtOnce(slot.kept);
        outcome = UndoneAtOnce::kNewWorkbook;
      } else if (slot.was_new) {
        // Absent already when nothing was saved yet; what another user put there meanwhile is
        // no workbook of the export's, and stays.
        const int error = env.RemoveOwnAtOnce(slot.target);
        if (error != 0 && error != ENOENT && error != EPERM) outcome = UndoneAtOnce::kNotPutBack;
        if (outcome == UndoneAtOnce::kAsBefore) env.RemoveAtOnce(slot.kept);
      } else {
        // A copy that is gone already was put back by the export itself (only that and the
        // discard, which says so first, take it away).
        const int error = env.PutInPlaceAtOnce(slot.kept, slot.target);
        if (error != 0 && error != ENOENT) outcome = UndoneAtOnce::kNotPutBack;
      }
      slot.outcome.store(static_cast<int>(outcome));
    }
    result = std::max(result, static_cast<UndoneAtOnce>(slot.outcome.load()));
  }
  // After the table: a slot that went meanwhile told its end first.
  return std::max(result, static_cast<UndoneAtOnce>(g_ended.load()));
}

}  // namespace platform

// A clean-up that runs when a scope is left, however it is left: for the undoing that has no
// owning object of its own (a flag put back, a transaction ended, handlers given back).
#pragma once

#include <utility>

namespace platform {

// Calls `undo` once, from the destructor. The destructor is noexcept: an undo that throws ends
// the process, so an undo must not throw.
template <typename Undo>
class ScopeExit {
 public:
  explicit ScopeExit(Undo undo) : undo_(std::move(undo)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() { undo_(); }

 private:
  Undo undo_;
};

}  // namespace platform

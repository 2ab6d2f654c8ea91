/*
 * Counts close requests, so several posted before the application looks are taken one by one,
 * while stop requests collapse into one flag; relaxed order suffices because neither publishes
 * other data.
 */
#include "platform/messages.h"

#include <atomic>

namespace platform {
namespace {

std::atomic<int> g_pending_closes{0};
static_assert(std::atomic<int>::is_always_lock_free, "posting must be safe from a signal handler");
std::atomic<bool> g_stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "posting must be safe from a signal handler");

}  // namespace

void PostUserClose() noexcept { g_pending_closes.fetch_add(1, std::memory_order_relaxed); }

bool TakeUserClose() noexcept {
  int pending = g_pending_closes.load(std::memory_order_relaxed);
  while (pending > 0) {
    // A failed exchange reloads pending, so the loop retries with the current count; a separate
    // check and decrement could let two callers take 1 down to -1.
    if (g_pending_closes.compare_exchange_weak(pending, pending - 1, std::memory_order_relaxed))
      return true;
  }
  return false;
}

bool UserClosePending() noexcept { return g_pending_closes.load(std::memory_order_relaxed) > 0; }

void PostStopRequest() noexcept { g_stop_requested.store(true, std::memory_order_relaxed); }

bool StopRequested() noexcept { return g_stop_requested.load(std::memory_order_relaxed); }

}  // namespace platform

/*
 * Failed tries are counted in one map under one mutex, where the prefixes "u:" and "a:" keep a
 * name and an address of the same text apart. A caller asks Wait before checking a password, then
 * reports Failed or Succeeded. Failed counts against both keys, and Wait answers with the longer
 * of their two delays.
 */
#include "host/serve/throttle.h"

#include <algorithm>

namespace host::serve {

SignInThrottle::SignInThrottle(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

std::chrono::seconds SignInThrottle::WaitOf(const std::string& key, Clock::time_point now) {
  const auto found = entries_.find(key);
  if (found == entries_.end() || found->second.next <= now) return std::chrono::seconds(0);
  // Rounded up: a client told 0 would try again at once.
  return std::chrono::ceil<std::chrono::seconds>(found->second.next - now);
}

std::chrono::seconds SignInThrottle::Wait(const std::string& user, const std::string& address) {
  const std::lock_guard lock(mutex_);
  const Clock::time_point now = now_();
  return std::max(WaitOf("u:" + user, now), WaitOf("a:" + address, now));
}

void SignInThrottle::Count(const std::string& key, int free, Clock::time_point now) {
  Entry& e = entries_[key];
  // No running wait is lost here: `next` is at most kLongest after `last`.
  if (e.failures > 0 && now - e.last >= kLongest) e = Entry{};
  ++e.failures;
  e.last = now;
  if (e.failures > free) {
    // With 5 free tries the 6th failure waits 1 second, the 7th 2, the 15th 512; the 16th would
    // give 1024 and is cut to 900. The limit of 10 keeps the shift in range however many failures
    // follow.
    const int doublings = std::min(e.failures - free - 1, 10);
    e.next = now + std::min<Clock::duration>(std::chrono::seconds(1LL << doublings), kLongest);
  }
}

void SignInThrottle::Prune(Clock::time_point now) {
  if (entries_.size() < kMaxEntries) return;
  std::erase_if(entries_, [&](const auto& e) {
    return now - e.second.last >= kLongest && e.second.next <= now;
  });
  // Still full: the entries of the fewest failures go first, as they hold back the least.
  while (entries_.size() >= kMaxEntries) {
    auto least = std::min_element(
        entries_.begin(), entries_.end(),
        [](const auto& a, const auto& b) { return a.second.failures < b.second.failures; });
    entries_.erase(least);
  }
}

void SignInThrottle::Failed(const std::string& user, const std::string& address) {
  const std::lock_guard lock(mutex_);
  const Clock::time_point now = now_();
  // Before counting, or a new entry with its single failure could be the first one dropped.
  Prune(now);
  Count("u:" + user, kFreePerUser, now);
  Count("a:" + address, kFreePerAddress, now);
}

void SignInThrottle::Succeeded(const std::string& user, const std::string& address) {
  const std::lock_guard lock(mutex_);
  (void)address;
  entries_.erase("u:" + user);
}

}  // namespace host::serve

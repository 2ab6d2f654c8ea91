// Wrong passwords slowed down: per clerk's name and per address, a few wrong tries are free, and
// after them each one makes the next wait twice as long, up to a quarter of an hour. A right
// password clears the name's count (not the address's: one clerk's own password must not buy
// more guesses at the others'); a quarter of an hour without a wrong try forgets a count. The table
// is bounded, whatever names and addresses come.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace host::serve {

class SignInThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  // `now` gives the time (replaced in tests).
  explicit SignInThrottle(std::function<Clock::time_point()> now = Clock::now);

  // How long `user` from `address` must wait before a try is checked; zero: now.
  std::chrono::seconds Wait(const std::string& user, const std::string& address);
  void Failed(const std::string& user, const std::string& address);
  void Succeeded(const std::string& user, const std::string& address);

  static constexpr int kFreePerUser = 5;
  static constexpr int kFreePerAddress = 20;  // an office behind one router shares an address
  static constexpr std::chrono::minutes kLongest{15};
  static constexpr std::size_t kMaxEntries = 10000;

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point last{};
    Clock::time_point next{};  // no try is checked before
  };
  void Count(const std::string& key, int free, Clock::time_point now);
  std::chrono::seconds WaitOf(const std::string& key, Clock::time_point now);
  void Prune(Clock::time_point now);

  std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

}  // namespace host::serve

// The page's sessions: a random token in an HttpOnly cookie names one; each has its own token
// against cross-site requests (sent back in the X-CSRF-Token header). A session ends at sign-out,
// after a while without requests, or some hours after its sign-in, whichever comes first. For a
// PostgreSQL sign-in the session holds the clerk's password, in memory only, until it ends.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace host::serve {

struct Session {
  std::string user;
  std::string csrf;
  std::string db_password;  // --db-login: the clerk's PostgreSQL password; else empty
};

class SessionStore {
 public:
  using Clock = std::chrono::steady_clock;
  SessionStore(std::chrono::minutes lifetime, std::chrono::minutes idle,
               std::function<Clock::time_point()> now = Clock::now);
  ~SessionStore();
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // A new session of `user`; its token. A clerk's oldest sessions end beyond kPerUser, and the
  // store's oldest beyond kMax.
  std::string Create(const std::string& user, const std::string& db_password);
  // The session of `token`, if it lives; the request counts as its last one.
  std::optional<Session> Find(const std::string& token);
  void Remove(const std::string& token);

  static constexpr std::size_t kPerUser = 20;
  static constexpr std::size_t kMax = 10000;

 private:
  struct Entry {
    Session session;
    Clock::time_point created, last;
  };
  bool Expired(const Entry& e, Clock::time_point now) const;
  void Erase(std::map<std::string, Entry>::iterator at);

  std::chrono::minutes lifetime_, idle_;
  std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

}  // namespace host::serve

/*
 * Sessions live in one map keyed by token, and one mutex covers each public call. Create clears
 * expired entries, makes room and adds the new one; Find ends a session whose time is over and
 * otherwise renews its last use. Entries leave through Erase, which wipes the password first, and
 * the destructor wipes those that remain.
 */
#include "host/serve/sessions.h"

#include <algorithm>
#include <vector>

#include "host/serve/secrets.h"

namespace host::serve {

SessionStore::SessionStore(std::chrono::minutes lifetime, std::chrono::minutes idle,
                           std::function<Clock::time_point()> now)
    : lifetime_(lifetime), idle_(idle), now_(std::move(now)) {}

SessionStore::~SessionStore() {
  for (auto& [token, entry] : entries_) Wipe(entry.session.db_password);
}

// Reaching either limit is enough: with an idle time of 30 minutes, a session last used exactly 30
// minutes ago has expired.
bool SessionStore::Expired(const Entry& e, Clock::time_point now) const {
  return now - e.created >= lifetime_ || now - e.last >= idle_;
}

void SessionStore::Erase(std::map<std::string, Entry>::iterator at) {
  Wipe(at->second.session.db_password);
  entries_.erase(at);
}

std::string SessionStore::Create(const std::string& user, const std::string& db_password) {
  const std::lock_guard lock(mutex_);
  const Clock::time_point now = now_();
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Taken first, as Erase makes `it` invalid.
    const auto next = std::next(it);
    if (Expired(it->second, now)) Erase(it);
    it = next;
  }
  // Oldest means longest unused, by `last`, not earliest created.
  const auto erase_oldest = [&](auto&& counts) {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (counts(it->second) && (oldest == entries_.end() || it->second.last < oldest->second.last))
        oldest = it;
    if (oldest != entries_.end()) Erase(oldest);
  };
  const auto own = [&](const Entry& e) { return e.session.user == user; };
  // Room for the newcomer: at 20 sessions one goes, and the new one makes 20 again.
  while (static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(),
                                                [&](const auto& e) { return own(e.second); })) >=
         kPerUser)
    erase_oldest(own);
  while (entries_.size() >= kMax) erase_oldest([](const Entry&) { return true; });
  std::string token = RandomToken();
  entries_[token] = Entry{Session{user, RandomToken(), db_password}, now, now};
  return token;
}

std::optional<Session> SessionStore::Find(const std::string& token) {
  const std::lock_guard lock(mutex_);
  const auto found = entries_.find(token);
  if (found == entries_.end()) return std::nullopt;
  const Clock::time_point now = now_();
  if (Expired(found->second, now)) {
    Erase(found);
    return std::nullopt;
  }
  // Only the idle time starts again; `created` stays, so use cannot stretch the lifetime.
  found->second.last = now;
  return found->second.session;
}

void SessionStore::Remove(const std::string& token) {
  const std::lock_guard lock(mutex_);
  const auto found = entries_.find(token);
  if (found != entries_.end()) Erase(found);
}

}  // namespace host::serve

// Reading ahead over PostgreSQL: the answers of one repeated query for the documents that come
// next, run on up to two more sessions of the same server, each on a thread of its own, in the
// snapshot of the export's transaction, while the export works on the current document. The
// server runs the queries side by side, and the export's thread no longer waits for them nor
// reads their results off the wire.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/postgres/pg_connection.h"
#include "host/postgres/pg_dataset.h"

namespace host {

class PgReadAhead {
 public:
  // Sessions beside the export's at most.
  static constexpr int kMaxSessions = 2;

  // What to read ahead: the sessions connect `where` and import `snapshot`, and are used only
  // when their settings digest is `settings`, as the export's session is; each prepares
  // `statement` (UTF-8), whose one parameter $1 is an int8, and runs it for the literals added.
  struct Plan {
    PgConnection::Beside where;
    std::string snapshot;
    std::string settings;
    std::string statement;
    int sessions = 1;
  };

  // How many sessions to read ahead on, none up to kMaxSessions: no more than the `spare`
  // connections, one fewer for each of the `others` exports that read from the server at the
  // same time (they share its work, and the sessions cost more of it than they save there), and
  // no more threads than the CPUs this process may use leave beside the export's own.
  static int SessionsFor(int spare, int others = 0);

  // Starts the sessions' threads, which connect and import the snapshot while the export goes
  // on, and returns at once; nullptr when no thread could start. Call only while the snapshot's
  // transaction is open.
  static std::unique_ptr<PgReadAhead> Start(Plan plan);

  PgReadAhead(const PgReadAhead&) = delete;
  PgReadAhead& operator=(const PgReadAhead&) = delete;
  // Stops the sessions: each ends its transaction with ROLLBACK and closes. A command of theirs
  // still running after a short while is cancelled.
  ~PgReadAhead();

  // Literals to run, in the order the export will ask for them.
  void Add(const std::vector<std::int64_t>& literals);

  // kStarting until the first session can read, kRunning while one can, kStopped once none
  // will: every session was refused, failed or stopped.
  enum class State { kStarting, kRunning, kStopped };
  // What the reading ahead stands at, as Take saw it: its state, the literals added and neither
  // taken nor passed over, and the last one added (nullopt when none waits).
  struct Progress {
    State state = State::kStarting;
    std::size_t waiting = 0;
    std::optional<std::int64_t> last;
  };

  // The answer for `literal`, the first of that value added, its texts converted; those added
  // before it are passed over. Waits while a session runs it. nullptr when it was not added, no
  // session has come so far (the caller runs it itself, and the sessions pass over it), or its
  // query failed: the caller runs it itself, where a failure is told. After many texts in a row
  // that were not added, reading ahead stops. `progress` tells where it stands now.
  std::shared_ptr<const PgRows> Take(std::int64_t literal, Progress& progress);

  State state() const;
  // Answers read and not yet taken, and answers taken so far.
  std::size_t Ready() const;
  std::size_t Answered() const;

 private:
  enum class Phase { kWaiting, kRunning, kReady, kFailed };
  // An answer, and the session that read it, which alone frees or fills it again: a result
  // freed on another thread than the one that made it costs that thread's allocator a lock.
  struct Slot {
    std::shared_ptr<PgRows> rows;
    int session = 0;
  };
  struct Entry {
    std::int64_t literal;
    Phase phase = Phase::kWaiting;
    Slot answer;
  };
  // A query that a session sent: its entry's number and literal.
  struct Claimed {
    std::uint64_t number;
    std::int64_t literal;
  };

  explicit PgReadAhead(Plan plan);
  void Session(int index) noexcept;
  // A session's work inside Session; returns normally or by an exception, both of which end it.
  // `claimed` holds the entries of its round trips in flight, of which the first `answered` were
  // answered; `running` is set once it can read.
  void Read(int index, std::vector<Claimed>& claimed, std::size_t& answered, bool& running);
  // Waits for `socket` as ConnectBeside asks, or until the reading ahead stops: false then.
  bool Wait(int socket, bool writing) const;
  // The next entries for session `index` to run, up to a chunk, and answers of its own to fill
  // again into `free`; waits for entries if `wait`, else finds none. Empty once it must stop.
  std::vector<Claimed> Claim(int index, std::vector<std::shared_ptr<PgRows>>& free, bool wait);
  // The claimed entries in [begin, end) failed, or were passed over after a failure.
  void Fail(std::vector<Claimed>::const_iterator begin, std::vector<Claimed>::const_iterator end);
  // The answers to claimed queries, by number.
  void Publish(std::vector<std::pair<std::uint64_t, Slot>>& answers);
  Entry* At(std::uint64_t number);
  // Answers the export no longer holds go back to the sessions that read them (with `passed`
  // entries); call with the lock held, on the export's thread.
  void Reclaim(std::deque<Entry>& passed);

  const Plan plan_;
  int wake_ = -1;  // an eventfd, readable once stop_ is set: it ends the waits for a connection
  mutable std::mutex mutex_;
  // Sessions wait on `work_` for entries, the export on `answered_` for its answer (and, at the
  // end, for the queries in flight); each is told only while someone waits on it.
  std::condition_variable work_;
  std::condition_variable answered_;
  int idle_ = 0;                          // sessions waiting for work
  std::optional<std::uint64_t> awaited_;  // the entry the export waits for
  bool stop_ = false;
  int starting_ = 0;  // sessions still connecting
  int running_ = 0;   // sessions that can read
  // Entries by number: entries_[0] is number first_; the sessions claim from next_.
  std::deque<Entry> entries_;
  std::uint64_t first_ = 0;
  std::uint64_t next_ = 0;
  std::size_t answered_count_ = 0;
  int misses_ = 0;
  // Answers given to the export, in that order, and those it let go, by session.
  std::deque<Slot> lent_;
  std::vector<std::vector<std::shared_ptr<PgRows>>> free_;
  // Each session's cancel handle while a command of it is in flight.
  std::vector<PGcancel*> in_flight_;
  std::vector<std::thread> threads_;
};

}  // namespace host

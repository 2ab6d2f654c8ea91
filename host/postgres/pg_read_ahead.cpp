#include "host/postgres/pg_read_ahead.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include "platform/cpus.h"
#include "platform/exceptions.h"
#include "platform/scope_exit.h"

namespace host {
namespace {

// Queries a session sends in one round trip: enough that the server rarely waits for the next
// ones, few enough that the export seldom waits for a whole round trip's answers.
constexpr std::size_t kChunk = 32;
// Texts in a row that were not read ahead, after which reading ahead is given up: the export's
// queries do not follow the documents.
constexpr int kMisses = 16;
// How long the end waits for the commands in flight before it cancels them: a cancel costs the
// server a process of its own, while a round trip's queries end in well under this.
constexpr auto kSettle = std::chrono::milliseconds(200);
// Answers lent to the export that are kept track of, to go back to their sessions once let go
// (the query service holds its latest few), and answers kept by each session to fill again.
constexpr std::size_t kLent = 16;
constexpr std::size_t kFree = 512;
constexpr const char* kStatement = "docreg_ahead";
constexpr Oid kInt8 = 20;

// The result of the next command sent in the pipeline: the last the server gave for it.
PgResult NextResult(PGconn* connection) {
  PgResult result;
  while (PGresult* r = PQgetResult(connection)) result = PgResult(r);
  return result;
}

}  // namespace

int PgReadAhead::SessionsFor(int spare, int others) {
  const int cpus = static_cast<int>(platform::UsableCpus());
  return std::clamp(std::min({spare, kMaxSessions - others, cpus - 1}), 0, kMaxSessions);
}

PgReadAhead::PgReadAhead(Plan plan) : plan_(std::move(plan)) {}

std::unique_ptr<PgReadAhead> PgReadAhead::Start(Plan plan) {
  if (plan.sessions <= 0) return nullptr;
  const int sessions = std::min(plan.sessions, kMaxSessions);
  std::unique_ptr<PgReadAhead> ahead(new PgReadAhead(std::move(plan)));
  ahead->wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ahead->wake_ < 0) return nullptr;
  ahead->in_flight_.assign(static_cast<std::size_t>(sessions), nullptr);
  ahead->free_.resize(static_cast<std::size_t>(sessions));
  ahead->starting_ = sessions;
  // The threads take no signals: docreg's handlers (Ctrl-C, a closed terminal) must interrupt
  // the export's own thread, and a new thread starts with the mask of the one that made it.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  const platform::ScopeExit restore([&] { pthread_sigmask(SIG_SETMASK, &before, nullptr); });
  for (int i = 0; i < sessions; ++i) {
    try {
      ahead->threads_.emplace_back(&PgReadAhead::Session, ahead.get(), i);
    } catch (const std::system_error&) {
      // No more threads to be had: the ones started read ahead.
      std::lock_guard lock(ahead->mutex_);
      ahead->starting_ -= sessions - i;
      break;
    }
  }
  if (ahead->threads_.empty()) return nullptr;
  return ahead;
}

PgReadAhead::~PgReadAhead() {
  {
    std::unique_lock lock(mutex_);
    stop_ = true;
    if (wake_ >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t written = write(wake_, &one, sizeof one);
    }
    work_.notify_all();
    // The commands in flight end soon; only those that do not are cancelled, again while they
    // go on (a cancel that comes between two commands cancels neither).
    const auto settled = [&] {
      return std::all_of(in_flight_.begin(), in_flight_.end(), [](PGcancel* c) { return !c; });
    };
    while (!answered_.wait_for(lock, kSettle, settled)) {
      for (PGcancel* cancel : in_flight_) {
        char why[256];
        if (cancel) PQcancel(cancel, why, sizeof why);
      }
    }
  }
  for (std::thread& thread : threads_) thread.join();
  if (wake_ >= 0) close(wake_);
}

void PgReadAhead::Session(int index) noexcept {
  // Whatever ends a session, a refusal or a failure included, only ends its reading ahead: the
  // export runs those queries itself, and one that fails fails there, where its error is told.
  std::vector<Claimed> claimed;
  std::size_t answered = 0;
  bool running = false;
  try {
    Read(index, claimed, answered, running);
  } catch (...) {
  }
  std::lock_guard lock(mutex_);
  for (std::size_t i = answered; i < claimed.size(); ++i)
    if (Entry* entry = At(claimed[i].number)) entry->phase = Phase::kFailed;
  --(running ? running_ : starting_);
  // The export may wait for an entry of this session, or for its query in flight to end.
  answered_.notify_all();
}

void PgReadAhead::Read(int index, std::vector<Claimed>& claimed, std::size_t& answered,
                       bool& running) {
  std::optional<PgConnection> opened = PgConnection::ConnectBeside(
      plan_.where, [this](int socket, bool writing) { return Wait(socket, writing); });
  if (!opened) return;
  PgConnection& db = *opened;
  PGconn* const connection = db.get();
  // Rolled back, never committed, as the export's own transaction is; a session lost in the
  // middle of a round trip is rolled back by the server as it goes.
  const platform::ScopeExit end([&db] { db.EndRead(); });
  PGcancel* const cancel = PQgetCancel(connection);
  if (!cancel) return;
  // While a command of this session runs, the end may cancel it: one may wait for a lock that
  // waits for the export's transaction to end (PREPARE behind an ALTER TABLE behind the export).
  const auto in_flight = [&](bool busy) {
    std::lock_guard lock(mutex_);
    in_flight_[static_cast<std::size_t>(index)] = busy ? cancel : nullptr;
    if (!busy && stop_) answered_.notify_all();  // the end waits for the commands in flight
    return !stop_;
  };
  const platform::ScopeExit free_cancel([&] {
    in_flight(false);
    PQfreeCancel(cancel);
  });
  if (!in_flight(true)) return;
  char* snapshot = PQescapeLiteral(connection, plan_.snapshot.data(), plan_.snapshot.size());
  if (!snapshot) return;
  const std::string begin =
      "BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY; SET TRANSACTION SNAPSHOT " +
      std::string(snapshot);
  PQfreemem(snapshot);
  db.Execute(begin);
  // Another session that would read its values otherwise (a setting of the role changed since
  // the export connected) is of no use.
  if (db.SettingsDigest() != plan_.settings) return;
  const PgResult prepared(PQprepare(connection, kStatement, plan_.statement.c_str(), 1, &kInt8));
  if (!prepared || PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) return;
  in_flight(false);
  {
    std::lock_guard lock(mutex_);
    if (stop_) return;
    --starting_;
    ++running_;
    running = true;
  }

  // Up to two round trips in flight, each ended by its sync: the server runs one while this
  // thread reads the answers of the other. `claimed` holds their entries in order.
  if (!PQenterPipelineMode(connection)) return;
  std::vector<std::shared_ptr<PgRows>> free;
  std::vector<std::pair<std::uint64_t, Slot>> ready;
  std::deque<std::size_t> trips;  // how many queries each round trip in flight holds
  bool failed = false;
  std::string text;
  while (true) {
    while (!failed && trips.size() < 2) {
      const std::vector<Claimed> more = Claim(index, free, trips.empty());
      if (more.empty()) break;
      for (const Claimed& c : more) {
        text = std::to_string(c.literal);
        const char* value = text.c_str();
        PQsendQueryPrepared(connection, kStatement, 1, &value, nullptr, nullptr, 0);
      }
      PQpipelineSync(connection);
      claimed.insert(claimed.end(), more.begin(), more.end());
      trips.push_back(more.size());
      in_flight(true);
    }
    if (trips.empty()) break;

    const std::size_t size = trips.front();
    trips.pop_front();
    std::size_t good = 0;  // the answers read: the first of the round trip's
    for (std::size_t i = 0; i < size; ++i) {
      PgResult result = NextResult(connection);
      if (failed) continue;  // passed over by the server after the failure
      if (!result || PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
        failed = true;
        continue;
      }
      std::shared_ptr<PgRows> rows;
      if (free.empty()) {
        rows = std::make_shared<PgRows>();
      } else {
        rows = std::move(free.back());
        free.pop_back();
      }
      rows->result = std::move(result);  // the result it held before goes, here
      rows->ConvertTexts();
      ready.emplace_back(claimed[i].number, Slot{std::move(rows), index});
      ++good;
      // Told together with those that follow and need no wait: one lock for several.
      if (good == size || PQisBusy(connection)) {
        Publish(ready);
        answered = good;
      }
    }
    Publish(ready);  // those before a failure
    answered = good;
    const PgResult sync(PQgetResult(connection));
    if (!sync || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC) return;
    // Those of this round trip not answered fail: the export runs them itself.
    Fail(claimed.begin() + static_cast<std::ptrdiff_t>(answered),
         claimed.begin() + static_cast<std::ptrdiff_t>(size));
    claimed.erase(claimed.begin(), claimed.begin() + static_cast<std::ptrdiff_t>(size));
    answered = 0;
    if (trips.empty()) in_flight(false);
  }
  PQexitPipelineMode(connection);
}

bool PgReadAhead::Wait(int socket, bool writing) const {
  if (socket < 0) return false;
  pollfd waits[2] = {{socket, static_cast<short>(writing ? POLLOUT : POLLIN), 0},
                     {wake_, POLLIN, 0}};
  while (true) {
    const int ready = poll(waits, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    // The socket's error or hang-up is for PQconnectPoll to tell.
    return ready > 0 && waits[1].revents == 0;
  }
}

std::vector<PgReadAhead::Claimed> PgReadAhead::Claim(int index,
                                                     std::vector<std::shared_ptr<PgRows>>& free,
                                                     bool wait) {
  std::unique_lock lock(mutex_);
  while (true) {
    if (stop_) return {};
    next_ = std::max(next_, first_);
    if (next_ < first_ + entries_.size()) break;
    if (!wait) return {};
    ++idle_;
    work_.wait(lock);
    --idle_;
  }
  std::vector<Claimed> claimed;
  for (; claimed.size() < kChunk && next_ < first_ + entries_.size(); ++next_) {
    Entry& entry = entries_[next_ - first_];
    entry.phase = Phase::kRunning;
    claimed.push_back({next_, entry.literal});
  }
  // Enough for both round trips in flight.
  std::vector<std::shared_ptr<PgRows>>& mine = free_[static_cast<std::size_t>(index)];
  while (free.size() < 2 * kChunk && !mine.empty()) {
    free.push_back(std::move(mine.back()));
    mine.pop_back();
  }
  return claimed;
}

void PgReadAhead::Fail(std::vector<Claimed>::const_iterator begin,
                       std::vector<Claimed>::const_iterator end) {
  if (begin == end) return;
  std::unique_lock lock(mutex_);
  bool tell = false;
  for (auto it = begin; it != end; ++it) {
    tell = tell || awaited_ == it->number;
    if (Entry* entry = At(it->number)) entry->phase = Phase::kFailed;
  }
  lock.unlock();
  if (tell) answered_.notify_all();
}

PgReadAhead::Entry* PgReadAhead::At(std::uint64_t number) {
  if (number < first_ || number >= first_ + entries_.size()) return nullptr;
  return &entries_[number - first_];
}

void PgReadAhead::Publish(std::vector<std::pair<std::uint64_t, Slot>>& answers) {
  if (answers.empty()) return;
  std::unique_lock lock(mutex_);
  bool tell = false;
  for (auto& [number, answer] : answers) {
    tell = tell || awaited_ == number;
    if (Entry* entry = At(number)) {
      entry->answer = std::move(answer);
      entry->phase = Phase::kReady;
    }
  }
  lock.unlock();
  if (tell) answered_.notify_all();
  answers.clear();  // the answers passed over go here, on this thread
}

void PgReadAhead::Add(const std::vector<std::int64_t>& literals) {
  if (literals.empty()) return;
  std::unique_lock lock(mutex_);
  for (const std::int64_t literal : literals) entries_.push_back({literal, Phase::kWaiting, {}});
  const bool tell = idle_ > 0;
  lock.unlock();
  if (tell) work_.notify_all();
}

void PgReadAhead::Reclaim(std::deque<Entry>& passed) {
  const auto give_back = [&](Slot& slot) {
    std::vector<std::shared_ptr<PgRows>>& free = free_[static_cast<std::size_t>(slot.session)];
    if (free.size() < kFree) free.push_back(std::move(slot.rows));
  };
  // Only this thread lets go of the answers lent, so a count of one is the final word; the lock
  // orders its last reads of one before its session fills it again.
  while (!lent_.empty() && lent_.front().rows.use_count() == 1) {
    give_back(lent_.front());
    lent_.pop_front();
  }
  if (lent_.size() >= kLent) lent_.pop_front();  // held long: it goes when its holder lets go
  for (Entry& entry : passed)
    if (entry.answer.rows) give_back(entry.answer);
  passed.clear();  // the rest go after the lock is let go
}

std::shared_ptr<const PgRows> PgReadAhead::Take(std::int64_t literal, Progress& progress) {
  // Entries passed over; what is not given back goes once the lock is let go.
  std::deque<Entry> passed;
  std::unique_lock lock(mutex_);
  std::shared_ptr<const PgRows> result;
  const auto found = std::find_if(entries_.begin(), entries_.end(),
                                  [&](const Entry& e) { return e.literal == literal; });
  if (found == entries_.end()) {
    if (!entries_.empty() && ++misses_ >= kMisses) {
      stop_ = true;
      work_.notify_all();
    }
  } else {
    misses_ = 0;
    // Those before it are of no use now.
    const auto skipped = found - entries_.begin();
    if (skipped > 0) {
      passed.assign(std::make_move_iterator(entries_.begin()), std::make_move_iterator(found));
      entries_.erase(entries_.begin(), found);
      first_ += static_cast<std::uint64_t>(skipped);
    }
    if (entries_.front().phase == Phase::kRunning) {
      awaited_ = first_;
      answered_.wait(lock, [&] { return entries_.front().phase != Phase::kRunning; });
      awaited_.reset();
    }
    // One still waiting was not claimed: the export runs it, and the sessions pass over it.
    Entry& entry = entries_.front();
    if (entry.phase == Phase::kReady) {
      result = entry.answer.rows;
      lent_.push_back(std::move(entry.answer));
      ++answered_count_;
    }
    entries_.pop_front();
    ++first_;
  }
  Reclaim(passed);
  progress.state = stop_           ? State::kStopped
                   : running_ > 0  ? State::kRunning
                   : starting_ > 0 ? State::kStarting
                                   : State::kStopped;
  progress.waiting = entries_.size();
  progress.last = entries_.empty() ? std::nullopt : std::optional(entries_.back().literal);
  return result;
}

PgReadAhead::State PgReadAhead::state() const {
  std::lock_guard lock(mutex_);
  if (stop_) return State::kStopped;
  if (running_ > 0) return State::kRunning;
  return starting_ > 0 ? State::kStarting : State::kStopped;
}

std::size_t PgReadAhead::Ready() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(
      entries_.begin(), entries_.end(), [](const Entry& e) { return e.phase == Phase::kReady; }));
}

std::size_t PgReadAhead::Answered() const {
  std::lock_guard lock(mutex_);
  return answered_count_;
}

}  // namespace host

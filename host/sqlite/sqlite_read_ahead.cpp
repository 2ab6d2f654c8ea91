#include "host/sqlite/sqlite_read_ahead.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/cpus.h"
#include "platform/scope_exit.h"

namespace host {
namespace {

// Answers handed over at once: few enough that the export, should it wait for one, is not kept
// long; enough that the lock is taken rarely.
constexpr std::size_t kBatch = 16;
// Answers handed over to the export and not yet received at most (as many again may be received
// and not yet taken): enough to ride out a slow query, few enough that their copies stay small
// (each within the plan's max_bytes). Once it has handed so many over, the thread waits until
// the export receives them.
constexpr std::size_t kAhead = 32;
// Copies of results kept for the thread to fill again once the export let them go: the answers
// held ahead (handed over or in a batch), and a few the export still holds (the query service
// remembers its latest results).
constexpr std::size_t kCopies = kAhead + kBatch + 8;
// Answers of no use in a row after which reading ahead is given up: the export's queries do not
// follow the documents (or it walks them again from the start).
constexpr int kMisses = 64;

bool InWalMode(sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA main.journal_mode", -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return true;  // not known: taken as the mode that cannot share a snapshot
  }
  const SqliteStatement mode(raw);
  if (sqlite3_step(raw) != SQLITE_ROW) return true;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
  return !text || std::string_view(text) == "wal";
}

}  // namespace

unsigned SqliteReadAhead::MostThreads() {
  const char* most = std::getenv("DOCREG_READ_AHEAD");
  if (!most || !*most) return 2;
  unsigned threads = 0;
  const char* end = most + std::strlen(most);
  const auto [at, error] = std::from_chars(most, end, threads);
  return error == std::errc() && at == end ? threads : 2;
}

bool SqliteReadAhead::Wanted() {
  // On one CPU the thread would only take turns with the export, and cost it the switches.
  return MostThreads() >= 1 && platform::UsableCpus() > 1;
}

SqliteReadAhead::SqliteReadAhead(Plan plan) : plan_(std::move(plan)) {}

std::unique_ptr<SqliteReadAhead> SqliteReadAhead::Start(sqlite3* main, Plan plan) {
  // A connection of this program is used by one thread at a time (SQLITE_OPEN_NOMUTEX); the
  // library itself must still be built for threads.
  if (!sqlite3_threadsafe() || sqlite3_txn_state(main, "main") != SQLITE_TXN_READ || !Wanted())
    return nullptr;
  std::unique_ptr<SqliteReadAhead> ahead(new SqliteReadAhead(std::move(plan)));
  // The thread takes no signals: docreg's handlers (Ctrl-C, a closed terminal) must interrupt
  // the export's own thread, and a new thread starts with the mask of the one that made it.
  {
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    const platform::ScopeExit restore([&] { pthread_sigmask(SIG_SETMASK, &before, nullptr); });
    try {
      ahead->thread_ = std::thread(&SqliteReadAhead::Work, ahead.get());
    } catch (const std::system_error&) {
      return nullptr;  // no thread to be had: the export runs its queries itself
    }
  }
  std::unique_lock lock(ahead->mutex_);
  ahead->answered_.wait(lock, [&] { return ahead->phase_ != Phase::kStarting; });
  if (ahead->phase_ == Phase::kStopped) return nullptr;  // its destructor joins the thread
  return ahead;
}

SqliteReadAhead::~SqliteReadAhead() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    if (connection_) sqlite3_interrupt(connection_->get());
  }
  room_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::size_t SqliteReadAhead::Ready() const {
  std::lock_guard lock(mutex_);
  return answers_.size() + received_.size();
}

bool SqliteReadAhead::Running() const {
  std::lock_guard lock(mutex_);
  return phase_ == Phase::kRunning && !stop_;
}

void SqliteReadAhead::Work() noexcept {
  // Whatever stops the thread, a failure included, only ends reading ahead: the export then runs
  // its queries itself, and a query that fails fails there, where its error is told.
  try {
    ReadAhead();
  } catch (...) {
  }
  std::lock_guard lock(mutex_);
  // Closing the connection ends its read transaction, so that it holds the file no longer.
  connection_.reset();
  phase_ = Phase::kStopped;
  answered_.notify_all();
}

void SqliteReadAhead::ReadAhead() {
  {
    SqliteConnection opened = SqliteConnection::JoinReader(plan_.path);
    std::lock_guard lock(mutex_);
    if (stop_) return;
    connection_.emplace(std::move(opened));
  }
  // Only this thread changes connection_ from here on; the destructor reads it under the lock.
  SqliteConnection& db = *connection_;
  db.BeginRead();
  SqliteStatement documents = db.Prepare(plan_.documents_sql);
  for (std::size_t i = 0; i < plan_.documents_parameters.size(); ++i) {
    const std::string& value = plan_.documents_parameters[i];
    if (sqlite3_bind_text(documents.get(), static_cast<int>(i + 1), value.data(),
                          static_cast<int>(value.size()), SQLITE_TRANSIENT) != SQLITE_OK)
      return;
  }
  // The first read takes the file's shared lock. The export's connection holds one too, so no
  // writer has committed since its snapshot began, and this connection sees the same one: in a
  // rollback journal a writer must wait for every reader's lock to go before it commits. A WAL
  // writer need not; and the file must be the one the export read, not one put in its place.
  bool on_row = documents.Step();
  if (InWalMode(db.get()) || db.File() != plan_.file ||
      SqliteConnection::FileIdOf(plan_.path) != plan_.file)
    return;
  {
    std::lock_guard lock(mutex_);
    phase_ = Phase::kRunning;
  }
  answered_.notify_all();

  // Up to the document where the export ran the query, which must be the same one here.
  int position = 0;
  for (; on_row && position < plan_.position; ++position) on_row = documents.Step();
  const auto integer_at = [&](int column) -> std::optional<std::int64_t> {
    if (sqlite3_column_type(documents.get(), column) != SQLITE_INTEGER) return std::nullopt;
    return sqlite3_column_int64(documents.get(), column);
  };
  if (!on_row || integer_at(plan_.column) != plan_.literal) return;

  SqliteStatement shape = db.Prepare(plan_.shape_sql);
  const int columns = static_cast<int>(plan_.columns.size());
  if (sqlite3_bind_parameter_count(shape.get()) != 1 ||
      sqlite3_column_count(shape.get()) != columns)
    return;
  RowRecorder recorder(plan_.max_bytes);
  std::vector<Answer> batch;
  batch.reserve(kBatch);
  while (documents.Step()) {
    ++position;
    if (!batch.empty() && (batch.size() >= kBatch || awaiting_answer_.load()) && !HandOver(batch))
      return;
    if (stop_.load(std::memory_order_relaxed)) return;
    if (position < skip_to_.load(std::memory_order_relaxed)) continue;
    reached_.store(position);
    Answer answer{position, 0, nullptr};
    // A document without an integer there has nothing to foresee.
    if (const std::optional<std::int64_t> literal = integer_at(plan_.column)) {
      answer.literal = *literal;
      shape.Reset();
      if (sqlite3_bind_int64(shape.get(), 1, static_cast<sqlite3_int64>(*literal)) != SQLITE_OK)
        return;
      std::shared_ptr<RecordedRows> copy;
      if (!spare_.empty()) {
        copy = std::move(spare_.back());
        spare_.pop_back();
      } else {
        copy = std::make_shared<RecordedRows>();
      }
      recorder.StartInto(copy, plan_.columns);
      while (shape.Step()) recorder.Keep(shape.get(), columns);
      recorder.Finish();
      if (recorder.Complete()) answer.rows = std::move(copy);
      recorder.GiveUp();  // the answer alone holds the copy
    }
    batch.push_back(std::move(answer));
  }
  HandOver(batch);
}

bool SqliteReadAhead::HandOver(std::vector<Answer>& batch) {
  std::unique_lock lock(mutex_);
  for (Answer& answer : batch) answers_.push_back(std::move(answer));
  batch.clear();
  // The lock orders the export's last reads of a copy it let go before this thread fills it.
  while (!free_.empty() && spare_.size() < kCopies) {
    spare_.push_back(std::move(free_.back()));
    free_.pop_back();
  }
  if (awaiting_answer_) answered_.notify_one();
  if (answers_.size() >= kAhead) {
    awaiting_room_ = true;
    room_.wait(lock, [&] { return stop_ || answers_.empty(); });
    awaiting_room_ = false;
  }
  return !stop_;
}

bool SqliteReadAhead::Receive(int position) {
  std::unique_lock lock(mutex_);
  for (std::shared_ptr<RecordedRows>& copy : returned_)
    if (free_.size() < kCopies) free_.push_back(std::move(copy));
  returned_.clear();
  while (answers_.empty()) {
    if (phase_ != Phase::kRunning || stop_) return false;
    if (reached_.load() < position) {
      // The thread has not come so far: the export runs this one itself, and the thread passes
      // over it to catch up.
      skip_to_.store(std::max(skip_to_.load(), position + 1));
      return false;
    }
    awaiting_answer_ = true;
    answered_.wait(lock, [&] { return !answers_.empty() || phase_ != Phase::kRunning || stop_; });
    awaiting_answer_ = false;
  }
  received_.swap(answers_);  // received_ was empty
  if (awaiting_room_) room_.notify_one();
  return true;
}

std::shared_ptr<const RecordedRows> SqliteReadAhead::Miss() {
  if (++misses_ >= kMisses) {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    room_.notify_one();
  }
  return nullptr;
}

void SqliteReadAhead::Lend(const std::shared_ptr<RecordedRows>& rows) {
  // Copies the export no longer holds go back to the thread at the next exchange. Only this
  // thread lets go of them: the thread's own hold ended before its answer was handed over.
  while (!lent_.empty() && lent_.front().use_count() == 1) {
    if (returned_.size() < kCopies) returned_.push_back(std::move(lent_.front()));
    lent_.pop_front();
  }
  if (lent_.size() >= kCopies) lent_.pop_front();  // held long: it goes when its holder lets go
  lent_.push_back(rows);
}

std::shared_ptr<const RecordedRows> SqliteReadAhead::Take(int position, std::int64_t literal) {
  while (true) {
    // Answers for documents the export has passed are of no use now.
    while (!received_.empty() && received_.front().position < position) received_.pop_front();
    if (!received_.empty()) {
      if (received_.front().position != position) return Miss();  // it read past this one
      Answer answer = std::move(received_.front());
      received_.pop_front();
      if (answer.literal != literal || !answer.rows) return Miss();
      misses_ = 0;
      Lend(answer.rows);
      return std::move(answer.rows);
    }
    if (!Receive(position)) return nullptr;
  }
}

}  // namespace host

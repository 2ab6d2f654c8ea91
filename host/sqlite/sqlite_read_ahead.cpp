#include "host/sqlite/sqlite_read_ahead.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/cpus.h"
#include "platform/scope_exit.h"

namespace host {
namespace {

// Answers handed over at once, and the length of the stripes of documents the threads share out:
// few enough that the export, should it wait for one, is not kept long; enough that the lock is
// taken rarely.
constexpr int kBatch = 16;
// Answers a thread hands over to the export and it has not yet received at most (as many again
// may be received and not yet taken): enough to ride out a slow query, few enough that their
// copies stay small (each within the plan's max_bytes). Once it has handed so many over, the
// thread waits until the export receives them.
constexpr std::size_t kAhead = 32;
// Copies of results kept for a thread to fill again once the export let them go: the answers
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

// Its thread's and its connection's state. Under the owner's mutex_ unless said otherwise.
struct SqliteReadAhead::Reader {
  unsigned index = 0;  // its stripes: those whose number modulo the threads is this
  Phase phase = Phase::kStarting;
  std::optional<SqliteConnection> connection;  // once it opened it; changed by its thread only
  std::deque<Answer> answers;                  // handed over, not yet received
  bool awaiting_room = false;
  std::condition_variable room;      // the thread waits here for answers to be received
  std::condition_variable answered;  // the export here for the thread's answers
  // Set by the export while it waits for this thread's answers, read by the thread between
  // documents without the lock.
  std::atomic<bool> awaiting_answer = false;
  // The last position the thread started on (its answer is being read, in its batch, or handed
  // over).
  std::atomic<int> reached = -1;
  // Copies the export let go, for the thread to fill again rather than allocate on one thread and
  // free on the other for every document.
  std::vector<std::shared_ptr<RecordedRows>> free;
  std::vector<std::shared_ptr<RecordedRows>> spare;  // the thread's own, taken from `free`
  // The export's own, touched by its thread only: the answers it received, the copies of those
  // it was given (in that order) and those it let go since the last exchange.
  std::deque<Answer> received;
  std::deque<std::shared_ptr<RecordedRows>> lent;
  std::vector<std::shared_ptr<RecordedRows>> returned;
  std::thread thread;
};

unsigned SqliteReadAhead::MostThreads() {
  const char* most = std::getenv("DOCREG_READ_AHEAD");
  if (!most || !*most) return 3;
  unsigned threads = 0;
  const char* end = most + std::strlen(most);
  const auto [at, error] = std::from_chars(most, end, threads);
  return error == std::errc() && at == end ? threads : 3;
}

unsigned SqliteReadAhead::Threads() {
  const unsigned cpus = platform::UsableCpus();
  const unsigned most = MostThreads();
  unsigned threads = cpus >= 2 ? 1 : 0;
  if (cpus >= 5 && most >= 3) ++threads;
  return std::min(threads, most);
}

SqliteReadAhead::SqliteReadAhead(Plan plan, unsigned threads) : plan_(std::move(plan)) {
  for (unsigned i = 0; i < threads; ++i) {
    readers_.push_back(std::make_unique<Reader>());
    readers_.back()->index = i;
  }
}

std::unique_ptr<SqliteReadAhead> SqliteReadAhead::Start(sqlite3* main, Plan plan) {
  // A connection of this program is used by one thread at a time (SQLITE_OPEN_NOMUTEX); the
  // library itself must still be built for threads.
  if (!sqlite3_threadsafe() || sqlite3_txn_state(main, "main") != SQLITE_TXN_READ) return nullptr;
  const unsigned threads = Threads();
  if (threads == 0) return nullptr;
  std::unique_ptr<SqliteReadAhead> ahead(new SqliteReadAhead(std::move(plan), threads));
  // The threads take no signals: docreg's handlers (Ctrl-C, a closed terminal) must interrupt
  // the export's own thread, and a new thread starts with the mask of the one that made it.
  {
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    const platform::ScopeExit restore([&] { pthread_sigmask(SIG_SETMASK, &before, nullptr); });
    for (const std::unique_ptr<Reader>& reader : ahead->readers_) {
      try {
        reader->thread = std::thread(&SqliteReadAhead::Work, ahead.get(), std::ref(*reader));
      } catch (const std::system_error&) {
        return nullptr;  // no thread to be had: the export runs its queries itself
      }
    }
  }
  std::unique_lock lock(ahead->mutex_);
  for (const std::unique_ptr<Reader>& reader : ahead->readers_) {
    reader->answered.wait(lock, [&] { return reader->phase != Phase::kStarting; });
    if (reader->phase == Phase::kStopped) return nullptr;  // the destructor joins the threads
  }
  return ahead;
}

SqliteReadAhead::~SqliteReadAhead() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    for (const std::unique_ptr<Reader>& reader : readers_)
      if (reader->connection) sqlite3_interrupt(reader->connection->get());
  }
  for (const std::unique_ptr<Reader>& reader : readers_) {
    reader->room.notify_all();
    if (reader->thread.joinable()) reader->thread.join();
  }
}

bool SqliteReadAhead::Ready(int position) const {
  std::lock_guard lock(mutex_);
  const Reader& reader = ReaderOf(position);
  const auto past = [&](const std::deque<Answer>& answers) {
    return !answers.empty() && answers.back().position >= position;
  };
  return stop_ || reader.phase != Phase::kRunning || past(reader.answers) || past(reader.received);
}

bool SqliteReadAhead::Running() const {
  std::lock_guard lock(mutex_);
  if (stop_) return false;
  return std::any_of(readers_.begin(), readers_.end(), [](const std::unique_ptr<Reader>& reader) {
    return reader->phase == Phase::kRunning;
  });
}

void SqliteReadAhead::Work(Reader& reader) noexcept {
  // Whatever stops a thread, a failure included, only ends its reading ahead: the export then
  // runs those queries itself, and a query that fails fails there, where its error is told.
  try {
    ReadAhead(reader);
  } catch (...) {
  }
  std::lock_guard lock(mutex_);
  // Closing the connection ends its read transaction, so that it holds the file no longer.
  reader.connection.reset();
  reader.phase = Phase::kStopped;
  reader.answered.notify_all();
}

void SqliteReadAhead::ReadAhead(Reader& reader) {
  {
    SqliteConnection opened = SqliteConnection::JoinReader(plan_.path);
    std::lock_guard lock(mutex_);
    if (stop_) return;
    reader.connection.emplace(std::move(opened));
  }
  // Only this thread changes the connection from here on; the destructor reads it under the lock.
  SqliteConnection& db = *reader.connection;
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
    reader.phase = Phase::kRunning;
  }
  reader.answered.notify_all();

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
  const auto threads = static_cast<int>(readers_.size());
  const auto mine = static_cast<int>(reader.index);
  RowRecorder recorder(plan_.max_bytes);
  std::vector<Answer> batch;
  batch.reserve(kBatch);
  while (documents.Step()) {
    ++position;
    const bool ours = position / kBatch % threads == mine;
    // The batch goes once its stripe is done (or, with one thread, once it is full), or at once
    // when the export waits for it.
    if (!batch.empty() &&
        (!ours || batch.size() >= static_cast<std::size_t>(kBatch) ||
         reader.awaiting_answer.load()) &&
        !HandOver(reader, batch))
      return;
    if (stop_.load(std::memory_order_relaxed)) return;
    if (!ours || position < skip_to_.load(std::memory_order_relaxed)) continue;
    reader.reached.store(position);
    Answer answer{position, 0, nullptr};
    // A document without an integer there has nothing to foresee.
    if (const std::optional<std::int64_t> literal = integer_at(plan_.column)) {
      answer.literal = *literal;
      shape.Reset();
      if (sqlite3_bind_int64(shape.get(), 1, static_cast<sqlite3_int64>(*literal)) != SQLITE_OK)
        return;
      std::shared_ptr<RecordedRows> copy;
      if (!reader.spare.empty()) {
        copy = std::move(reader.spare.back());
        reader.spare.pop_back();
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
  HandOver(reader, batch);
}

SqliteReadAhead::Reader& SqliteReadAhead::ReaderOf(int position) const {
  return *readers_[static_cast<std::size_t>(position / kBatch) % readers_.size()];
}

bool SqliteReadAhead::HandOver(Reader& reader, std::vector<Answer>& batch) {
  std::unique_lock lock(mutex_);
  for (Answer& answer : batch) reader.answers.push_back(std::move(answer));
  batch.clear();
  // The lock orders the export's last reads of a copy it let go before this thread fills it.
  while (!reader.free.empty() && reader.spare.size() < kCopies) {
    reader.spare.push_back(std::move(reader.free.back()));
    reader.free.pop_back();
  }
  if (reader.awaiting_answer) reader.answered.notify_one();
  if (reader.answers.size() >= kAhead) {
    reader.awaiting_room = true;
    reader.room.wait(lock, [&] { return stop_ || reader.answers.empty(); });
    reader.awaiting_room = false;
  }
  return !stop_;
}

bool SqliteReadAhead::Receive(Reader& reader, int position) {
  std::unique_lock lock(mutex_);
  for (std::shared_ptr<RecordedRows>& copy : reader.returned)
    if (reader.free.size() < kCopies) reader.free.push_back(std::move(copy));
  reader.returned.clear();
  while (reader.answers.empty()) {
    if (reader.phase != Phase::kRunning || stop_) return false;
    if (reader.reached.load() < position) {
      // The thread has not come so far: the export runs this one itself, and the threads pass
      // over it to catch up.
      skip_to_.store(std::max(skip_to_.load(), position + 1));
      return false;
    }
    reader.awaiting_answer = true;
    reader.answered.wait(
        lock, [&] { return !reader.answers.empty() || reader.phase != Phase::kRunning || stop_; });
    reader.awaiting_answer = false;
  }
  reader.received.swap(reader.answers);  // `received` was empty
  if (reader.awaiting_room) reader.room.notify_one();
  return true;
}

std::shared_ptr<const RecordedRows> SqliteReadAhead::Miss() {
  if (++misses_ >= kMisses) {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    for (const std::unique_ptr<Reader>& reader : readers_) reader->room.notify_one();
  }
  return nullptr;
}

void SqliteReadAhead::Lend(Reader& reader, const std::shared_ptr<RecordedRows>& rows) {
  // Copies the export no longer holds go back to their thread at its next exchange. Only this
  // thread lets go of them: the thread's own hold ended before its answer was handed over.
  while (!reader.lent.empty() && reader.lent.front().use_count() == 1) {
    if (reader.returned.size() < kCopies) reader.returned.push_back(std::move(reader.lent.front()));
    reader.lent.pop_front();
  }
  if (reader.lent.size() >= kCopies) reader.lent.pop_front();  // held long: it goes when let go
  reader.lent.push_back(rows);
}

std::shared_ptr<const RecordedRows> SqliteReadAhead::Take(int position, std::int64_t literal) {
  if (position < 0) return nullptr;
  Reader& reader = ReaderOf(position);
  std::deque<Answer>& received = reader.received;
  while (true) {
    // Answers for documents the export has passed are of no use now.
    while (!received.empty() && received.front().position < position) received.pop_front();
    if (!received.empty()) {
      if (received.front().position != position) return Miss();  // it read past this one
      Answer answer = std::move(received.front());
      received.pop_front();
      if (answer.literal != literal || !answer.rows) return Miss();
      misses_ = 0;
      Lend(reader, answer.rows);
      return std::move(answer.rows);
    }
    if (!Receive(reader, position)) return nullptr;
  }
}

}  // namespace host

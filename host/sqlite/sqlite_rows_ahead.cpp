#include "host/sqlite/sqlite_rows_ahead.h"

#include <pthread.h>
#include <signal.h>

#include <string_view>
#include <system_error>
#include <utility>

#include "host/sqlite/sqlite_read_ahead.h"
#include "platform/cpus.h"
#include "platform/scope_exit.h"

namespace host {
namespace {

// Rows a chunk holds, and chunks handed out and not yet taken at most: few enough that the
// copies stay small, enough that the lock is taken rarely and the export never waits for long.
constexpr std::size_t kChunkRows = 256;
constexpr std::size_t kChunksAhead = 4;
// The most bytes of a chunk's copy (texts and values); a walk whose rows are larger than that
// is read by the export itself from there on.
constexpr std::size_t kChunkBytes = std::size_t{4} << 20;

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

bool SqliteRowsAhead::Wanted() {
  return SqliteReadAhead::MostThreads() >= 2 && platform::UsableCpus() >= 4;
}

SqliteRowsAhead::SqliteRowsAhead(Plan plan) : plan_(std::move(plan)) {}

std::unique_ptr<SqliteRowsAhead> SqliteRowsAhead::Start(sqlite3* main, Plan plan) {
  if (!sqlite3_threadsafe() || sqlite3_txn_state(main, "main") != SQLITE_TXN_READ || !Wanted())
    return nullptr;
  std::unique_ptr<SqliteRowsAhead> ahead(new SqliteRowsAhead(std::move(plan)));
  {
    // The thread takes no signals: they are for the export's own thread.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    const platform::ScopeExit restore([&] { pthread_sigmask(SIG_SETMASK, &before, nullptr); });
    try {
      ahead->thread_ = std::thread(&SqliteRowsAhead::Work, ahead.get());
    } catch (const std::system_error&) {
      return nullptr;
    }
  }
  std::unique_lock lock(ahead->mutex_);
  ahead->ready_.wait(lock, [&] { return ahead->phase_ != Phase::kStarting; });
  if (ahead->phase_ == Phase::kStopped && ahead->chunks_.empty()) return nullptr;
  return ahead;
}

SqliteRowsAhead::~SqliteRowsAhead() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    if (connection_) sqlite3_interrupt(connection_->get());
  }
  room_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SqliteRowsAhead::Work() noexcept {
  bool complete = false;
  try {
    complete = Read();
  } catch (...) {
  }
  std::lock_guard lock(mutex_);
  connection_.reset();  // ends its read transaction
  phase_ = complete ? Phase::kComplete : Phase::kStopped;
  ready_.notify_all();
}

bool SqliteRowsAhead::Read() {
  {
    SqliteConnection opened = SqliteConnection::JoinReader(plan_.path);
    std::lock_guard lock(mutex_);
    if (stop_) return false;
    connection_.emplace(std::move(opened));
  }
  SqliteConnection& db = *connection_;
  db.BeginRead();
  SqliteStatement rows = db.Prepare(plan_.sql);
  for (std::size_t i = 0; i < plan_.parameters.size(); ++i) {
    const std::string& value = plan_.parameters[i];
    if (sqlite3_bind_text(rows.get(), static_cast<int>(i + 1), value.data(),
                          static_cast<int>(value.size()), SQLITE_TRANSIENT) != SQLITE_OK)
      return false;
  }
  const auto columns = static_cast<int>(plan_.columns.size());
  if (sqlite3_column_count(rows.get()) != columns) return false;
  // As for SqliteReadAhead: the first read takes the file's shared lock, beside the export's,
  // so this connection sees the export's snapshot, unless the registry is in WAL mode or
  // another file took its place.
  bool on_row = rows.Step();
  if (InWalMode(db.get()) || db.File() != plan_.file ||
      SqliteConnection::FileIdOf(plan_.path) != plan_.file)
    return false;
  {
    std::lock_guard lock(mutex_);
    phase_ = Phase::kRunning;
  }
  ready_.notify_all();

  for (int position = 0; on_row && position < plan_.from; ++position) on_row = rows.Step();
  RowRecorder recorder(kChunkBytes);
  while (on_row) {
    std::shared_ptr<RecordedRows> chunk;
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        chunk = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (!chunk) chunk = std::make_shared<RecordedRows>();
    recorder.StartInto(chunk, plan_.columns);
    for (std::size_t n = 0; on_row && n < kChunkRows; ++n) {
      recorder.Keep(rows.get(), columns);
      on_row = rows.Step();
    }
    if (!recorder.Rows()) return false;  // a copy too large: the export reads on itself
    recorder.GiveUp();                   // the chunk alone holds the copy
    if (!HandOut(std::move(chunk))) return false;
  }
  return true;
}

bool SqliteRowsAhead::HandOut(std::shared_ptr<RecordedRows> chunk) {
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] { return stop_ || chunks_.size() < kChunksAhead; });
  if (stop_) return false;
  chunks_.push_back(std::move(chunk));
  ready_.notify_one();
  return true;
}

std::shared_ptr<const RecordedRows> SqliteRowsAhead::Next(
    bool& complete, std::shared_ptr<const RecordedRows> finished) {
  std::unique_lock lock(mutex_);
  // Only the thread's queue and the caller held it: nobody reads it any more.
  if (finished && finished.use_count() == 1 && free_.size() < kChunksAhead)
    free_.push_back(std::const_pointer_cast<RecordedRows>(std::move(finished)));
  ready_.wait(lock, [&] { return !chunks_.empty() || phase_ != Phase::kRunning; });
  complete = phase_ == Phase::kComplete;
  if (chunks_.empty()) return nullptr;
  std::shared_ptr<const RecordedRows> chunk = std::move(chunks_.front());
  chunks_.pop_front();
  room_.notify_one();
  return chunk;
}

}  // namespace host

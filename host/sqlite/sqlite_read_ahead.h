// Reading ahead: the results of one repeated query for the documents that come next, run on a
// thread of its own over a second connection to the registry while the export works on the
// current document. An export asks each document's open tasks with a text that differs only in
// the document's number; the next texts can be foreseen from the documents' own rows.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/sqlite/recorded_rows.h"
#include "host/sqlite/sqlite_connection.h"

namespace host {

class SqliteReadAhead {
 public:
  // What to read ahead, from the registry at `path`, which must still be the `file` that the
  // export's connection opened (else it was replaced since). The documents are `documents_sql`
  // (UTF-8) with `documents_parameters` bound as texts, as the export walks them; at its `position`
  // (0-based) the export ran `shape_sql` with `literal`, the integer in the documents' `column`
  // there. For every later document, `shape_sql` runs with that document's integer in `column`
  // bound to its parameter 1, and its rows are copied as `columns`, up to `max_bytes` (see
  // RowRecorder).
  struct Plan {
    std::string path;
    SqliteConnection::FileId file;
    std::string documents_sql;
    std::vector<std::string> documents_parameters;
    int column = 0;
    int position = 0;
    std::int64_t literal = 0;
    std::string shape_sql;
    std::vector<RecordedRows::Column> columns;
    std::size_t max_bytes = 0;
  };

  // Starts reading ahead and returns once the second connection reads its snapshot. That is the
  // snapshot of `main` only while `main` holds its read transaction on the registry's file, which
  // no writer can then commit to: so call it only when sqlite3_txn_state(main) says it reads.
  // nullptr when reading ahead cannot give the same rows as `main` or cannot start: a registry in
  // WAL mode (where a writer commits beside a reader, and this SQLite cannot open another
  // connection's snapshot), a writer waiting for the file, a connection that fails to open; and
  // when it is not Wanted.
  static std::unique_ptr<SqliteReadAhead> Start(sqlite3* main, Plan plan);

  // Whether to read ahead at all: not when the process may use one CPU only (platform::UsableCpus),
  // nor when MostThreads is 0.
  static bool Wanted();
  // The most threads that read ahead for an export from SQLite: DOCREG_READ_AHEAD when it is a
  // number, else 2 (this one and SqliteRowsAhead's).
  static unsigned MostThreads();

  SqliteReadAhead(const SqliteReadAhead&) = delete;
  SqliteReadAhead& operator=(const SqliteReadAhead&) = delete;
  // Stops the thread (interrupting a query it runs) and ends its read transaction.
  ~SqliteReadAhead();

  // The rows read ahead for the document at `position` when its literal was `literal`; waits
  // while the thread runs that document's query or holds its answer. nullptr when the thread read
  // something else there (another literal, a copy too large), has not come so far (it then passes
  // over `position`, which the caller runs itself) or has stopped.
  std::shared_ptr<const RecordedRows> Take(int position, std::int64_t literal);

  // The answers read ahead and handed over, not yet taken. Call on the export's thread.
  std::size_t Ready() const;

  // False once the thread has stopped: at the documents' end, after a failure, or after many
  // answers in a row that were not of any use.
  bool Running() const;

 private:
  struct Answer {
    int position;
    std::int64_t literal;
    std::shared_ptr<RecordedRows> rows;
  };
  enum class Phase { kStarting, kRunning, kStopped };

  explicit SqliteReadAhead(Plan plan);
  void Work() noexcept;
  // The thread's work inside Work; returns normally or by an exception, both of which stop it.
  void ReadAhead();
  // Hands the thread's `batch` of answers over to the export, waking it if it waits, and takes
  // the copies it let go; then waits while the export has many answers not yet taken. False
  // when the thread is to stop.
  bool HandOver(std::vector<Answer>& batch);
  // The answers handed over, moved to the export's own queue; waits for some while the thread
  // works on `position` or holds its answer. False when there are none to be had for it.
  bool Receive(int position);
  // An answer of no use: after many in a row the thread stops.
  std::shared_ptr<const RecordedRows> Miss();
  // `rows` goes to the export; earlier copies it let go since are kept for the thread.
  void Lend(const std::shared_ptr<RecordedRows>& rows);

  const Plan plan_;
  // The thread and the export exchange answers in batches under `mutex_`, not one by one: each
  // exchange contends for the lock, and a wake-up is a system call and a switch of threads. The
  // thread hands a batch over once it is full or the export waits for one (awaiting_answer_).
  mutable std::mutex mutex_;
  // The thread waits on `room_` for answers to be taken, the export on `answered_` for the
  // answer being read; each is told only while the other waits on it.
  std::condition_variable room_;
  std::condition_variable answered_;
  bool awaiting_room_ = false;
  std::atomic<bool> awaiting_answer_ = false;
  Phase phase_ = Phase::kStarting;
  std::atomic<bool> stop_ = false;
  std::optional<SqliteConnection> connection_;  // the thread's, once it opened it
  std::deque<Answer> answers_;                  // handed over, not yet received
  // The last position the thread started on (its answer is being read, in its batch, or handed
  // over); positions before skip_to_ are not read any more.
  std::atomic<int> reached_ = -1;
  std::atomic<int> skip_to_ = 0;
  // Copies the export let go, for the thread to fill again rather than allocate on one thread
  // and free on the other for every document.
  std::vector<std::shared_ptr<RecordedRows>> free_;
  std::vector<std::shared_ptr<RecordedRows>> spare_;  // the thread's own, taken from free_

  // The export's own, touched by its thread only: the answers it received, the copies of those
  // it was given (in that order) and those it let go since the last exchange.
  std::deque<Answer> received_;
  std::deque<std::shared_ptr<RecordedRows>> lent_;
  std::vector<std::shared_ptr<RecordedRows>> returned_;
  int misses_ = 0;  // answers in a row that were of no use
  std::thread thread_;
};

}  // namespace host

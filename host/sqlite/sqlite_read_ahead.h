// Reading ahead: the results of one repeated query for the documents that come next, run on one
// or two threads of its own, each over a connection of its own to the registry, while the export
// works on the current document. An export asks each document's open tasks with a text that
// differs only in the document's number; the next texts can be foreseen from the documents' own
// rows.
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

  // Starts reading ahead on Threads() threads and returns once their connections read their
  // snapshot. That is the snapshot of `main` only while `main` holds its read transaction on the
  // registry's file, which no writer can then commit to: so call it only when
  // sqlite3_txn_state(main) says it reads. nullptr when reading ahead cannot give the same rows as
  // `main` or cannot start: a registry in WAL mode (where a writer commits beside a reader, and
  // this SQLite cannot open another connection's snapshot), a writer waiting for the file, a
  // connection that fails to open; and when Threads() is 0.
  static std::unique_ptr<SqliteReadAhead> Start(sqlite3* main, Plan plan);

  // The most threads that read ahead for an export from SQLite, these and SqliteRowsAhead's:
  // DOCREG_READ_AHEAD when it is a number, else 3.
  static unsigned MostThreads();
  // How many threads read the open tasks ahead: none when the process may use one CPU only
  // (platform::UsableCpus: its affinity and its control group's quota), where the thread would
  // only take turns with the export; a second where it may use five or more (beside the
  // export's own, the workbook's texts and the documents read ahead); at most MostThreads, less
  // the documents' thread from three on.
  static unsigned Threads();

  SqliteReadAhead(const SqliteReadAhead&) = delete;
  SqliteReadAhead& operator=(const SqliteReadAhead&) = delete;
  // Stops the threads (interrupting a query they run) and ends their read transactions.
  ~SqliteReadAhead();

  // The rows read ahead for the document at `position` when its literal was `literal`; waits
  // while a thread runs that document's query or holds its answer. nullptr when the thread read
  // something else there (another literal, a copy too large), has not come so far (it then passes
  // over `position`, which the caller runs itself) or has stopped.
  std::shared_ptr<const RecordedRows> Take(int position, std::int64_t literal);

  // Whether the thread that reads the document at `position` has handed over its answer, or one
  // of a later document, or has stopped: Take(position) then waits for nothing. Call on the
  // export's thread.
  bool Ready(int position) const;

  // False once every thread has stopped: at the documents' end, after a failure, or after many
  // answers in a row that were not of any use.
  bool Running() const;

 private:
  struct Answer {
    int position;
    std::int64_t literal;
    std::shared_ptr<RecordedRows> rows;
  };
  enum class Phase { kStarting, kRunning, kStopped };
  // One thread and its connection. The threads share the documents out in stripes of a batch's
  // length, the first stripe to the first thread, the next to the next and so on around: each
  // walks every document, and reads the tasks of those in its stripes.
  struct Reader;

  SqliteReadAhead(Plan plan, unsigned threads);
  void Work(Reader& reader) noexcept;
  // The thread's work inside Work; returns normally or by an exception, both of which stop it.
  void ReadAhead(Reader& reader);
  // The reader of the document at `position` (not negative).
  Reader& ReaderOf(int position) const;
  // Hands the thread's `batch` of answers over to the export, waking it if it waits, and takes
  // the copies it let go; then waits while the export has many answers not yet received. False
  // when the thread is to stop.
  bool HandOver(Reader& reader, std::vector<Answer>& batch);
  // The answers handed over by `reader`, moved to the export's own queue; waits for some while
  // the thread works on `position` or holds its answer. False when there are none for it.
  bool Receive(Reader& reader, int position);
  // An answer of no use: after many in a row the threads stop.
  std::shared_ptr<const RecordedRows> Miss();
  // `rows` goes to the export; earlier copies it let go since are kept for their thread.
  void Lend(Reader& reader, const std::shared_ptr<RecordedRows>& rows);

  const Plan plan_;
  // The threads and the export exchange answers in batches under `mutex_`, not one by one: each
  // exchange contends for the lock, and a wake-up is a system call and a switch of threads. A
  // thread hands a batch over once its stripe ends or the export waits for one.
  mutable std::mutex mutex_;
  std::atomic<bool> stop_ = false;
  // Positions before it are not read any more.
  std::atomic<int> skip_to_ = 0;
  std::vector<std::unique_ptr<Reader>> readers_;
  int misses_ = 0;  // answers in a row that were of no use (the export's)
};

}  // namespace host

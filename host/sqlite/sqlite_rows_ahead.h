// Reading a long walk's rows ahead: the documents an export walks, stepped and copied (their
// texts converted to Windows-1251) on a thread of its own over another connection to the
// registry, in chunks, while the export works on the rows before them.
#pragma once

#include <condition_variable>
#include <cstddef>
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

class SqliteRowsAhead {
 public:
  // The rows of `sql` (UTF-8) with `parameters` bound as texts, from the registry at `path`,
  // which must still be the `file` that the export's connection opened; copied as `columns`,
  // from the row at `from` (0-based) on.
  struct Plan {
    std::string path;
    SqliteConnection::FileId file;
    std::string sql;
    std::vector<std::string> parameters;
    std::vector<RecordedRows::Column> columns;
    int from = 0;
  };

  // Starts reading and returns once the thread's connection reads its snapshot, the snapshot of
  // `main` while `main` holds its read transaction (as for SqliteReadAhead::Start). nullptr when
  // it cannot give the same rows or cannot start, and when not Wanted.
  static std::unique_ptr<SqliteRowsAhead> Start(sqlite3* main, Plan plan);

  // Whether to read a walk's rows ahead: when the process may use four CPUs or more
  // (platform::UsableCpus; one for the export, one for its open tasks read ahead, one for the
  // workbook's texts), and SqliteReadAhead::MostThreads is 2 or more.
  static bool Wanted();

  SqliteRowsAhead(const SqliteRowsAhead&) = delete;
  SqliteRowsAhead& operator=(const SqliteRowsAhead&) = delete;
  // Stops the thread (interrupting its step) and ends its read transaction.
  ~SqliteRowsAhead();

  // The next chunk of rows, in order; waits for it. nullptr once there is none: `complete` then
  // tells whether every row was handed out (else the thread stopped short, on a failure or a
  // copy too large, and the caller reads the rest itself). `finished` is the chunk before, which
  // the caller lets go of: the thread fills it again once nobody else holds it.
  std::shared_ptr<const RecordedRows> Next(bool& complete,
                                           std::shared_ptr<const RecordedRows> finished);

 private:
  enum class Phase { kStarting, kRunning, kComplete, kStopped };
  explicit SqliteRowsAhead(Plan plan);
  void Work() noexcept;
  // The thread's work inside Work: true when it handed out every row.
  bool Read();
  // Hands `chunk` out, waiting while many are; false when the thread is to stop.
  bool HandOut(std::shared_ptr<RecordedRows> chunk);

  const Plan plan_;
  std::mutex mutex_;
  std::condition_variable room_;   // the thread waits here for chunks to be taken
  std::condition_variable ready_;  // the export here for a chunk
  Phase phase_ = Phase::kStarting;
  bool stop_ = false;
  std::optional<SqliteConnection> connection_;  // the thread's, once it opened it
  std::deque<std::shared_ptr<RecordedRows>> chunks_;
  // Chunks the export let go of, to be filled again.
  std::vector<std::shared_ptr<RecordedRows>> free_;
  std::thread thread_;
};

}  // namespace host

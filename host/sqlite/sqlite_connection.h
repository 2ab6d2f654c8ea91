// SQLite, owned: a connection and its prepared statements. Failures raise
// platform::EDatabaseError with SQLite's own message.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace host {

// A prepared statement, finalized when it goes. Read its columns through get() while Step() stands
// on a row.
class SqliteStatement {
 public:
  SqliteStatement() = default;
  // Takes ownership of `stmt`.
  explicit SqliteStatement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&& other) noexcept;
  ~SqliteStatement();

  sqlite3_stmt* get() const { return stmt_; }
  explicit operator bool() const { return stmt_ != nullptr; }

  // Moves to the next row: true on a row, false past the last one.
  bool Step();
  // Goes back before the first row; the next Step() runs the statement afresh.
  void Reset() noexcept;

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// One connection to a database.
class SqliteConnection {
 public:
  // Opens an existing database file for reading only, waiting up to `busy_timeout_ms` whenever
  // another program holds it locked. Raises HostError naming the file when it does not exist, is
  // no regular file, cannot be read or is no SQLite database, saying what to do where SQLite
  // cannot read it without writing (a hot journal, a WAL file it cannot create). The connection
  // also refuses what would end the export's read transaction from outside (BEGIN, COMMIT, ATTACH
  // and the like) and statements that write, even to temporary tables.
  static SqliteConnection OpenReadOnly(const std::string& path, int busy_timeout_ms);
  // A second read-only connection to the registry at `path`, which a connection of this process
  // reads already, guarded as OpenReadOnly's and without waiting for locks. It leaves out
  // OpenReadOnly's checks of the file, which open and close a descriptor of it: the system keeps
  // a file's locks per process, and closing any descriptor of the file drops them all, the read
  // lock of the connection already there included (SQLite's own descriptors are closed only
  // once no connection of the process holds a lock). Raises EDatabaseError with SQLite's message.
  static SqliteConnection JoinReader(const std::string& path);
  // Opens a database file for writing, creating it when it does not exist.
  static SqliteConnection OpenForWriting(const std::string& path);
  // A new, empty database in memory, for writing.
  static SqliteConnection OpenInMemory();
  // A read-only copy in memory of `source`'s database, guarded as OpenReadOnly's is.
  static SqliteConnection ReadOnlyCopyOf(SqliteConnection& source);

  SqliteConnection(SqliteConnection&&) noexcept;
  SqliteConnection& operator=(SqliteConnection&&) noexcept;
  ~SqliteConnection();

  sqlite3* get() const { return db_.get(); }

  // A file as the system names it, device and inode.
  struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileId&) const = default;
  };
  // The file at `path` now; nullopt when there is none.
  static std::optional<FileId> FileIdOf(const std::string& path);
  // The file OpenReadOnly found at its path when it opened it; nullopt for other connections.
  const std::optional<FileId>& File() const { return file_; }

  // Runs SQL of the host's own (schema, transactions); it may hold several statements.
  void Execute(const char* sql);
  // Prepares the one statement that `sql` (UTF-8) holds. Raises when SQLite rejects it, when
  // the text holds no statement or a second one after the first, and on a read-only connection
  // when the statement would write.
  SqliteStatement Prepare(std::string_view sql);

  // Starts a read transaction unless one is open: from its first read on, every statement of the
  // connection sees the same snapshot of the database.
  void BeginRead();
  // Ends the read transaction, if one is open. A statement still on a row keeps its snapshot
  // until it is reset or runs to its end.
  void EndRead() noexcept;
  // The read transaction open at present, as a number of its own for each one BeginRead started;
  // 0 while none is open. What is kept for one snapshot is valid while this number stays.
  std::uint64_t Snapshot() const;

 private:
  struct Closer {
    void operator()(sqlite3* db) const noexcept;
  };
  struct Guard;

  SqliteConnection(sqlite3* db, bool read_only);
  void InstallGuard();

  std::unique_ptr<sqlite3, Closer> db_;
  // Set on read-only connections: refuses what would break their read transaction.
  std::unique_ptr<Guard> guard_;
  std::uint64_t snapshot_ = 0;
  std::uint64_t last_snapshot_ = 0;
  std::optional<FileId> file_;
};

// SQLite's message of `db`'s last failure, as an error of the runtime; a lock that outlasted the
// busy timeout as SqliteBusyMessage().
[[noreturn]] void RaiseSqliteError(sqlite3* db);

// What a registry that another program held locked past the busy timeout is reported as.
std::string SqliteBusyMessage();

}  // namespace host

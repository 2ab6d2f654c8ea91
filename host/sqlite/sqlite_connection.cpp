#include "host/sqlite/sqlite_connection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "host/registry/errors.h"
#include "host/registry/i18n.h"
#include "platform/exceptions.h"
#include "platform/locale_text.h"
#include "platform/scope_exit.h"

namespace host {

namespace {

// SQLite's message of `db`'s last failure, with what a lock means for the user.
std::string LastMessage(sqlite3* db) {
  return (sqlite3_errcode(db) & 0xff) == SQLITE_BUSY ? SqliteBusyMessage() : sqlite3_errmsg(db);
}

}  // namespace

void RaiseSqliteError(sqlite3* db) {
  throw platform::EDatabaseError(platform::Utf8ToAnsi(LastMessage(db)));
}

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(stmt_); }

bool SqliteStatement::Step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The statement's own message; a later reset must not lose it.
  const platform::AnsiString message = platform::Utf8ToAnsi(LastMessage(sqlite3_db_handle(stmt_)));
  sqlite3_reset(stmt_);
  throw platform::EDatabaseError(message);
}

void SqliteStatement::Reset() noexcept { sqlite3_reset(stmt_); }

// What a read-only connection refuses at prepare time: statements that would end, nest or widen
// its read transaction. The host's own statements pass while `trusted` is set.
struct SqliteConnection::Guard {
  bool trusted = false;

  static int Authorize(void* self, int action, const char*, const char*, const char*, const char*) {
    if (static_cast<Guard*>(self)->trusted) return SQLITE_OK;
    switch (action) {
      case SQLITE_TRANSACTION:
      case SQLITE_SAVEPOINT:
      case SQLITE_ATTACH:
      case SQLITE_DETACH: return SQLITE_DENY;
      default: return SQLITE_OK;
    }
  }
};

void SqliteConnection::Closer::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }

SqliteConnection::SqliteConnection(sqlite3* db, bool read_only) : db_(db) {
  sqlite3_extended_result_codes(db, 1);
  if (read_only) InstallGuard();
}

void SqliteConnection::InstallGuard() {
  guard_ = std::make_unique<Guard>();
  sqlite3_set_authorizer(db_.get(), &Guard::Authorize, guard_.get());
}

SqliteConnection::SqliteConnection(SqliteConnection&&) noexcept = default;
SqliteConnection& SqliteConnection::operator=(SqliteConnection&&) noexcept = default;
SqliteConnection::~SqliteConnection() = default;

namespace {

// Opens `path` with `flags`; a failure raises with SQLite's message, the handle closed.
sqlite3* Open(const char* path, int flags) {
  // SQLite's count of the memory it holds, which takes a global lock around every allocation
  // (several per query), is read by nothing here. It can only be turned off before SQLite
  // starts, which the first open does; later calls change nothing.
  [[maybe_unused]] static const int configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path, &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    const std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    throw platform::EDatabaseError(platform::Utf8ToAnsi(message));
  }
  return db;
}

}  // namespace

namespace {

SqliteConnection::FileId IdOf(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// True when the database header of `path` says WAL mode (file format versions 2).
bool InWalMode(const std::string& path) {
  unsigned char header[20] = {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool read = ::read(fd, header, sizeof header) == static_cast<ssize_t>(sizeof header);
  ::close(fd);
  return read && header[18] == 2 && header[19] == 2;
}

// Says what SQLite's failure `rc` on first reading the registry `path` means for the user, and
// what to do, where SQLite's own words ("attempt to write a readonly database") do not.
std::string FirstReadFailure(const std::string& path, int rc, const std::string& message) {
  switch (rc) {
    case SQLITE_READONLY_ROLLBACK:
      return Fill(Tr("it has a hot journal ({}-journal) left by a program that stopped while "
                     "writing to it; docreg only reads and cannot roll that change back. Open the "
                     "registry once with write access (for example sqlite3 {} 'PRAGMA "
                     "quick_check') so that SQLite undoes it, then export again; do not delete the "
                     "journal"),
                  {FromLocale(path), FromLocale(path)});
    case SQLITE_READONLY_RECOVERY:
    case SQLITE_READONLY_CANTINIT:
    case SQLITE_READONLY_CANTLOCK:
    case SQLITE_READONLY_DIRECTORY:
    case SQLITE_CANTOPEN:
      if (!InWalMode(path)) return message;
      return Fill(Tr("it is in WAL mode, and reading it needs its {}-wal and {}-shm files, which "
                     "docreg cannot create or write ({}). Let docreg's user write to the "
                     "registry's folder, or switch the registry out of WAL mode (PRAGMA "
                     "journal_mode=DELETE) as a user who can"),
                  {FromLocale(path), FromLocale(path), message});
    default: return (rc & 0xff) == SQLITE_BUSY ? SqliteBusyMessage() : message;
  }
}

}  // namespace

std::string SqliteBusyMessage() {
  return Tr(
      "database is locked: another program holds the registry; try again when it has "
      "finished, or wait longer with --busy-timeout");
}

SqliteConnection SqliteConnection::OpenReadOnly(const std::string& path, int busy_timeout_ms) {
  // Only a regular file is a registry; opening a FIFO would wait for a writer forever, and a
  // device is nothing SQLite can use. The system's own reason (no such file, no permission) says
  // more than SQLite's "unable to open database file".
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    throw HostError(Fill(Tr("cannot open the registry {}: {}"),
                         {FromLocale(path), platform::SystemErrorText(errno)}));
  if (S_ISDIR(st.st_mode))
    throw HostError(Fill(Tr("cannot open the registry {}: it is a folder"), {FromLocale(path)}));
  if (!S_ISREG(st.st_mode))
    throw HostError(
        Fill(Tr("cannot open the registry {}: it is not a regular file"), {FromLocale(path)}));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    throw HostError(Fill(Tr("cannot open the registry {}: {}"),
                         {FromLocale(path), platform::SystemErrorText(errno)}));
  ::close(fd);

  // No locking inside SQLite: a connection is only ever used by the thread that opened it.
  SqliteConnection connection(Open(path.c_str(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX), true);
  // A writer holds the file locked while it commits: wait for it rather than fail at once.
  sqlite3_busy_timeout(connection.get(), busy_timeout_ms);
  try {
    // No memory map: an export reads every page of the registry once, and each mapped page that
    // was read counts as the process's memory (50 MiB at 60,000 documents, 260 MiB at 1,000,000)
    // while copying it by a system call costs about as much time.
    connection.Execute("PRAGMA mmap_size = 0");
  } catch (const platform::Exception& e) {
    throw HostError(Fill(Tr("cannot read the registry {}: {}"), {FromLocale(path), e.what()}));
  }
  connection.file_ = IdOf(st);
  // SQLite reads the file's header only when it is first used.
  if (sqlite3_exec(connection.get(), "SELECT 1 FROM sqlite_schema LIMIT 1", nullptr, nullptr,
                   nullptr) != SQLITE_OK)
    throw HostError(
        Fill(Tr("cannot read the registry {}: {}"),
             {FromLocale(path), FirstReadFailure(path, sqlite3_extended_errcode(connection.get()),
                                                 sqlite3_errmsg(connection.get()))}));
  return connection;
}

SqliteConnection SqliteConnection::JoinReader(const std::string& path) {
  // The file as it is before SQLite opens it; the caller compares it with its own.
  const std::optional<FileId> file = FileIdOf(path);
  SqliteConnection connection(Open(path.c_str(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX), true);
  connection.Execute("PRAGMA mmap_size = 0");
  connection.file_ = file;
  return connection;
}

std::optional<SqliteConnection::FileId> SqliteConnection::FileIdOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return IdOf(st);
}

SqliteConnection SqliteConnection::OpenForWriting(const std::string& path) {
  return SqliteConnection(Open(path.c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE), false);
}

SqliteConnection SqliteConnection::OpenInMemory() {
  return SqliteConnection(Open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY), false);
}

SqliteConnection SqliteConnection::ReadOnlyCopyOf(SqliteConnection& source) {
  sqlite3_int64 size = 0;
  unsigned char* image = sqlite3_serialize(source.get(), "main", &size, 0);
  if (!image)
    throw platform::EDatabaseError(
        platform::Utf8ToAnsi(Tr("Cannot copy the database into memory")));
  SqliteConnection copy(Open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY), false);
  // The copy owns the image from here on, also when deserializing fails.
  const int rc = sqlite3_deserialize(copy.get(), "main", image, size, size,
                                     SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY);
  if (rc != SQLITE_OK) RaiseSqliteError(copy.get());
  // Only now: deserializing attaches the image, which the guard would refuse.
  copy.InstallGuard();
  return copy;
}

void SqliteConnection::Execute(const char* sql) {
  Guard* const guard = guard_.get();
  if (guard) guard->trusted = true;
  const platform::ScopeExit untrusted([guard] {
    if (guard) guard->trusted = false;
  });
  char* error = nullptr;
  if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, &error) != SQLITE_OK) {
    const platform::AnsiString message = platform::Utf8ToAnsi(
        (sqlite3_errcode(db_.get()) & 0xff) == SQLITE_BUSY || !error ? LastMessage(db_.get())
                                                                     : std::string(error));
    sqlite3_free(error);
    throw platform::EDatabaseError(message);
  }
}

namespace {

bool OnlyBlanks(const char* from, const char* to) {
  for (; from < to; ++from)
    if (*from != ' ' && *from != '\t' && *from != '\n' && *from != '\r' && *from != '\f')
      return false;
  return true;
}

}  // namespace

SqliteStatement SqliteConnection::Prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const char* const end = sql.data() + sql.size();
  if (sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()), 0, &raw, &tail) !=
      SQLITE_OK)
    RaiseSqliteError(db_.get());
  SqliteStatement statement(raw);
  if (!statement)
    throw platform::EDatabaseError(platform::Utf8ToAnsi(Tr("The SQL text holds no statement")));

  // Whatever follows the first statement must be blanks or comments.
  if (tail && !OnlyBlanks(tail, end)) {
    sqlite3_stmt* next = nullptr;
    if (sqlite3_prepare_v3(db_.get(), tail, static_cast<int>(end - tail), 0, &next, nullptr) !=
        SQLITE_OK)
      RaiseSqliteError(db_.get());
    if (next) {
      sqlite3_finalize(next);
      throw platform::EDatabaseError(
          platform::Utf8ToAnsi(Tr("Only one SQL statement is allowed per query")));
    }
  }
  if (guard_ && !sqlite3_stmt_readonly(statement.get()))
    throw platform::EDatabaseError(platform::Utf8ToAnsi(sqlite3_errstr(SQLITE_READONLY)));
  return statement;
}

void SqliteConnection::BeginRead() {
  if (!sqlite3_get_autocommit(db_.get())) return;
  Execute("BEGIN");
  snapshot_ = ++last_snapshot_;
}

std::uint64_t SqliteConnection::Snapshot() const {
  // SQLite may end a transaction by itself after some errors.
  return snapshot_ && !sqlite3_get_autocommit(db_.get()) ? snapshot_ : 0;
}

void SqliteConnection::EndRead() noexcept {
  snapshot_ = 0;
  if (sqlite3_get_autocommit(db_.get())) return;
  try {
    Execute("COMMIT");
  } catch (const platform::Exception&) {
    try {
      Execute("ROLLBACK");
    } catch (const platform::Exception&) {
    }
  }
}

}  // namespace host

#include "host/sqlite/sqlite_sample.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "host/registry/errors.h"
#include "host/registry/i18n.h"
#include "platform/locale_text.h"

namespace host {
namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE documents (doc_id INTEGER PRIMARY KEY, doc_idtxt TEXT, doc_dtzav DATE, cfrom TEXT,
  cor_city TEXT, doc_about TEXT, res_Request TEXT, doc_dtEnd DATE, doc_dtClose DATETIME,
  Regind_txt TEXT);
CREATE TABLE resols (id INTEGER PRIMARY KEY, res_id INTEGER NOT NULL, res_resname TEXT,
  data_req DATETIME, res_txt_req TEXT, res_enddate DATETIME, res_c2 TEXT, data_ans DATETIME);
CREATE INDEX resols_res_id ON resols(res_id);
)sql";

// Word stock, in the code page so that lengths count characters.
// Binds a text, or NULL when there is none.
void BindText(sqlite3_stmt* stmt, int index, const std::optional<std::string>& value) {
  if (value)
    sqlite3_bind_text(stmt, index, value->data(), static_cast<int>(value->size()),
                      SQLITE_TRANSIENT);
  else
    sqlite3_bind_null(stmt, index);
}

}  // namespace

void CreateSqliteRegistrySchema(SqliteConnection& db) { db.Execute(kSchema); }

void FillSqliteSampleRegistry(SqliteConnection& db, const SampleParameters& parameters) {
  // The first value of each row is the integer key (doc_id, res_id); the rest are texts.
  const auto bind = [](SqliteStatement& statement, const SampleRow& row) {
    sqlite3_stmt* stmt = statement.get();
    sqlite3_bind_int64(stmt, 1, std::stoll(*row[0]));
    for (std::size_t i = 1; i < row.size(); ++i) BindText(stmt, static_cast<int>(i) + 1, row[i]);
    statement.Step();
    statement.Reset();
  };
  db.Execute("BEGIN");
  try {
    SqliteStatement documents = db.Prepare("INSERT INTO documents VALUES (?,?,?,?,?,?,?,?,?,?)");
    SqliteStatement tasks = db.Prepare(
        "INSERT INTO resols (res_id, res_resname, data_req, res_txt_req, res_enddate, res_c2, "
        "data_ans) VALUES (?,?,?,?,?,?,?)");
    MakeSampleRows(
        parameters, [&](const SampleRow& row) { bind(documents, row); },
        [&](const SampleRow& row) { bind(tasks, row); });
    db.Execute("COMMIT");
  } catch (...) {
    // SQLite has rolled back by itself after some failures (a full disk): then the failure is
    // what the user must see, not that there is nothing left to roll back.
    if (!sqlite3_get_autocommit(db.get())) {
      try {
        db.Execute("ROLLBACK");
      } catch (const platform::Exception&) {
      }
    }
    throw;
  }
}

void WriteSqliteSampleRegistry(const std::string& path, const SampleParameters& parameters,
                               bool replace) {
  const auto failure = [&](const std::string& why) {
    return HostError(Fill(Tr("cannot write {}: {}"), {FromLocale(path), why}));
  };
  // The file written in the end: a symbolic link stays a link, and with `replace` the file it
  // points to is written in its place.
  std::string target = path;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) throw failure(Tr("it is a folder"));
    if (!replace) throw failure(Tr("it exists; give --force to replace it"));
    if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      const std::filesystem::path resolved = std::filesystem::canonical(path, ec);
      if (ec)
        throw failure(Fill(Tr("it is a symbolic link to a file that cannot be reached ({})"),
                           {FromLocale(ec.message())}));
      target = resolved.string();
      if (::stat(target.c_str(), &st) != 0) throw failure(platform::SystemErrorText(errno));
    }
    if (S_ISDIR(st.st_mode)) throw failure(Tr("it is a link to a folder"));
    if (!S_ISREG(st.st_mode)) throw failure(Tr("it is not a regular file"));
  }
  const std::string partial = target + ".partial";
  // Made here first, so that a folder that cannot be written gives the system's reason.
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw failure(platform::SystemErrorText(errno));
  ::close(fd);
  try {
    {
      SqliteConnection db = SqliteConnection::OpenForWriting(partial);
      db.Execute("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;");
      CreateSqliteRegistrySchema(db);
      FillSqliteSampleRegistry(db, parameters);
    }
    // Without `replace`, a file that appeared meanwhile is kept all the same.
    if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, target.c_str(),
                    replace ? 0 : RENAME_NOREPLACE) != 0)
      throw failure(errno == EEXIST ? std::string(Tr("it exists; give --force to replace it"))
                                    : platform::SystemErrorText(errno));
  } catch (const platform::Exception& e) {
    ::unlink(partial.c_str());
    if (dynamic_cast<const HostError*>(&e)) throw;
    throw failure(e.what());
  }
}

}  // namespace host

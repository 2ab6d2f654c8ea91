// The host query service that the documents dataset carries in its Tag: it runs the plug-in's SQL
// on the registry's read-only connection and hands back the result by name.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "host/notices.h"
#include "host/sql_shape.h"
#include "host/sqldataset.h"
#include "host/sqlite.h"
#include "platform/db.h"

namespace host {

class SqlQueryService : public platform::TQueryService {
 public:
  // Queries run on `connection` (read-only, so a statement that writes is refused), inside its
  // read transaction when one is open. Failures are also told to `notices`.
  SqlQueryService(Connection& connection, Notices& notices);
  ~SqlQueryService() override;

  // Runs `sql` (Windows-1251), which must hold exactly one statement, and returns its result on
  // the first row. Opening a name that is open already replaces its earlier result. `flag` is
  // accepted and not used. Raises EDatabaseError with SQLite's message when SQLite rejects the
  // statement, and when the text holds a second statement or the statement would write.
  //
  // Inside one snapshot of the connection (its read transaction) the service keeps a prepared
  // statement for every SqlShape it has seen and binds the literals of the next text of that
  // shape, and answers a text that it read to the end a short while ago from a copy of its rows.
  // Both belong to the snapshot: once it ends, the first query drops them.
  platform::TDataSet* OpenQuery(const platform::AnsiString& name, const platform::AnsiString& sql,
                                int flag) override;
  // Releases the result opened under `name` (names match ignoring case); an unknown name is
  // passed over.
  void CloseQuery(const platform::AnsiString& name) override;

  // Results open at present.
  std::size_t OpenCount() const { return open_.size(); }

  // How the queries so far were answered.
  struct Counts {
    std::size_t prepared = 0;  // statements prepared from a text or a shape
    std::size_t bound = 0;     // kept statements run again with the literals of a new text
    std::size_t replayed = 0;  // results answered from the copy of an earlier one
  };
  const Counts& counts() const { return counts_; }

 private:
  // Every statement of the service is made here and given back to Recycle, so that the kept
  // statements of the snapshot can take their place.
  Statement Acquire(const platform::AnsiString& sql);
  void Recycle(Statement statement);
  Statement Prepare(std::string_view sql);
  // The kept statement of `shape` with its literals bound; an empty one when the shape is not
  // shared. `text` is the whole text, which the first use of a shape prepares as well.
  Statement Shared(const SqlShape& shape, const std::string& text);
  std::shared_ptr<const RecordedRows> Remembered(const platform::AnsiString& sql) const;
  void Remember(const platform::AnsiString& sql, std::shared_ptr<const RecordedRows> rows);
  // Empties the caches unless they belong to the connection's present snapshot; true while one
  // is open.
  bool InSnapshot();

  struct Entry {
    platform::AnsiString name;
    platform::AnsiString sql;
    std::unique_ptr<SqlDataSet> result;
  };
  std::vector<Entry>::iterator Find(const platform::AnsiString& name);

  struct TextHash : std::hash<std::string_view> {
    using is_transparent = void;
  };
  struct Result {
    platform::AnsiString sql;
    std::shared_ptr<const RecordedRows> rows;
  };
  // A copy of a result is kept only while its rows stay within this size.
  static constexpr std::size_t kRecordedBytes = 64 * 1024;

  Connection& connection_;
  Notices& notices_;
  std::vector<Entry> open_;
  Counts counts_;
  // The caches, valid in snapshot_ (0: none is open): a statement per shape, by its Key (an empty
  // one while it is lent out); shapes that are not shared; the latest results, newest first.
  std::uint64_t snapshot_ = 0;
  std::unordered_map<std::string, Statement, TextHash, std::equal_to<>> statements_;
  std::unordered_set<std::string, TextHash, std::equal_to<>> unshared_;
  std::array<Result, 4> results_;
};

}  // namespace host

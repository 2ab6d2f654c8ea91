// The host query service that the documents dataset carries in its Tag: it runs the plug-in's SQL
// on the registry's read-only connection and hands back the result by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/registry/notices.h"
#include "host/sqlite/sqlite_connection.h"
#include "host/sqlite/sqlite_dataset.h"
#include "platform/db.h"

namespace host {

class SqlShape;
class SqliteReadAhead;

class SqliteQueryService : public platform::TQueryService {
 public:
  // Queries run on `connection` (read-only, so a statement that writes is refused), inside its
  // read transaction when one is open. Failures are also told to `notices`.
  SqliteQueryService(SqliteConnection& connection, Notices& notices);
  ~SqliteQueryService() override;

  // Runs `sql` (Windows-1251), which must hold exactly one statement, and returns its result on
  // the first row. Opening a name that is open already replaces its earlier result. `flag` is
  // accepted and not used. Raises EDatabaseError with SQLite's message when SQLite rejects the
  // statement, and when the text holds a second statement or the statement would write.
  //
  // Inside one snapshot of the connection (its read transaction) the service keeps, for every
  // SqlShape seen twice, a prepared statement with its dataset and runs the next text of that
  // shape by binding its literals; and it answers a text that it read to the end a short while
  // ago from a copy of its rows. Both belong to the snapshot: once it ends, the first query
  // drops them.
  //
  // Given the documents (SetDocuments), when a kept shape with one literal is run with the
  // integer of a documents column on the current document, the service starts reading the
  // shape's results for the next documents ahead (SqliteReadAhead), and answers the texts that
  // then come with the same literals there from the rows read ahead.
  platform::TDataSet* OpenQuery(const platform::AnsiString& name, const platform::AnsiString& sql,
                                int flag) override;
  // Releases the result opened under `name` (names match ignoring case); an unknown name is
  // passed over.
  void CloseQuery(const platform::AnsiString& name) override;

  // The documents dataset the plug-in walks, as it was made: `sql` (UTF-8) with `parameters`
  // bound as texts. It must outlive the service's use of it, up to EndRead.
  struct Documents {
    const SqliteDataSet* dataset = nullptr;
    std::string sql;
    std::vector<std::string> parameters;
  };
  void SetDocuments(Documents documents) { documents_ = std::move(documents); }
  // Whether to read ahead on a second connection at all (on unless told otherwise).
  void SetReadAhead(bool read_ahead) { read_ahead_ = read_ahead; }
  // Stops reading ahead; call before the connection's read transaction ends, so that the second
  // connection does not hold the registry's file beyond it.
  void EndRead() noexcept;

  // Results open at present.
  std::size_t OpenCount() const { return open_.size(); }

  // How the queries so far were answered.
  struct Counts {
    std::size_t prepared = 0;    // statements prepared from a text or a shape
    std::size_t bound = 0;       // kept statements run again with the literals of a new text
    std::size_t replayed = 0;    // results answered from the copy of an earlier one
    std::size_t read_ahead = 0;  // results answered from rows read ahead
  };
  const Counts& counts() const { return counts_; }
  // The reading ahead of the present snapshot while there is one; else nullptr.
  const SqliteReadAhead* ahead() const;

 private:
  // A result handed out under a name. `kept` is set for a kept dataset (the number of its
  // shape's place among the kept ones), which goes back there when it is closed; a dataset made
  // for one query goes.
  struct Entry {
    platform::AnsiString name;
    platform::AnsiString sql;
    std::uint64_t kept = 0;
    std::unique_ptr<SqliteDataSet> result;
  };
  // What the service keeps within one snapshot (see OpenQuery), and a result remembered there.
  struct Caches;
  struct Kept;
  struct Result;

  std::vector<Entry>::iterator Find(const platform::AnsiString& name);
  // Empties the caches unless they belong to the connection's present snapshot; true while one
  // is open.
  bool InSnapshot();
  SqliteStatement Prepare(std::string_view sql);
  // A dataset that runs `sql`: a kept one with the text's literals bound (`kept` set), or one
  // made for this query.
  std::unique_ptr<SqliteDataSet> Run(const platform::AnsiString& sql, std::uint64_t& kept);
  // A dataset on rows that were read before: the kept one that read them if it is free (`kept`
  // set), else one made for them.
  std::unique_ptr<SqliteDataSet> Replay(const Result& result, std::uint64_t& kept);
  // The rows read ahead for the text being run, of `shape` on the kept `dataset`; nullptr when
  // there are none, after starting to read ahead when this is the first chance to.
  std::shared_ptr<const RecordedRows> ReadAhead(const SqlShape& shape, SqliteDataSet& dataset);
  const Result* Remembered(const platform::AnsiString& sql) const;
  void Remember(Result result);
  // The kept dataset's place by the Key of its shape, or by its number; nullptr when none.
  Kept* KeptByKey(std::string_view key);
  Kept* KeptByNumber(std::uint64_t number);
  void Forget(std::uint64_t number);

  SqliteConnection& connection_;
  Notices& notices_;
  std::vector<Entry> open_;
  Counts counts_;
  Documents documents_;
  bool read_ahead_ = true;
  std::unique_ptr<Caches> caches_;
};

}  // namespace host

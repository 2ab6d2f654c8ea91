// The host query service that the documents dataset carries in its Tag: it runs the plug-in's SQL
// on the registry's read-only connection and hands back the result by name.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "host/notices.h"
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
  platform::TDataSet* OpenQuery(const platform::AnsiString& name, const platform::AnsiString& sql,
                                int flag) override;
  // Releases the result opened under `name` (names match ignoring case); an unknown name is
  // passed over.
  void CloseQuery(const platform::AnsiString& name) override;

  // Results open at present.
  std::size_t OpenCount() const { return open_.size(); }

 private:
  // Every statement of the service is made here and given back to Recycle, so that a cache of
  // prepared statements can take their place.
  Statement Acquire(const platform::AnsiString& sql);
  void Recycle(Statement statement);

  using Entry = std::pair<platform::AnsiString, std::unique_ptr<SqlDataSet>>;
  std::vector<Entry>::iterator Find(const platform::AnsiString& name);

  Connection& connection_;
  Notices& notices_;
  std::vector<Entry> open_;
};

}  // namespace host

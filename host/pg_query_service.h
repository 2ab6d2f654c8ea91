// The host query service over PostgreSQL: it runs the plug-in's SQL inside the export's read-only
// transaction and hands back the result by name.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/notices.h"
#include "host/pg_connection.h"
#include "host/pg_dataset.h"
#include "platform/db.h"

namespace host {

class PgQueryService : public platform::TQueryService {
 public:
  // Queries run on `connection`, inside its read transaction (started when none is open), so a
  // statement that writes is refused by the server. Failures are also told to `notices`.
  PgQueryService(PgConnection& connection, Notices& notices);
  ~PgQueryService() override;

  // Runs `sql` (Windows-1251), which must hold exactly one statement, and returns its result,
  // read whole, on the first row. Texts that differ only in integer literals share one statement,
  // prepared on the server once and run with the literals as parameters. Opening a name that is
  // open already replaces its earlier result. `flag` is accepted and not used. Raises
  // EDatabaseError with the server's message when it rejects the statement (a second statement,
  // a write), and refuses statements that would end the transaction or change the session
  // (COMMIT, SET, CLOSE and the like). A failed statement leaves the transaction as it was.
  platform::TDataSet* OpenQuery(const platform::AnsiString& name, const platform::AnsiString& sql,
                                int flag) override;
  // Releases the result opened under `name` (names match ignoring case); an unknown name is
  // passed over.
  void CloseQuery(const platform::AnsiString& name) override;

  // Results open at present, and statements prepared on the server so far.
  std::size_t OpenCount() const { return open_.size(); }
  std::size_t PreparedCount() const { return prepared_.size(); }

 private:
  // Runs one statement in a savepoint of its own: an error rolls back to it, and the read
  // transaction, with the documents' cursor, goes on.
  PgResult Run(const std::string& sql);

  using Entry = std::pair<platform::AnsiString, std::unique_ptr<PgDataSet>>;
  std::vector<Entry>::iterator Find(const platform::AnsiString& name);

  PgConnection& connection_;
  Notices& notices_;
  std::vector<Entry> open_;
  // Statement names by the shape of their text.
  std::unordered_map<std::string, std::string> prepared_;
};

}  // namespace host

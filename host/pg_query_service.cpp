/*
 * Executes one SQL text at a time and keeps each result open under a name. OpenQuery drops the
 * name's earlier result, has Run execute the text and stores the new dataset once it stands on its
 * first row. Run turns away certain statements by their first word, then sends the rest in a
 * pipeline between a savepoint and its release. `prepared_` outlasts the single query: it maps a
 * text's shape to the server statement that later texts of that shape reuse.
 */
#include "host/pg_query_service.h"

#include <algorithm>
#include <array>
#include <optional>

#include "host/sql_shape.h"
#include "platform/exceptions.h"

namespace host {
namespace {

constexpr const char* kSavepoint = "SAVEPOINT docreg_query";
constexpr const char* kRelease = "RELEASE SAVEPOINT docreg_query";
constexpr Oid kInt8 = 20;

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// The statement's first word in capitals, past blanks, comments and opening parentheses.
std::string FirstWord(std::string_view sql) {
  std::size_t at = 0;
  while (at < sql.size()) {
    const char c = sql[at];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '(') {
      ++at;
    } else if (sql.substr(at, 2) == "--") {
      // Without a newline `at` becomes npos, which ends the loop and leaves the word empty.
      at = sql.find('\n', at);
    } else if (sql.substr(at, 2) == "/*") {
      // Block comments nest.
      int depth = 0;
      do {
        if (sql.substr(at, 2) == "/*") {
          ++depth;
          at += 2;
        } else if (sql.substr(at, 2) == "*/") {
          --depth;
          at += 2;
        } else {
          ++at;
        }
      } while (depth > 0 && at < sql.size());
    } else {
      break;
    }
  }
  std::string word;
  for (; at < sql.size() && IsWordChar(sql[at]); ++at)
    word += static_cast<char>(sql[at] >= 'a' && sql[at] <= 'z' ? sql[at] - 'a' + 'A' : sql[at]);
  return word;
}

// What would end or split the export's transaction, move or close its cursor, drop the host's
// prepared statements or change the session under them.
bool IsRefused(std::string_view word) {
  // The size must match the number of words: a spare element would be an empty view and refuse
  // every text whose first word comes out empty.
  static constexpr std::array<std::string_view, 17> kRefused = {
      "ABORT", "BEGIN",   "CLOSE",   "COMMIT",   "COPY",      "DEALLOCATE",
      "DISCARD", "END",   "FETCH",   "MOVE",     "PREPARE",   "RELEASE",
      "RESET", "ROLLBACK", "SAVEPOINT", "SET",   "START"};
  return std::find(kRefused.begin(), kRefused.end(), word) != kRefused.end();
}

// Commands the server skipped after an earlier error in the pipeline count as failed too, as does
// a missing result.
bool Succeeded(const PgResult& result) {
  if (!result) return false;
  const ExecStatusType status = PQresultStatus(result.get());
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

// The results of the commands sent in one pipeline, one each (the last the server gave), and
// whether the pipeline's end arrived.
struct Exchange {
  std::vector<PgResult> results;
  bool synced = false;
};

// `commands` must equal the number sent before the sync. PQgetResult gives null after each
// command's results, which is what moves the loop to the next slot; a command that got no answer
// keeps a null result.
Exchange Collect(PGconn* connection, std::size_t commands) {
  Exchange exchange;
  exchange.results.resize(commands);
  for (PgResult& result : exchange.results)
    while (PGresult* r = PQgetResult(connection)) result = PgResult(r);
  const PgResult end(PQgetResult(connection));
  exchange.synced = end && PQresultStatus(end.get()) == PGRES_PIPELINE_SYNC;
  PQexitPipelineMode(connection);
  return exchange;
}

}  // namespace

PgQueryService::PgQueryService(PgConnection& connection, Notices& notices)
    : connection_(connection), notices_(notices) {}

PgQueryService::~PgQueryService() = default;

std::vector<PgQueryService::Entry>::iterator PgQueryService::Find(
    const platform::AnsiString& name) {
  return std::find_if(open_.begin(), open_.end(),
                      [&](const Entry& e) { return platform::SameText(e.first, name); });
}

PgResult PgQueryService::Run(const std::string& sql) {
  const std::string word = FirstWord(sql);
  if (IsRefused(word))
    throw platform::EDatabaseError(
        platform::Utf8ToAnsi(word + " is not allowed inside the export's read transaction"));
  // SAVEPOINT works only inside a transaction block, so one must be open before the pipeline
  // starts.
  connection_.BeginRead();
  PGconn* const connection = connection_.get();

  const std::optional<SqlShape> shape = SqlShape::Of(sql);
  std::string statement;
  bool prepare = false;
  std::vector<std::string> literals;
  if (shape) {
    const auto [it, added] = prepared_.try_emplace(shape->Key());
    // Only the entry just added is ever erased, so the size gives a fresh number: with two kept, a
    // third that fails to prepare frees docreg_query_3 for the next shape.
    if (added) it->second = "docreg_query_" + std::to_string(prepared_.size());
    statement = it->second;
    prepare = added;
    for (const std::int64_t literal : shape->Literals()) literals.push_back(std::to_string(literal));
  }
  std::vector<const char*> values;
  // Pointers are taken only once `literals` is complete, since its growth would move the strings.
  for (const std::string& l : literals) values.push_back(l.c_str());
  const int parameters = static_cast<int>(values.size());

  // One round trip: savepoint, (prepare,) run, release.
  if (!PQenterPipelineMode(connection)) RaisePgError(nullptr, connection);
  PQsendQueryParams(connection, kSavepoint, 0, nullptr, nullptr, nullptr, nullptr, 0);
  if (prepare) {
    const std::vector<Oid> types(values.size(), kInt8);
    PQsendPrepare(connection, statement.c_str(),
                  shape->Text([](int i) { return "$" + std::to_string(i); }).c_str(), parameters,
                  types.data());
  }
  // Both calls use the extended protocol, which takes a single statement, so a text with two is
  // rejected by the server.
  if (shape)
    PQsendQueryPrepared(connection, statement.c_str(), parameters, values.data(), nullptr,
                        nullptr, 0);
  else
    PQsendQueryParams(connection, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
  // Queued before the outcome is known: if the query fails, the server skips the release and the
  // savepoint is still there to go back to.
  PQsendQueryParams(connection, kRelease, 0, nullptr, nullptr, nullptr, nullptr, 0);
  PQpipelineSync(connection);
  Exchange exchange = Collect(connection, prepare ? 4 : 3);
  std::vector<PgResult>& results = exchange.results;
  // The results are savepoint 0, prepare 1, query 2, release 3, or savepoint 0, query 1, release 2
  // when nothing is prepared.
  const std::size_t query = prepare ? 2 : 1;

  if (prepare && !Succeeded(results[1])) prepared_.erase(shape->Key());
  // The first failure holds the real error; those after it were merely skipped.
  const auto failed = std::find_if(results.begin(), results.end(),
                                   [](const PgResult& r) { return !Succeeded(r); });
  if (failed == results.end() && exchange.synced) return std::move(results[query]);
  // Without the savepoint there is nothing to go back to. ROLLBACK TO keeps the savepoint, hence
  // the RELEASE after it.
  if (Succeeded(results[0]))
    connection_.Execute("ROLLBACK TO SAVEPOINT docreg_query; RELEASE SAVEPOINT docreg_query");
  RaisePgError(failed == results.end() ? nullptr : failed->get(), connection);
}

platform::TDataSet* PgQueryService::OpenQuery(const platform::AnsiString& name,
                                              const platform::AnsiString& sql, int) {
  // Closed first, so the old result is gone even when the new query fails.
  CloseQuery(name);
  try {
    auto result = std::make_unique<PgDataSet>(Run(platform::AnsiToUtf8(sql)), notices_);
    result->First();
    // `open_` owns the dataset: the returned pointer is good until the name is closed or opened
    // again, and growth of the vector does not move the dataset itself.
    open_.emplace_back(name, std::move(result));
    return open_.back().second.get();
  } catch (const platform::Exception& error) {
    notices_.NoteFailedQuery(error);
    throw;
  }
}

void PgQueryService::CloseQuery(const platform::AnsiString& name) {
  const auto it = Find(name);
  if (it != open_.end()) open_.erase(it);
}

}  // namespace host

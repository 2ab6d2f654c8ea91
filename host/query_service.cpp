#include "host/query_service.h"

#include <algorithm>
#include <cstring>

#include "platform/exceptions.h"

namespace host {
namespace {

// True when the two statements give columns of the same names and declared types: an integer
// that stood in the select list would show in a name.
bool SameColumns(sqlite3_stmt* a, sqlite3_stmt* b) {
  const int columns = sqlite3_column_count(a);
  if (columns != sqlite3_column_count(b)) return false;
  const auto same = [](const char* x, const char* y) { return x == y || (x && y && std::strcmp(x, y) == 0); };
  for (int i = 0; i < columns; ++i)
    if (!same(sqlite3_column_name(a, i), sqlite3_column_name(b, i)) ||
        !same(sqlite3_column_decltype(a, i), sqlite3_column_decltype(b, i)))
      return false;
  return true;
}

}  // namespace

SqlQueryService::SqlQueryService(Connection& connection, Notices& notices)
    : connection_(connection), notices_(notices) {}

SqlQueryService::~SqlQueryService() {
  while (!open_.empty()) CloseQuery(open_.back().name);
}

std::vector<SqlQueryService::Entry>::iterator SqlQueryService::Find(
    const platform::AnsiString& name) {
  return std::find_if(open_.begin(), open_.end(),
                      [&](const Entry& e) { return platform::SameText(e.name, name); });
}

bool SqlQueryService::InSnapshot() {
  const std::uint64_t snapshot = connection_.Snapshot();
  if (snapshot != snapshot_) {
    statements_.clear();
    unshared_.clear();
    results_.fill({});
    snapshot_ = snapshot;
  }
  return snapshot_ != 0;
}

Statement SqlQueryService::Prepare(std::string_view sql) {
  Statement statement = connection_.Prepare(sql);
  ++counts_.prepared;
  return statement;
}

Statement SqlQueryService::Shared(const SqlShape& shape, const std::string& text) {
  const std::string& key = shape.Key();
  if (unshared_.find(key) != unshared_.end()) return {};
  const auto kept = statements_.find(key);
  if (kept == statements_.end()) {
    // The first text of its shape: prepared whole, as it stands, and its shape kept for the next
    // ones when both give the same columns. A shape that SQLite refuses is not shared; the text
    // itself then gives the error.
    Statement shaped;
    try {
      shaped = Prepare(key);
    } catch (const platform::Exception&) {
    }
    Statement whole = Prepare(text);
    if (shaped && SameColumns(shaped.get(), whole.get()))
      statements_.emplace(key, std::move(shaped));
    else
      unshared_.insert(key);
    return whole;
  }
  if (!kept->second) return {};  // lent out: another result of the shape is open
  Statement statement = std::move(kept->second);
  const std::vector<std::int64_t>& literals = shape.Literals();
  for (std::size_t i = 0; i < literals.size(); ++i)
    if (sqlite3_bind_int64(statement.get(), static_cast<int>(i + 1),
                           static_cast<sqlite3_int64>(literals[i])) != SQLITE_OK)
      RaiseSqliteError(connection_.get());
  ++counts_.bound;
  return statement;
}

Statement SqlQueryService::Acquire(const platform::AnsiString& sql) {
  const std::string text = platform::AnsiToUtf8(sql);
  if (InSnapshot())
    if (const std::optional<SqlShape> shape = SqlShape::Of(text))
      if (Statement statement = Shared(*shape, text)) return statement;
  return Prepare(text);
}

void SqlQueryService::Recycle(Statement statement) {
  if (!statement || !InSnapshot()) return;
  // A kept statement goes back to its empty place; any other is finalized here.
  const auto kept = statements_.find(std::string_view(sqlite3_sql(statement.get())));
  if (kept != statements_.end() && !kept->second) kept->second = std::move(statement);
}

std::shared_ptr<const RecordedRows> SqlQueryService::Remembered(const platform::AnsiString& sql) const {
  for (const Result& r : results_)
    if (r.rows && r.sql == sql) return r.rows;
  return nullptr;
}

void SqlQueryService::Remember(const platform::AnsiString& sql, std::shared_ptr<const RecordedRows> rows) {
  std::move_backward(results_.begin(), results_.end() - 1, results_.end());
  results_.front() = {sql, std::move(rows)};
}

platform::TDataSet* SqlQueryService::OpenQuery(const platform::AnsiString& name,
                                               const platform::AnsiString& sql, int) {
  CloseQuery(name);
  try {
    std::unique_ptr<SqlDataSet> result;
    const bool in_snapshot = InSnapshot();
    if (in_snapshot)
      if (auto rows = Remembered(sql)) {
        result = std::make_unique<SqlDataSet>(connection_, std::move(rows), notices_);
        ++counts_.replayed;
      }
    if (!result) {
      result = std::make_unique<SqlDataSet>(connection_, Acquire(sql), notices_);
      if (in_snapshot) result->Record(kRecordedBytes);
    }
    result->First();
    open_.push_back({name, sql, std::move(result)});
    return open_.back().result.get();
  } catch (const platform::Exception& error) {
    notices_.NoteFailedQuery(error);
    throw;
  }
}

void SqlQueryService::CloseQuery(const platform::AnsiString& name) {
  const auto it = Find(name);
  if (it == open_.end()) return;
  Entry entry = std::move(*it);
  open_.erase(it);
  if (auto rows = entry.result->Recorded(); rows && InSnapshot()) Remember(entry.sql, std::move(rows));
  Recycle(entry.result->TakeStatement());
}

}  // namespace host

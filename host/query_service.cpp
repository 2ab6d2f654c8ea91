#include "host/query_service.h"

#include <algorithm>

#include "platform/exceptions.h"

namespace host {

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
    kept_.clear();
    seen_.clear();
    unshared_.clear();
    results_.fill({});
    last_shape_.reset();
    snapshot_ = snapshot;
  }
  return snapshot_ != 0;
}

Statement SqlQueryService::Prepare(std::string_view sql) {
  Statement statement = connection_.Prepare(sql);
  ++counts_.prepared;
  return statement;
}

SqlQueryService::Columns SqlQueryService::ColumnsOf(sqlite3_stmt* statement) {
  Columns columns;
  for (int i = 0; i < sqlite3_column_count(statement); ++i) {
    const char* name = sqlite3_column_name(statement, i);
    const char* declared = sqlite3_column_decltype(statement, i);
    // A declared type is one word or a few: no zero byte can stand in one.
    columns.push_back(std::string(name ? name : "") + '\0' + (declared ? declared : "\x01"));
  }
  return columns;
}

std::unique_ptr<SqlDataSet> SqlQueryService::Run(const platform::AnsiString& sql,
                                                 std::string& key) {
  // A text in ASCII reads the same in UTF-8.
  std::string converted;
  std::string_view text(sql.data(), sql.size());
  if (std::any_of(sql.begin(), sql.end(),
                  [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    converted = platform::AnsiToUtf8(sql);
    text = converted;
  }
  const auto made = [&](Statement statement) {
    return std::make_unique<SqlDataSet>(connection_, std::move(statement), notices_);
  };
  // The shape of the text before is tried first: the next text of a shape matches it.
  const SqlShape* shape = nullptr;
  if (InSnapshot()) {
    if (last_shape_ && last_shape_->Match(text, literals_)) {
      shape = &*last_shape_;
    } else if ((last_shape_ = SqlShape::Of(text, SqlDialect::kSqlite))) {
      shape = &*last_shape_;
      literals_ = shape->Literals();
    }
  }
  if (!shape || unshared_.find(shape->Key()) != unshared_.end()) return made(Prepare(text));

  if (const auto kept = kept_.find(shape->Key()); kept != kept_.end()) {
    if (!kept->second) return made(Prepare(text));  // lent out: another result of the shape is open
    std::unique_ptr<SqlDataSet> result = std::move(kept->second);
    result->Rebind(literals_);
    ++counts_.bound;
    key = shape->Key();
    return result;
  }

  const auto seen = seen_.find(shape->Key());
  if (seen == seen_.end()) {
    // The first text of its shape runs as it stands; a shape seen once is not worth a statement.
    Statement whole = Prepare(text);
    if (seen_.size() < kShapes) seen_.emplace(shape->Key(), ColumnsOf(whole.get()));
    return made(std::move(whole));
  }
  // The second: the shape gets a statement of its own, kept when it names the columns as the
  // first text did (an integer in the select list would show in a name). A shape that SQLite
  // refuses is not kept either; the text itself then gives the error.
  const Columns columns = std::move(seen->second);
  seen_.erase(seen);
  Statement shaped;
  if (kept_.size() < kShapes) {
    try {
      shaped = Prepare(shape->Key());
    } catch (const platform::Exception&) {
    }
  }
  if (!shaped || ColumnsOf(shaped.get()) != columns) {
    if (shaped && unshared_.size() < kShapes) unshared_.insert(shape->Key());
    return made(Prepare(text));
  }
  std::unique_ptr<SqlDataSet> result = made(std::move(shaped));
  result->Rebind(literals_);
  kept_.emplace(shape->Key(), nullptr);
  key = shape->Key();
  return result;
}

std::unique_ptr<SqlDataSet> SqlQueryService::Replay(const Result& result, std::string& key) {
  ++counts_.replayed;
  if (!result.key.empty())
    if (const auto kept = kept_.find(result.key); kept != kept_.end() && kept->second) {
      std::unique_ptr<SqlDataSet> dataset = std::move(kept->second);
      dataset->Replay(result.rows);
      key = result.key;
      return dataset;
    }
  return std::make_unique<SqlDataSet>(connection_, result.rows, notices_);
}

const SqlQueryService::Result* SqlQueryService::Remembered(const platform::AnsiString& sql) const {
  for (const Result& r : results_)
    if (r.rows && r.sql == sql) return &r;
  return nullptr;
}

void SqlQueryService::Remember(Result result) {
  std::move_backward(results_.begin(), results_.end() - 1, results_.end());
  results_.front() = std::move(result);
}

platform::TDataSet* SqlQueryService::OpenQuery(const platform::AnsiString& name,
                                               const platform::AnsiString& sql, int) {
  CloseQuery(name);
  try {
    std::string key;
    std::unique_ptr<SqlDataSet> result;
    const Result* remembered = InSnapshot() ? Remembered(sql) : nullptr;
    if (remembered) {
      result = Replay(*remembered, key);
    } else {
      result = Run(sql, key);
      if (InSnapshot()) result->Record(kRecordedBytes);
    }
    try {
      result->First();
    } catch (...) {
      // A kept dataset that failed is not kept any more.
      if (!key.empty()) kept_.erase(key);
      throw;
    }
    open_.push_back({name, sql, std::move(key), std::move(result)});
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
  if (!InSnapshot()) return;
  if (auto rows = entry.result->Recorded()) Remember({entry.sql, entry.key, std::move(rows)});
  if (entry.key.empty()) return;
  const auto kept = kept_.find(entry.key);
  if (kept == kept_.end() || kept->second) return;
  // Kept only as it was made: a dataset whose handlers, tag or controls were changed goes.
  SqlDataSet& dataset = *entry.result;
  bool untouched = dataset.Tag() == nullptr && !dataset.ControlsDisabled();
  for (int i = 0; untouched && i < dataset.FieldCount(); ++i)
    untouched = !dataset.Fields(i).OnGetText;
  if (!untouched) {
    kept_.erase(kept);
    return;
  }
  dataset.Rest();
  kept->second = std::move(entry.result);
}

}  // namespace host

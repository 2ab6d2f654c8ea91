#include "host/sqlite/sqlite_query_service.h"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "host/registry/sql_shape.h"
#include "platform/exceptions.h"

namespace host {
namespace {

struct TextHash : std::hash<std::string_view> {
  using is_transparent = void;
};
template <typename Value>
using TextMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;

// The columns of a statement as names and declared types, to tell whether a shape names its
// columns as the whole text did.
using Columns = std::vector<std::string>;

Columns ColumnsOf(sqlite3_stmt* statement) {
  Columns columns;
  for (int i = 0; i < sqlite3_column_count(statement); ++i) {
    const char* name = sqlite3_column_name(statement, i);
    const char* declared = sqlite3_column_decltype(statement, i);
    // A declared type is one word or a few: no zero byte can stand in one.
    columns.push_back(std::string(name ? name : "") + '\0' + (declared ? declared : "\x01"));
  }
  return columns;
}

// Shapes kept, seen once and refused, each up to this many; a copy of a result is kept only
// while its rows stay within this size.
constexpr std::size_t kShapes = 16;
constexpr std::size_t kRecordedBytes = std::size_t{64} * 1024;

}  // namespace

struct SqliteQueryService::Result {
  platform::AnsiString sql;
  std::string key;  // of the kept dataset that read the rows; empty for another one
  std::shared_ptr<const RecordedRows> rows;
};

// The caches, valid in `snapshot` (0: none is open): the kept dataset of a shape by its Key
// (nullptr while it is lent out); the columns of the one text seen of a shape; shapes whose
// statement would name its columns differently from their texts; the latest results, newest
// first. Then the shape of the latest text that had one, and the literals of the text being run.
struct SqliteQueryService::Caches {
  std::uint64_t snapshot = 0;
  TextMap<std::unique_ptr<SqliteDataSet>> kept;
  TextMap<Columns> seen;
  std::unordered_set<std::string, TextHash, std::equal_to<>> unshared;
  std::array<Result, 4> results;
  std::optional<SqlShape> last_shape;
  std::vector<std::int64_t> literals;
};

SqliteQueryService::SqliteQueryService(SqliteConnection& connection, Notices& notices)
    : connection_(connection), notices_(notices), caches_(std::make_unique<Caches>()) {}

SqliteQueryService::~SqliteQueryService() {
  while (!open_.empty()) CloseQuery(open_.back().name);
}

std::vector<SqliteQueryService::Entry>::iterator SqliteQueryService::Find(
    const platform::AnsiString& name) {
  return std::find_if(open_.begin(), open_.end(),
                      [&](const Entry& e) { return platform::SameText(e.name, name); });
}

bool SqliteQueryService::InSnapshot() {
  const std::uint64_t snapshot = connection_.Snapshot();
  if (snapshot != caches_->snapshot) {
    caches_->kept.clear();
    caches_->seen.clear();
    caches_->unshared.clear();
    caches_->results.fill({});
    caches_->last_shape.reset();
    caches_->snapshot = snapshot;
  }
  return caches_->snapshot != 0;
}

SqliteStatement SqliteQueryService::Prepare(std::string_view sql) {
  SqliteStatement statement = connection_.Prepare(sql);
  ++counts_.prepared;
  return statement;
}

std::unique_ptr<SqliteDataSet> SqliteQueryService::Run(const platform::AnsiString& sql,
                                                       std::string& key) {
  // A text in ASCII reads the same in UTF-8.
  std::string converted;
  std::string_view text(sql.data(), sql.size());
  if (std::any_of(sql.begin(), sql.end(),
                  [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    converted = platform::AnsiToUtf8(sql);
    text = converted;
  }
  const auto made = [&](SqliteStatement statement) {
    return std::make_unique<SqliteDataSet>(connection_, std::move(statement), notices_);
  };
  // The shape of the text before is tried first: the next text of a shape matches it.
  const SqlShape* shape = nullptr;
  if (InSnapshot()) {
    if (caches_->last_shape && caches_->last_shape->Match(text, caches_->literals)) {
      shape = &*caches_->last_shape;
    } else if ((caches_->last_shape = SqlShape::Of(text, SqlDialect::kSqlite))) {
      shape = &*caches_->last_shape;
      caches_->literals = shape->Literals();
    }
  }
  if (!shape || caches_->unshared.find(shape->Key()) != caches_->unshared.end())
    return made(Prepare(text));

  if (const auto kept = caches_->kept.find(shape->Key()); kept != caches_->kept.end()) {
    if (!kept->second) return made(Prepare(text));  // lent out: another result of the shape is open
    std::unique_ptr<SqliteDataSet> result = std::move(kept->second);
    result->Rebind(caches_->literals);
    ++counts_.bound;
    key = shape->Key();
    return result;
  }

  const auto seen = caches_->seen.find(shape->Key());
  if (seen == caches_->seen.end()) {
    // The first text of its shape runs as it stands; a shape seen once is not worth a statement.
    SqliteStatement whole = Prepare(text);
    if (caches_->seen.size() < kShapes) caches_->seen.emplace(shape->Key(), ColumnsOf(whole.get()));
    return made(std::move(whole));
  }
  // The second: the shape gets a statement of its own, kept when it names the columns as the
  // first text did (an integer in the select list would show in a name). A shape that SQLite
  // refuses is not kept either; the text itself then gives the error.
  const Columns columns = std::move(seen->second);
  caches_->seen.erase(seen);
  SqliteStatement shaped;
  if (caches_->kept.size() < kShapes) {
    try {
      shaped = Prepare(shape->Key());
    } catch (const platform::Exception&) {
    }
  }
  if (!shaped || ColumnsOf(shaped.get()) != columns) {
    if (shaped && caches_->unshared.size() < kShapes) caches_->unshared.insert(shape->Key());
    return made(Prepare(text));
  }
  std::unique_ptr<SqliteDataSet> result = made(std::move(shaped));
  result->Rebind(caches_->literals);
  caches_->kept.emplace(shape->Key(), nullptr);
  key = shape->Key();
  return result;
}

std::unique_ptr<SqliteDataSet> SqliteQueryService::Replay(const Result& result, std::string& key) {
  ++counts_.replayed;
  if (!result.key.empty())
    if (const auto kept = caches_->kept.find(result.key);
        kept != caches_->kept.end() && kept->second) {
      std::unique_ptr<SqliteDataSet> dataset = std::move(kept->second);
      dataset->Replay(result.rows);
      key = result.key;
      return dataset;
    }
  return std::make_unique<SqliteDataSet>(connection_, result.rows, notices_);
}

const SqliteQueryService::Result* SqliteQueryService::Remembered(
    const platform::AnsiString& sql) const {
  for (const Result& r : caches_->results)
    if (r.rows && r.sql == sql) return &r;
  return nullptr;
}

void SqliteQueryService::Remember(Result result) {
  std::move_backward(caches_->results.begin(), caches_->results.end() - 1, caches_->results.end());
  caches_->results.front() = std::move(result);
}

platform::TDataSet* SqliteQueryService::OpenQuery(const platform::AnsiString& name,
                                                  const platform::AnsiString& sql, int) {
  CloseQuery(name);
  try {
    std::string key;
    std::unique_ptr<SqliteDataSet> result;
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
      if (!key.empty()) caches_->kept.erase(key);
      throw;
    }
    open_.push_back({name, sql, std::move(key), std::move(result)});
    return open_.back().result.get();
  } catch (const platform::Exception& error) {
    notices_.NoteFailedQuery(error);
    throw;
  }
}

void SqliteQueryService::CloseQuery(const platform::AnsiString& name) {
  const auto it = Find(name);
  if (it == open_.end()) return;
  Entry entry = std::move(*it);
  open_.erase(it);
  if (!InSnapshot()) return;
  if (auto rows = entry.result->Recorded()) Remember({entry.sql, entry.key, std::move(rows)});
  if (entry.key.empty()) return;
  const auto kept = caches_->kept.find(entry.key);
  if (kept == caches_->kept.end() || kept->second) return;
  // Kept only as it was made: a dataset whose handlers, tag or controls were changed goes.
  SqliteDataSet& dataset = *entry.result;
  bool untouched = dataset.Tag() == nullptr && !dataset.ControlsDisabled();
  for (int i = 0; untouched && i < dataset.FieldCount(); ++i)
    untouched = !dataset.Fields(i).OnGetText;
  if (!untouched) {
    caches_->kept.erase(kept);
    return;
  }
  dataset.Rest();
  kept->second = std::move(entry.result);
}

}  // namespace host

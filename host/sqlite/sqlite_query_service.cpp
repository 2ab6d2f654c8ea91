#include "host/sqlite/sqlite_query_service.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "host/registry/sql_shape.h"
#include "host/sqlite/sqlite_read_ahead.h"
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

// True when `text` holds no byte past ASCII; eight at a time, as the open-tasks texts come once
// per document.
bool IsAscii(std::string_view text) {
  std::size_t i = 0;
  std::uint64_t high = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    high |= word;
  }
  for (; i < text.size(); ++i) high |= static_cast<unsigned char>(text[i]);
  return (high & 0x8080808080808080u) == 0;
}

// Shapes kept, seen once and refused, each up to this many; a copy of a result is kept only
// while its rows stay within this size.
constexpr std::size_t kShapes = 16;
constexpr std::size_t kRecordedBytes = std::size_t{64} * 1024;

}  // namespace

struct SqliteQueryService::Result {
  platform::AnsiString sql;
  std::uint64_t kept = 0;  // the kept dataset that read the rows; 0 for another one
  std::shared_ptr<const RecordedRows> rows;
};

// The kept dataset of a shape, by the shape's Key and a number of its own that entries and
// results hold (the Key is a long text, and a few kept at most are compared faster than hashed);
// `dataset` is nullptr while it is lent out.
struct SqliteQueryService::Kept {
  std::string key;
  std::uint64_t number;
  std::unique_ptr<SqliteDataSet> dataset;
};

// The caches, valid in `snapshot` (0: none is open): the kept datasets; the columns of the one
// text seen of a shape; shapes whose statement would name its columns differently from their
// texts; the latest results, `newest` the place of the newest. Then the shape of the latest text
// that had one, and the literals of the text being run; and the reading ahead, of the shape
// `ahead_key` (tried once a snapshot).
struct SqliteQueryService::Caches {
  std::uint64_t snapshot = 0;
  std::vector<Kept> kept;
  std::uint64_t last_number = 0;  // never reused, so that a number of an earlier snapshot fails
  TextMap<Columns> seen;
  std::unordered_set<std::string, TextHash, std::equal_to<>> unshared;
  std::array<Result, 4> results;
  std::size_t newest = 0;
  std::optional<SqlShape> last_shape;
  std::vector<std::int64_t> literals;
  std::unique_ptr<SqliteReadAhead> ahead;
  std::string ahead_key;
  bool ahead_tried = false;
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
    caches_->ahead.reset();
    caches_->ahead_tried = false;
    caches_->snapshot = snapshot;
  }
  return caches_->snapshot != 0;
}

SqliteQueryService::Kept* SqliteQueryService::KeptByKey(std::string_view key) {
  for (Kept& k : caches_->kept)
    if (k.key == key) return &k;
  return nullptr;
}

SqliteQueryService::Kept* SqliteQueryService::KeptByNumber(std::uint64_t number) {
  if (number == 0) return nullptr;
  for (Kept& k : caches_->kept)
    if (k.number == number) return &k;
  return nullptr;
}

void SqliteQueryService::Forget(std::uint64_t number) {
  std::erase_if(caches_->kept, [&](const Kept& k) { return k.number == number; });
}

SqliteStatement SqliteQueryService::Prepare(std::string_view sql) {
  SqliteStatement statement = connection_.Prepare(sql);
  ++counts_.prepared;
  return statement;
}

std::unique_ptr<SqliteDataSet> SqliteQueryService::Run(const platform::AnsiString& sql,
                                                       std::uint64_t& kept_number) {
  // A text in ASCII reads the same in UTF-8.
  std::string converted;
  std::string_view text(sql.data(), sql.size());
  if (!IsAscii(text)) {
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

  if (Kept* kept = KeptByKey(shape->Key())) {
    if (!kept->dataset)
      return made(Prepare(text));  // lent out: another result of the shape is open
    std::unique_ptr<SqliteDataSet> result = std::move(kept->dataset);
    kept_number = kept->number;
    if (std::shared_ptr<const RecordedRows> rows = ReadAhead(*shape, *result)) {
      ++counts_.read_ahead;
      result->Replay(rows);
      // As a result read here would be, for the same text asked again.
      Remember({sql, kept_number, std::move(rows)});
      return result;
    }
    result->Rebind(caches_->literals);
    ++counts_.bound;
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
  kept_number = ++caches_->last_number;
  caches_->kept.push_back({shape->Key(), kept_number, nullptr});
  return result;
}

std::unique_ptr<SqliteDataSet> SqliteQueryService::Replay(const Result& result,
                                                          std::uint64_t& kept_number) {
  ++counts_.replayed;
  if (Kept* kept = KeptByNumber(result.kept); kept && kept->dataset) {
    std::unique_ptr<SqliteDataSet> dataset = std::move(kept->dataset);
    dataset->Replay(result.rows);
    kept_number = kept->number;
    return dataset;
  }
  return std::make_unique<SqliteDataSet>(connection_, result.rows, notices_);
}

std::shared_ptr<const RecordedRows> SqliteQueryService::ReadAhead(const SqlShape& shape,
                                                                  SqliteDataSet& dataset) {
  if (!read_ahead_ || !documents_.dataset || caches_->literals.size() != 1) return nullptr;
  const SqliteDataSet& documents = *documents_.dataset;
  if (documents.RowSerial() == 0) return nullptr;
  const std::int64_t literal = caches_->literals[0];
  if (caches_->ahead)
    return caches_->ahead_key == shape.Key() ? caches_->ahead->Take(documents.Position(), literal)
                                             : nullptr;
  if (caches_->ahead_tried) return nullptr;
  caches_->ahead_tried = true;

  // The documents column that holds the literal on the current document, as the next texts
  // will hold the next documents' values; the registry must be a file.
  const char* path = sqlite3_db_filename(connection_.get(), "main");
  if (!path || !*path || !connection_.File()) return nullptr;
  SqliteReadAhead::Plan plan;
  plan.column = -1;
  for (int i = 0; i < documents.FieldCount() && plan.column < 0; ++i) {
    const platform::TFieldType type = documents.Fields(i).DataType();
    if ((type == platform::TFieldType::ftInteger || type == platform::TFieldType::ftSmallint) &&
        documents.ValueType(i) == SQLITE_INTEGER && documents.ValueInteger(i) == literal)
      plan.column = i;
  }
  if (plan.column < 0) return nullptr;
  plan.path = path;
  plan.file = *connection_.File();
  plan.documents_sql = documents_.sql;
  plan.documents_parameters = documents_.parameters;
  plan.position = documents.Position();
  plan.literal = literal;
  plan.shape_sql = shape.Key();
  plan.columns = dataset.RecordedColumns();
  plan.max_bytes = kRecordedBytes;
  caches_->ahead = SqliteReadAhead::Start(connection_.get(), std::move(plan));
  if (caches_->ahead) caches_->ahead_key = shape.Key();
  return nullptr;
}

const SqliteReadAhead* SqliteQueryService::ahead() const { return caches_->ahead.get(); }

void SqliteQueryService::EndRead() noexcept { caches_->ahead.reset(); }

const SqliteQueryService::Result* SqliteQueryService::Remembered(
    const platform::AnsiString& sql) const {
  const std::size_t n = caches_->results.size();
  for (std::size_t age = 0; age < n; ++age) {
    const Result& r = caches_->results[(caches_->newest + age) % n];
    if (r.rows && r.sql == sql) return &r;
  }
  return nullptr;
}

void SqliteQueryService::Remember(Result result) {
  const std::size_t n = caches_->results.size();
  caches_->newest = (caches_->newest + n - 1) % n;
  caches_->results[caches_->newest] = std::move(result);
}

platform::TDataSet* SqliteQueryService::OpenQuery(const platform::AnsiString& name,
                                                  const platform::AnsiString& sql, int) {
  CloseQuery(name);
  try {
    std::uint64_t kept = 0;
    std::unique_ptr<SqliteDataSet> result;
    const Result* remembered = InSnapshot() ? Remembered(sql) : nullptr;
    if (remembered) {
      result = Replay(*remembered, kept);
    } else {
      result = Run(sql, kept);
      if (InSnapshot()) result->Record(kRecordedBytes);
    }
    try {
      result->First();
    } catch (...) {
      // A kept dataset that failed is not kept any more.
      Forget(kept);
      throw;
    }
    open_.push_back({name, sql, kept, std::move(result)});
    return open_.back().result.get();
  } catch (const platform::Exception& error) {
    notices_.NoteFailedQuery(error, sql);
    throw;
  }
}

void SqliteQueryService::CloseQuery(const platform::AnsiString& name) {
  const auto it = Find(name);
  if (it == open_.end()) return;
  Entry entry = std::move(*it);
  open_.erase(it);
  if (!InSnapshot()) return;
  if (auto rows = entry.result->Recorded())
    Remember({std::move(entry.sql), entry.kept, std::move(rows)});
  Kept* const kept = KeptByNumber(entry.kept);
  if (!kept || kept->dataset) return;
  // Kept only as it was made: a dataset whose handlers, tag or controls were changed goes.
  SqliteDataSet& dataset = *entry.result;
  bool untouched = dataset.Tag() == nullptr && !dataset.ControlsDisabled();
  for (int i = 0; untouched && i < dataset.FieldCount(); ++i)
    untouched = !dataset.Fields(i).OnGetText;
  if (!untouched) {
    Forget(entry.kept);
    return;
  }
  dataset.Rest();
  kept->dataset = std::move(entry.result);
}

}  // namespace host

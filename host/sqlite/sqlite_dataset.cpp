#include "host/sqlite/sqlite_dataset.h"

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "host/registry/row_field.h"
#include "platform/exceptions.h"
#include "platform/sysutils.h"

namespace host {

using platform::TFieldType;

TFieldType SqliteFieldTypeOf(std::string_view declared) {
  const std::size_t start = declared.find_first_not_of(" \t");
  if (start == std::string_view::npos) return TFieldType::ftString;
  declared.remove_prefix(start);
  const std::string_view word = declared.substr(0, declared.find_first_of(" \t("));
  struct Mapping {
    std::string_view name;
    TFieldType type;
  };
  static constexpr std::array<Mapping, 15> kMappings{{
      {"INTEGER", TFieldType::ftInteger},
      {"INT", TFieldType::ftInteger},
      {"SMALLINT", TFieldType::ftSmallint},
      {"DATE", TFieldType::ftDate},
      {"DATETIME", TFieldType::ftDateTime},
      {"TIMESTAMP", TFieldType::ftDateTime},
      {"TEXT", TFieldType::ftString},
      {"VARCHAR", TFieldType::ftString},
      {"CHAR", TFieldType::ftString},
      {"REAL", TFieldType::ftFloat},
      {"FLOAT", TFieldType::ftFloat},
      {"DOUBLE", TFieldType::ftFloat},
      {"NUMERIC", TFieldType::ftBCD},
      {"DECIMAL", TFieldType::ftBCD},
      {"BOOLEAN", TFieldType::ftBoolean},
  }};
  for (const Mapping& m : kMappings)
    if (platform::SameText(platform::AnsiStringView(word.data(), word.size()),
                           platform::AnsiStringView(m.name.data(), m.name.size())))
      return m.type;
  return TFieldType::ftString;
}

namespace {

// Rows of a walk that its own statement reads before the rows read ahead take over: enough for
// the thread to open its connection and come so far meanwhile.
constexpr int kOwnRows = 256;

// `sql` without a closing ORDER BY of plain column names or numbers (each with ASC or DESC), which
// leaves the number of rows as it is; any other text as it stands. A subquery that orders its
// rows is not merged into a count around it, so SQLite would make every column of every row.
std::string_view WithoutClosingOrder(std::string_view sql) {
  const auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  const auto is = [](std::string_view word, std::string_view keyword) {
    return platform::SameText(platform::AnsiStringView(word.data(), word.size()),
                              platform::AnsiStringView(keyword.data(), keyword.size()));
  };
  // The words from the end backwards, as long as they are plain words, commas and blanks.
  std::size_t end = sql.size();
  bool want_name = true;  // reading backwards: a name comes before every comma, ASC and DESC
  while (true) {
    while (end > 0 && blank(sql[end - 1])) --end;
    if (end == 0) return sql;
    if (sql[end - 1] == ',') {
      if (want_name) return sql;
      want_name = true;
      --end;
      continue;
    }
    std::size_t start = end;
    while (start > 0 && plain(sql[start - 1])) --start;
    if (start == end || (start > 0 && !blank(sql[start - 1]) && sql[start - 1] != ',')) return sql;
    const std::string_view word = sql.substr(start, end - start);
    if (is(word, "BY")) {
      // The clause begins here when ORDER stands before it and a name after it.
      std::size_t order_end = start;
      while (order_end > 0 && blank(sql[order_end - 1])) --order_end;
      if (order_end < 5 || want_name || !is(sql.substr(order_end - 5, 5), "ORDER") ||
          (order_end > 5 && plain(sql[order_end - 6])))
        return sql;
      return sql.substr(0, order_end - 5);
    }
    if (is(word, "ASC") || is(word, "DESC")) {
      if (!want_name) return sql;
    } else {
      if (!want_name) return sql;  // two names in a row: not a list of names
      want_name = false;
    }
    end = start;
  }
}

// A result column, read on the dataset's current row.
class SqliteField final : public RowField {
 public:
  SqliteField(const SqliteDataSet& owner, int column, platform::AnsiString name, TFieldType type)
      : RowField(std::move(name), type, owner.notices()), owner_(owner), column_(column) {}

  platform::AnsiString AsString() override {
    if (DataType() == TFieldType::ftBoolean && OnRow() &&
        owner_.ValueType(column_) == SQLITE_INTEGER)
      return owner_.ValueInteger(column_) != 0 ? "True" : "False";
    // A recorded value is converted already: copied once from the copy of its row rather than
    // through the field's own text. One with characters replaced goes the field's way, which
    // tells the notices of them once per row.
    if (platform::AnsiStringView recorded; OnRow() && owner_.RecordedText(column_, recorded))
      return platform::AnsiString(recorded);
    return Text();
  }

  platform::TDateTime AsDateTime() override {
    if (IsNull()) return platform::TDateTime();
    // A recorded row keeps the dates read from it, for its replay (a date that is none is not
    // kept: its error comes again).
    const RecordedValue* recorded = owner_.RecordedValueOf(column_);
    if (recorded && recorded->dated) return recorded->date;
    // Dates are ISO-8601 texts, plain ASCII, so the stored bytes are read as they stand.
    const platform::TDateTime date = DateOf([this] { return owner_.ValueBytes(column_); });
    if (recorded) {
      recorded->date = date;
      recorded->dated = true;
    }
    return date;
  }

  bool IsNull() override {
    // Asked several times per row (before each date is read, and by the row colouring).
    const std::uint64_t row = owner_.RowSerial();
    if (row == 0) return true;
    if (null_row_ != row) {
      null_row_ = row;
      null_ = owner_.ValueType(column_) == SQLITE_NULL;
    }
    return null_;
  }

 private:
  bool OnRow() const { return owner_.RowSerial() != 0; }
  std::uint64_t CurrentRow() const override { return owner_.RowSerial(); }
  int RowPosition() const override { return owner_.Position(); }
  void ReadText(platform::AnsiString& text, std::size_t& replaced) override {
    owner_.ValueText(column_, text, replaced);
  }

  const SqliteDataSet& owner_;
  const int column_;
  std::uint64_t null_row_ = 0;  // the row that `null_` tells of
  bool null_ = false;
};

}  // namespace

SqliteDataSet::SqliteDataSet(SqliteConnection& connection, SqliteStatement statement,
                             Notices& notices)
    : connection_(connection), statement_(std::move(statement)), notices_(notices) {
  sqlite3_stmt* stmt = statement_.get();
  const int columns = sqlite3_column_count(stmt);
  for (int i = 0; i < columns; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    const char* declared = sqlite3_column_decltype(stmt, i);
    AddField(std::make_unique<SqliteField>(*this, i, platform::Utf8ToAnsi(name ? name : ""),
                                           SqliteFieldTypeOf(declared ? declared : "")));
  }
}

SqliteDataSet::SqliteDataSet(SqliteConnection& connection, std::shared_ptr<const RecordedRows> rows,
                             Notices& notices)
    : connection_(connection), replay_(std::move(rows)), notices_(notices) {
  for (std::size_t i = 0; i < replay_->columns.size(); ++i)
    AddField(std::make_unique<SqliteField>(*this, static_cast<int>(i), replay_->columns[i].name,
                                           replay_->columns[i].type));
}

SqliteDataSet::~SqliteDataSet() = default;

const RecordedValue* SqliteDataSet::RecordedValueOf(int column) const {
  if (replay_) return &replay_->At(row_, column);
  // While recording, the current row is the last one kept.
  if (recording_ && recording_->Rows())
    return &recording_->Rows()->At(recording_->Rows()->rows - 1, column);
  return nullptr;
}

int SqliteDataSet::ValueType(int column) const {
  const RecordedValue* recorded = RecordedValueOf(column);
  return recorded ? recorded->type : sqlite3_column_type(statement_.get(), column);
}

std::string_view SqliteDataSet::Utf8(int column) const {
  // Through the column's value, found once for both reads (see RowRecorder::Keep).
  sqlite3_value* const value = sqlite3_column_value(statement_.get(), column);
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(value));
  if (!bytes) return {};
  return {bytes, static_cast<std::size_t>(sqlite3_value_bytes(value))};
}

void SqliteDataSet::ValueText(int column, platform::AnsiString& text, std::size_t& replaced) const {
  if (const RecordedValue* recorded = RecordedValueOf(column)) {
    const RecordedRows& rows = replay_ ? *replay_ : *recording_->Rows();
    text.assign(rows.texts, recorded->offset, recorded->size);
    replaced = recorded->replaced;
    return;
  }
  replaced = 0;
  text.clear();
  platform::AppendUtf8ToAnsi(Utf8(column), text, &replaced);
}

bool SqliteDataSet::RecordedText(int column, platform::AnsiStringView& text) const {
  const RecordedValue* recorded = RecordedValueOf(column);
  if (!recorded || recorded->replaced != 0) return false;
  const RecordedRows& rows = replay_ ? *replay_ : *recording_->Rows();
  text = platform::AnsiStringView(rows.texts).substr(recorded->offset, recorded->size);
  return true;
}

platform::AnsiStringView SqliteDataSet::ValueBytes(int column) const {
  if (const RecordedValue* recorded = RecordedValueOf(column)) {
    const RecordedRows& rows = replay_ ? *replay_ : *recording_->Rows();
    return platform::AnsiStringView(rows.texts).substr(recorded->offset, recorded->size);
  }
  const std::string_view bytes = Utf8(column);
  return {bytes.data(), bytes.size()};
}

std::int64_t SqliteDataSet::ValueInteger(int column) const {
  const RecordedValue* recorded = RecordedValueOf(column);
  return recorded ? recorded->integer : sqlite3_column_int64(statement_.get(), column);
}

void SqliteDataSet::Record(std::size_t max_bytes) {
  if (recording_)
    recording_->SetLimit(max_bytes);
  else
    recording_ = std::make_unique<RowRecorder>(max_bytes);
}

const std::vector<RecordedRows::Column>& SqliteDataSet::RecordedColumns() {
  if (recorded_columns_.empty())
    for (int i = 0; i < FieldCount(); ++i)
      recorded_columns_.push_back({Fields(i).FieldName(), Fields(i).DataType()});
  return recorded_columns_;
}

std::shared_ptr<const RecordedRows> SqliteDataSet::Recorded() const {
  return recording_ ? recording_->Complete() : nullptr;
}

void SqliteDataSet::Step() {
  if (fed_ && StepAhead()) return;
  if (replay_) {
    eof_ = next_row_ >= replay_->rows;
    row_ = next_row_++;
    row_serial_ = eof_ ? 0 : ++last_serial_;
    return;
  }
  try {
    // After rows read ahead the statement passes over them first; in the same snapshot it finds
    // them all.
    bool on_row = true;
    while (stepped_ < walked_ && (on_row = statement_.Step())) ++stepped_;
    if (on_row && statement_.Step()) {
      eof_ = false;
      row_serial_ = ++last_serial_;
      ++stepped_;
      ++walked_;
      if (recording_) {
        recording_->Keep(statement_.get(), FieldCount());
      } else if (ahead_plan_) {
        // From the second row on (a walk that reads one row wants no thread), the rows after the
        // first few are read ahead; the statement reads those meanwhile.
        if (walked_ == 2) {
          SqliteRowsAhead::Plan plan = *ahead_plan_;
          plan.from = kOwnRows;
          ahead_ = SqliteRowsAhead::Start(connection_.get(), std::move(plan));
        }
        if (walked_ == kOwnRows && ahead_) fed_ = true;
      }
      return;
    }
  } catch (...) {
    eof_ = true;
    row_serial_ = 0;
    if (recording_) recording_->GiveUp();
    throw;
  }
  eof_ = true;
  row_serial_ = 0;
  if (recording_) recording_->Finish();
}

bool SqliteDataSet::StepAhead() {
  if (replay_ && next_row_ < replay_->rows) {
    row_ = next_row_++;
  } else {
    bool complete = false;
    std::shared_ptr<const RecordedRows> chunk =
        ahead_ ? ahead_->Next(complete, std::move(replay_)) : nullptr;
    if (!chunk) {
      StopAhead();
      if (!complete) return false;  // the statement reads on from here
      eof_ = true;
      row_serial_ = 0;
      return true;
    }
    replay_ = std::move(chunk);
    row_ = 0;
    next_row_ = 1;
  }
  eof_ = false;
  row_serial_ = ++last_serial_;
  ++walked_;
  ++read_ahead_;
  return true;
}

void SqliteDataSet::StopAhead() {
  if (fed_) replay_.reset();
  fed_ = false;
  ahead_.reset();
}

void SqliteDataSet::ReadRowsAhead(std::string sql, std::vector<std::string> parameters) {
  const char* path = sqlite3_db_filename(connection_.get(), "main");
  if (!path || !*path || !connection_.File() || !statement_) return;
  ahead_plan_ = std::make_unique<SqliteRowsAhead::Plan>();
  ahead_plan_->path = path;
  ahead_plan_->file = *connection_.File();
  ahead_plan_->sql = std::move(sql);
  ahead_plan_->parameters = std::move(parameters);
  ahead_plan_->columns = RecordedColumns();
}

void SqliteDataSet::EndReadAhead() { ahead_.reset(); }

void SqliteDataSet::First() {
  StopAhead();
  stepped_ = 0;
  walked_ = 0;
  read_ahead_ = 0;
  if (replay_) {
    next_row_ = 0;
  } else {
    // Reset first: a statement still on a row would carry its old snapshot into the new one.
    statement_.Reset();
    connection_.BeginRead();
    if (recording_) recording_->Start(RecordedColumns());
  }
  Step();
  Started(eof_);
}

void SqliteDataSet::Next() {
  if (eof_) return;
  Step();
  Moved(eof_);
}

int SqliteDataSet::RecordCount() {
  if (KnownCount() < 0) {
    if (replay_ && !fed_) {
      SetKnownCount(static_cast<int>(replay_->rows));
    } else {
      // The text with its bound values written in, as it ran.
      std::unique_ptr<char, decltype(&sqlite3_free)> expanded(
          sqlite3_expanded_sql(statement_.get()), &sqlite3_free);
      const std::string_view text = expanded ? expanded.get() : sqlite3_sql(statement_.get());
      // SQLite counts the rows of the text as a subquery without making its columns; a text
      // that cannot stand in one (a PRAGMA, a closing semicolon) is walked once more. The line
      // breaks keep a closing comment from hiding the parenthesis.
      int rows = -1;
      try {
        SqliteStatement count = connection_.Prepare("SELECT count(*) FROM (\n" +
                                                    std::string(WithoutClosingOrder(text)) + "\n)");
        if (count.Step()) rows = sqlite3_column_int(count.get(), 0);
      } catch (const platform::Exception&) {
        rows = -1;
      }
      if (rows < 0) {
        SqliteStatement again = connection_.Prepare(text);
        rows = 0;
        while (again.Step()) ++rows;
      }
      SetKnownCount(rows);
    }
  }
  return KnownCount();
}

void SqliteDataSet::Rebind(const std::vector<std::int64_t>& values) {
  StopAhead();
  replay_.reset();
  statement_.Reset();
  for (std::size_t i = 0; i < values.size(); ++i)
    if (sqlite3_bind_int64(statement_.get(), static_cast<int>(i + 1),
                           static_cast<sqlite3_int64>(values[i])) != SQLITE_OK)
      RaiseSqliteError(connection_.get());
  ForgetCount();
}

void SqliteDataSet::Replay(std::shared_ptr<const RecordedRows> rows) {
  StopAhead();
  replay_ = std::move(rows);
  // Kept for its sizes, for when the dataset records again.
  if (recording_) recording_->GiveUp();
  ForgetCount();
}

void SqliteDataSet::Rest() {
  StopAhead();
  statement_.Reset();
  eof_ = true;
  row_serial_ = 0;
}

}  // namespace host

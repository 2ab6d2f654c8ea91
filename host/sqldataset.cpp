/*
 * Presents the rows of one prepared statement as dataset fields, reading values from the
 * statement's current row instead of storing the result. The constructor makes the fields from the
 * result columns; First and Next then move the statement through Step, which sets the end flag and
 * the row serial together. From that serial the fields learn whether a row is current and whether
 * their converted text is out of date.
 */
#include "host/sqldataset.h"

#include <array>
#include <memory>

#include "platform/exceptions.h"
#include "platform/sysutils.h"

namespace host {

using platform::TFieldType;

TFieldType FieldTypeOf(std::string_view declared) {
  const std::size_t start = declared.find_first_not_of(" \t");
  if (start == std::string_view::npos) return TFieldType::ftString;
  declared.remove_prefix(start);
  // The word ends at a blank or an opening parenthesis, so VARCHAR(20) is looked up as VARCHAR and
  // DOUBLE PRECISION as DOUBLE.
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
  // BIGINT also ends here, as whole words are compared, not prefixes.
  return TFieldType::ftString;
}

namespace {

// A result column, read on the dataset's current row. Its text is converted once per row, however
// often it is read.
class SqlField final : public platform::TField {
 public:
  SqlField(const SqlDataSet& owner, int column, platform::AnsiString name, TFieldType type)
      : TField(std::move(name), type), owner_(owner), column_(column) {}

  platform::AnsiString AsString() override {
    // A stored integer 0 reads as False and any other integer as True; a BOOLEAN column holding
    // text, such as yes, falls through and shows that text.
    if (DataType() == TFieldType::ftBoolean && OnRow() &&
        sqlite3_column_type(owner_.Cursor(), column_) == SQLITE_INTEGER)
      return sqlite3_column_int64(owner_.Cursor(), column_) != 0 ? "True" : "False";
    return Text();
  }

  platform::TDateTime AsDateTime() override {
    if (IsNull()) return platform::TDateTime();
    // Dates are ISO-8601 texts, plain ASCII, so the stored bytes are read as they stand.
    const auto* bytes =
        reinterpret_cast<const char*>(sqlite3_column_text(owner_.Cursor(), column_));
    // The length is asked after the text, since the text call may convert the value and so change
    // its size in bytes.
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(owner_.Cursor(), column_));
    platform::TDateTime value;
    if (bytes && platform::TryParseIsoDateTime(platform::AnsiStringView(bytes, size), value))
      return value;
    const platform::EDatabaseError error(
        platform::Format("'%s' is not a valid date and time (field %s)", {Text(), FieldName()}));
    // Noted before the throw, so the failure is recorded even if a caller swallows the exception.
    owner_.notices().NoteFailedRead(error);
    throw error;
  }

  bool IsNull() override {
    return !OnRow() || sqlite3_column_type(owner_.Cursor(), column_) == SQLITE_NULL;
  }

 private:
  bool OnRow() const { return owner_.RowSerial() != 0; }

  const platform::AnsiString& Text() {
    // Both serials are 0 before the first row, so the empty text stands without touching the
    // statement.
    if (cached_row_ != owner_.RowSerial()) {
      cached_row_ = owner_.RowSerial();
      text_.clear();
      if (OnRow()) {
        const auto* bytes =
            reinterpret_cast<const char*>(sqlite3_column_text(owner_.Cursor(), column_));
        if (bytes) {
          std::size_t replaced = 0;
          text_ = platform::Utf8ToAnsi(
              std::string_view(
                  bytes, static_cast<std::size_t>(sqlite3_column_bytes(owner_.Cursor(), column_))),
              &replaced);
          // Counted only when the text is converted, so reading the field again on the same row
          // adds nothing.
          if (replaced) owner_.notices().CountReplaced(replaced);
        }
      }
    }
    return text_;
  }

  const SqlDataSet& owner_;
  const int column_;
  std::uint64_t cached_row_ = 0;
  platform::AnsiString text_;
};

}  // namespace

SqlDataSet::SqlDataSet(Connection& connection, Statement statement, Notices& notices)
    : connection_(connection), statement_(std::move(statement)), notices_(notices) {
  sqlite3_stmt* stmt = statement_.get();
  const int columns = sqlite3_column_count(stmt);
  for (int i = 0; i < columns; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    const char* declared = sqlite3_column_decltype(stmt, i);
    AddField(std::make_unique<SqlField>(*this, i, platform::Utf8ToAnsi(name ? name : ""),
                                        FieldTypeOf(declared ? declared : "")));
  }
}

SqlDataSet::~SqlDataSet() = default;

void SqlDataSet::Step() {
  try {
    if (statement_.Step()) {
      eof_ = false;
      // Serials go on rising across walks: after rows 1 to 3, a new First gives 4, so no field
      // takes its cached text for the new row's.
      row_serial_ = ++last_serial_;
      return;
    }
  } catch (...) {
    eof_ = true;
    row_serial_ = 0;
    throw;
  }
  eof_ = true;
  row_serial_ = 0;
}

void SqlDataSet::First() {
  // Reset first: a statement still on a row would carry its old snapshot into the new one.
  statement_.Reset();
  connection_.BeginRead();
  position_ = 0;
  Step();
  if (eof_) count_ = 0;
  if (listener_) listener_(position_);
}

void SqlDataSet::Next() {
  if (eof_) return;
  Step();
  ++position_;
  // With three records, the third Next finds the end and raises the position to 3, which is the
  // count.
  if (eof_ && count_ < 0) count_ = position_;
  if (listener_) listener_(position_);
}

int SqlDataSet::RecordCount() {
  if (count_ < 0) {
    // A second statement does the counting, so the cursor keeps its row.
    Statement again = connection_.Prepare(sqlite3_sql(statement_.get()));
    int rows = 0;
    while (again.Step()) ++rows;
    count_ = rows;
  }
  return count_;
}

Statement SqlDataSet::TakeStatement() {
  statement_.Reset();
  eof_ = true;
  // With the serial at 0, the fields read as null and no longer touch the statement given away.
  row_serial_ = 0;
  return std::move(statement_);
}

}  // namespace host

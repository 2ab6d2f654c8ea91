#include "host/postgres/pg_dataset.h"

#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "host/registry/row_field.h"
#include "platform/exceptions.h"
#include "platform/sysutils.h"

namespace host {

using platform::TFieldType;

TFieldType PgFieldTypeOf(Oid type) {
  // The built-in types' oids, fixed in every server's catalog.
  switch (type) {
    case 16: return TFieldType::ftBoolean;
    case 20:  // int8
    case 23:  // int4
      return TFieldType::ftInteger;
    case 21: return TFieldType::ftSmallint;
    case 700:  // float4
    case 701:  // float8
      return TFieldType::ftFloat;
    case 1082: return TFieldType::ftDate;
    case 1114: return TFieldType::ftDateTime;
    case 1700: return TFieldType::ftBCD;
    default:  // text 25, bpchar 1042, varchar 1043 and all the rest
      return TFieldType::ftString;
  }
}

namespace {

// A result column, read on the dataset's current row.
class PgField final : public RowField {
 public:
  PgField(const PgDataSet& owner, int column, platform::AnsiString name, TFieldType type)
      : RowField(std::move(name), type, owner.notices()), owner_(owner), column_(column) {}

  platform::AnsiString AsString() override {
    if (DataType() == TFieldType::ftBoolean && !IsNull()) return *Value() == 't' ? "True" : "False";
    return Text();
  }

  platform::TDateTime AsDateTime() override {
    if (IsNull()) return platform::TDateTime();
    // The connection asks for ISO dates, plain ASCII, so the bytes are read as they stand.
    return DateOf([this] { return platform::AnsiStringView(Value(), Length()); });
  }

  bool IsNull() override {
    // Asked several times per row (before each date is read, and by the row colouring).
    const std::uint64_t row = owner_.RowSerial();
    if (row == 0) return true;
    if (null_row_ != row) {
      null_row_ = row;
      null_ = PQgetisnull(owner_.Rows(), owner_.Row(), column_) != 0;
    }
    return null_;
  }

 private:
  const char* Value() const { return PQgetvalue(owner_.Rows(), owner_.Row(), column_); }
  std::size_t Length() const {
    return static_cast<std::size_t>(PQgetlength(owner_.Rows(), owner_.Row(), column_));
  }
  std::uint64_t CurrentRow() const override { return owner_.RowSerial(); }
  int RowPosition() const override { return owner_.Position(); }
  void ReadText(platform::AnsiString& text, std::size_t& replaced) override {
    text.clear();
    if (owner_.RowSerial() == 0) return;
    if (const PgRows::Text* converted = owner_.Held()->Converted(owner_.Row(), column_)) {
      text.assign(owner_.Held()->texts, converted->offset, converted->size);
      replaced = converted->replaced;
    } else if (!IsNull()) {
      platform::AppendUtf8ToAnsi(std::string_view(Value(), Length()), text, &replaced);
    }
  }

  const PgDataSet& owner_;
  const int column_;
  std::uint64_t null_row_ = 0;  // the row that `null_` tells of
  bool null_ = false;
};

std::string NewCursorName() {
  static std::atomic<unsigned> next{0};
  return "docreg_cursor_" + std::to_string(++next);
}

// `query` without what may follow its statement: blanks, comments and semicolons, which cannot
// stand inside the parentheses of a WITH. Quotes, quoted names, dollar quotes and comments are
// skipped as the server reads them; nullopt when one of them does not end.
std::optional<std::string> StatementOf(std::string_view query) {
  std::size_t end = 0;  // just after the last character of the statement
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return k < query.size() ? query[k] : '\0'; };
  while (i < query.size()) {
    const char c = query[i];
    if (c == '-' && at(i + 1) == '-') {
      const std::size_t eol = query.find('\n', i);
      i = eol == std::string_view::npos ? query.size() : eol + 1;
    } else if (c == '/' && at(i + 1) == '*') {
      int depth = 1;
      for (i += 2; i < query.size() && depth > 0;) {
        if (query[i] == '/' && at(i + 1) == '*') {
          ++depth;
          i += 2;
        } else if (query[i] == '*' && at(i + 1) == '/') {
          --depth;
          i += 2;
        } else {
          ++i;
        }
      }
      if (depth > 0) return std::nullopt;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == ';') {
      ++i;
    } else if (c == '\'' || c == '"') {
      // E'...' strings take backslash escapes.
      const bool escapes = c == '\'' && i > 0 && (query[i - 1] == 'E' || query[i - 1] == 'e');
      for (++i;; ++i) {
        if (i >= query.size()) return std::nullopt;
        if (escapes && query[i] == '\\') {
          ++i;
        } else if (query[i] == c) {
          if (at(i + 1) != c) break;
          ++i;
        }
      }
      end = ++i;
    } else if (c == '$') {
      // $tag$...$tag$, where the tag is a name or empty; else a parameter such as $1.
      std::size_t close = i + 1;
      while (close < query.size() &&
             (std::isalnum(static_cast<unsigned char>(query[close])) || query[close] == '_'))
        ++close;
      if (at(close) == '$' && !std::isdigit(static_cast<unsigned char>(at(i + 1)))) {
        const std::string_view tag = query.substr(i, close + 1 - i);
        const std::size_t found = query.find(tag, close + 1);
        if (found == std::string_view::npos) return std::nullopt;
        end = i = found + tag.size();
      } else {
        end = ++i;
      }
    } else {
      end = ++i;
    }
  }
  return std::string(query.substr(0, end));
}

void CheckResult(const PgResult& result, PGconn* connection, ExecStatusType expected) {
  if (!result || PQresultStatus(result.get()) != expected) RaisePgError(result.get(), connection);
}

}  // namespace

void PgRows::ConvertTexts() {
  const PGresult* const r = result.get();
  const int rows = PQntuples(r);
  columns = PQnfields(r);
  texts.clear();
  cells.clear();
  cells.reserve(static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns));
  for (int row = 0; row < rows; ++row) {
    for (int column = 0; column < columns; ++column) {
      Text cell{texts.size(), 0, 0};
      if (!PQgetisnull(r, row, column)) {
        platform::AppendUtf8ToAnsi(
            std::string_view(PQgetvalue(r, row, column),
                             static_cast<std::size_t>(PQgetlength(r, row, column))),
            texts, &cell.replaced);
        cell.size = texts.size() - cell.offset;
      }
      cells.push_back(cell);
    }
  }
  converted = true;
}

PgDataSet::PgDataSet(PgConnection& connection, std::string query, Notices& notices, int batch,
                     std::vector<std::string> parameters)
    : connection_(&connection),
      query_(std::move(query)),
      parameters_(std::move(parameters)),
      cursor_(NewCursorName()),
      batch_(batch > 0 ? batch : kBatchRows),
      notices_(notices) {
  // Described from the unnamed statement: the fields are known before anything runs, and a
  // query the server rejects fails here, before the export starts.
  connection.FinishPending();
  const int n = static_cast<int>(parameters_.size());
  const PgResult prepared(PQprepare(connection.get(), "", query_.c_str(), n, nullptr));
  CheckResult(prepared, connection.get(), PGRES_COMMAND_OK);
  const PgResult description(PQdescribePrepared(connection.get(), ""));
  CheckResult(description, connection.get(), PGRES_COMMAND_OK);
  AddFields(description.get());

  // The rows kept on the server as the query makes them, so that the cursor can scroll back
  // without running the query again: a count moves to the end and back, a new walk rewinds, and
  // a query with side effects (a function that writes) has them once per export.
  if (const std::optional<std::string> statement = StatementOf(query_)) {
    std::string kept =
        "WITH docreg_rows AS MATERIALIZED (\n" + *statement + "\n) SELECT * FROM docreg_rows";
    const PgResult check(PQprepare(connection.get(), "", kept.c_str(), n, nullptr));
    if (check && PQresultStatus(check.get()) == PGRES_COMMAND_OK) {
      query_ = std::move(kept);
      scroll_ = true;
    }
  }
}

PgDataSet::PgDataSet(std::shared_ptr<const PgRows> result, Notices& notices)
    : notices_(notices), rows_(std::move(result)) {
  AddFields(rows_->result.get());
  SetKnownCount(rows_->result.Rows());
}

PgDataSet::~PgDataSet() {
  if (!connection_) return;
  try {
    DropPrefetch();  // no pending read of the connection may name this dataset any more
  } catch (const platform::Exception&) {
  }
  if (cursor_transaction_ != connection_->Transaction()) return;
  try {
    connection_->FinishPending();
    if (PQtransactionStatus(connection_->get()) == PQTRANS_INTRANS)
      connection_->Execute("CLOSE " + cursor_);
  } catch (const platform::Exception&) {
    // The cursor closes with the transaction.
  }
}

bool PgDataSet::Rebind(std::shared_ptr<const PgRows> result, bool same_columns) {
  if (connection_ || !rows_ || !result) return false;
  const PGresult* now = rows_->result.get();
  const PGresult* next = result->result.get();
  const int columns = PQnfields(next);
  if (columns != PQnfields(now)) return false;
  for (int i = 0; i < columns && !same_columns; ++i)
    if (PQftype(next, i) != PQftype(now, i) || std::strcmp(PQfname(next, i), PQfname(now, i)) != 0)
      return false;
  rows_ = std::move(result);
  SetKnownCount(rows_->result.Rows());
  row_ = 0;
  Rewind();
  eof_ = true;
  row_serial_ = 0;
  return true;
}

void PgDataSet::AddFields(const PGresult* description) {
  const int columns = PQnfields(description);
  for (int i = 0; i < columns; ++i)
    AddField(std::make_unique<PgField>(*this, i, platform::Utf8ToAnsi(PQfname(description, i)),
                                       PgFieldTypeOf(PQftype(description, i))));
}

void PgDataSet::Declare(const std::string& cursor) {
  const std::string sql = "DECLARE " + cursor + " CURSOR FOR " + query_;
  if (parameters_.empty()) {
    connection_->Execute(sql);
    return;
  }
  connection_->FinishPending();
  std::vector<const char*> values;
  values.reserve(parameters_.size());
  for (const std::string& p : parameters_) values.push_back(p.c_str());
  const PgResult declared(PQexecParams(connection_->get(), sql.c_str(),
                                       static_cast<int>(values.size()), nullptr, values.data(),
                                       nullptr, nullptr, 0));
  CheckResult(declared, connection_->get(), PGRES_COMMAND_OK);
}

void PgDataSet::OpenCursor() {
  DropPrefetch();
  if (cursor_transaction_ == connection_->Transaction()) connection_->Execute("CLOSE " + cursor_);
  cursor_transaction_ = 0;
  Declare(cursor_ + (scroll_ ? " SCROLL" : " NO SCROLL"));
  cursor_transaction_ = connection_->Transaction();
  fetched_ = 0;
}

void PgDataSet::Fetch() {
  rows_.reset();  // the batch walked before goes first
  row_ = 0;
  ++fetches_;
  if (prefetching_ || next_) {
    if (prefetching_) connection_->FinishPending();
    PgResult batch = std::move(*next_);
    next_.reset();
    CheckResult(batch, connection_->get(), PGRES_TUPLES_OK);
    rows_ = std::make_shared<const PgRows>(std::move(batch));
  } else {
    rows_ = std::make_shared<const PgRows>(
        connection_->Execute("FETCH FORWARD " + std::to_string(batch_) + " FROM " + cursor_));
    fetched_ += HeldRows();
  }
  exhausted_ = HeldRows() < batch_;
  if (!exhausted_) Prefetch();
}

void PgDataSet::Prefetch() {
  connection_->FinishPending();
  const std::string sql = "FETCH FORWARD " + std::to_string(batch_) + " FROM " + cursor_;
  if (!PQsendQuery(connection_->get(), sql.c_str())) return;  // the next Fetch asks again
  prefetching_ = true;
  connection_->SetPending([this] { ReceivePrefetch(); });
}

void PgDataSet::ReceivePrefetch() {
  prefetching_ = false;
  PgResult batch;  // the command's last result: the rows, or its failure
  while (PGresult* r = PQgetResult(connection_->get())) batch = PgResult(r);
  if (batch && PQresultStatus(batch.get()) == PGRES_TUPLES_OK) fetched_ += batch.Rows();
  next_ = std::move(batch);
}

void PgDataSet::DropPrefetch() {
  if (prefetching_) connection_->FinishPending();
  next_.reset();
}

void PgDataSet::Arrive() {
  if (row_ < HeldRows()) {
    eof_ = false;
    row_serial_ = ++last_serial_;
    return;
  }
  eof_ = true;
  row_serial_ = 0;
  if (connection_) rows_.reset();
}

void PgDataSet::First() {
  eof_ = true;
  row_serial_ = 0;
  row_ = 0;
  try {
    if (connection_) {
      rows_.reset();
      DropPrefetch();
      connection_->BeginRead();
      if (cursor_transaction_ == connection_->Transaction() && scroll_) {
        connection_->Execute("MOVE ABSOLUTE 0 IN " + cursor_);
        fetched_ = 0;
      } else {
        OpenCursor();
      }
      Fetch();
    }
  } catch (...) {
    rows_.reset();
    throw;
  }
  Arrive();
  Started(eof_);
}

void PgDataSet::Next() {
  if (eof_) return;
  ++row_;
  try {
    if (row_ >= HeldRows() && !exhausted_ && connection_) Fetch();
  } catch (...) {
    eof_ = true;
    row_serial_ = 0;
    rows_.reset();
    throw;
  }
  Arrive();
  Moved(eof_);
}

std::vector<std::int64_t> PgDataSet::ValuesAhead(std::int64_t value, int count) {
  std::vector<std::int64_t> values;
  if (row_serial_ == 0) return values;
  const auto integer_at = [](const PGresult* rows, int row,
                             int column) -> std::optional<std::int64_t> {
    if (PQgetisnull(rows, row, column)) return std::nullopt;
    const char* text = PQgetvalue(rows, row, column);
    const char* end = text + PQgetlength(rows, row, column);
    std::int64_t v = 0;
    const auto [at, error] = std::from_chars(text, end, v);
    if (error != std::errc() || at != end) return std::nullopt;
    return v;
  };
  const auto gather = [&](const PGresult* rows, int from, int column) {
    for (int row = from; row < PQntuples(rows) && static_cast<int>(values.size()) < count; ++row)
      if (const auto v = integer_at(rows, row, column)) values.push_back(*v);
  };
  for (int column = 0; column < FieldCount(); ++column) {
    const TFieldType type = Fields(column).DataType();
    if ((type != TFieldType::ftInteger && type != TFieldType::ftSmallint) ||
        integer_at(Rows(), row_, column) != value)
      continue;
    gather(Rows(), row_ + 1, column);
    // On into the next batch once it has come, never waiting for it: so that the texts of the
    // first documents there are foreseen too.
    if (static_cast<int>(values.size()) < count && prefetching_) {
      PGconn* const connection = connection_->get();
      if (PQconsumeInput(connection) && !PQisBusy(connection)) connection_->FinishPending();
    }
    if (next_ && PQresultStatus(next_->get()) == PGRES_TUPLES_OK) gather(next_->get(), 0, column);
    break;
  }
  return values;
}

int PgDataSet::RecordCount() {
  if (KnownCount() >= 0) return KnownCount();
  connection_->BeginRead();
  if (scroll_) {
    // The same cursor moved to its end and back to where the walk stands: the rows are counted
    // where they are kept, nothing crosses the wire, and the query does not run again. Asked
    // before First, the cursor is opened here and First stands on its first row.
    if (cursor_transaction_ != connection_->Transaction()) OpenCursor();
    const PgResult moved = connection_->Execute("MOVE FORWARD ALL IN " + cursor_);
    SetKnownCount(fetched_ + std::atoi(PQcmdTuples(moved.get())));
    connection_->Execute("MOVE ABSOLUTE " + std::to_string(fetched_) + " IN " + cursor_);
  } else {
    // A query that cannot stand in a WITH: a second cursor counts, which runs it again.
    const std::string counter = cursor_ + "_count";
    Declare(counter + " NO SCROLL");
    const PgResult moved = connection_->Execute("MOVE FORWARD ALL IN " + counter);
    connection_->Execute("CLOSE " + counter);
    SetKnownCount(std::atoi(PQcmdTuples(moved.get())));
  }
  return KnownCount();
}

}  // namespace host

/*
 * Offers a query's rows as a dataset, either in batches from a server cursor or from one result
 * held in memory; only the cursor kind has a `connection_`. The fields are made once, from the
 * column description, and read whatever row `row_` stands on. First declares the cursor and gets
 * the first batch, and Next gets another when the held one runs out. Both finish in Arrive, which
 * settles whether there is a current row; a `row_serial_` of 0 means there is none.
 */
#include "host/pg_dataset.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "host/row_field.h"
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
  // The owner is kept by reference, so a field must not outlive its dataset, and the dataset must
  // not move.
  PgField(const PgDataSet& owner, int column, platform::AnsiString name, TFieldType type)
      : RowField(std::move(name), type, owner.notices()), owner_(owner), column_(column) {}

  platform::AnsiString AsString() override {
    // The server writes a boolean as "t" or "f". Null is tested first because PQgetvalue gives an
    // empty string for it.
    if (DataType() == TFieldType::ftBoolean && !IsNull()) return *Value() == 't' ? "True" : "False";
    return Text();
  }

  platform::TDateTime AsDateTime() override {
    if (IsNull()) return platform::TDateTime();
    // The connection asks for ISO dates, plain ASCII, so the bytes are read as they stand.
    return DateOf(platform::AnsiStringView(Value(), Length()));
  }

  bool IsNull() override {
    // The serial comes first: with no current row the batch may already be released, and libpq
    // must not be asked about it.
    return owner_.RowSerial() == 0 || PQgetisnull(owner_.Rows(), owner_.Row(), column_) != 0;
  }

 private:
  // Points into the held result, so it is good only while that batch is kept.
  const char* Value() const { return PQgetvalue(owner_.Rows(), owner_.Row(), column_); }
  std::size_t Length() const {
    return static_cast<std::size_t>(PQgetlength(owner_.Rows(), owner_.Row(), column_));
  }
  // `row_` starts at 0 again in every batch, so only the serial tells one row from another.
  std::uint64_t CurrentRow() const override { return owner_.RowSerial(); }
  void ReadText(platform::AnsiString& text, std::size_t& replaced) override {
    if (!IsNull()) text = platform::Utf8ToAnsi(std::string_view(Value(), Length()), &replaced);
  }

  const PgDataSet& owner_;
  const int column_;
};

// The counter is shared by the whole process, so datasets open together on one connection get
// different cursors: docreg_cursor_1, docreg_cursor_2 and so on.
std::string NewCursorName() {
  static std::atomic<unsigned> next{0};
  return "docreg_cursor_" + std::to_string(++next);
}

void CheckResult(const PgResult& result, PGconn* connection, ExecStatusType expected) {
  if (!result || PQresultStatus(result.get()) != expected) RaisePgError(result.get(), connection);
}

}  // namespace

// A `batch` of zero or less means kBatchRows. The libpq calls below go past Execute, so pending
// work has to be finished by hand before them.
PgDataSet::PgDataSet(PgConnection& connection, std::string query, Notices& notices, int batch)
    : connection_(&connection),
      query_(std::move(query)),
      cursor_(NewCursorName()),
      batch_(batch > 0 ? batch : kBatchRows),
      notices_(notices) {
  // Described from the unnamed statement: the fields are known before anything runs, and a
  // query the server rejects fails here, before the export starts.
  connection.FinishPending();
  const PgResult prepared(PQprepare(connection.get(), "", query_.c_str(), 0, nullptr));
  CheckResult(prepared, connection.get(), PGRES_COMMAND_OK);
  const PgResult description(PQdescribePrepared(connection.get(), ""));
  CheckResult(description, connection.get(), PGRES_COMMAND_OK);
  AddFields(description.get());
}

PgDataSet::PgDataSet(std::shared_ptr<const PgResult> result, Notices& notices)
    : notices_(notices), rows_(std::move(result)) {
  AddFields(rows_->get());
  count_ = rows_->Rows();
}

PgDataSet::~PgDataSet() {
  // A cursor dies with its transaction, so under another transaction number there is nothing to
  // close.
  if (!connection_ || cursor_transaction_ != connection_->Transaction()) return;
  try {
    connection_->FinishPending();
    // The server refuses CLOSE in a failed transaction, so it is sent only in a sound one.
    if (PQtransactionStatus(connection_->get()) == PQTRANS_INTRANS)
      connection_->Execute("CLOSE " + cursor_);
  } catch (const platform::Exception&) {
    // The cursor closes with the transaction.
  }
}

// Puts another result under the existing fields. They keep their column index, name and type, so
// all of these must match, names to the letter; otherwise nothing changes and the answer is false.
// Afterwards there is no current row until First is called. `last_serial_` is left alone, so a row
// of the new result cannot share a serial with an old one.
bool PgDataSet::Rebind(std::shared_ptr<const PgResult> result) {
  if (connection_ || !rows_ || !result) return false;
  const PGresult* now = rows_->get();
  const PGresult* next = result->get();
  const int columns = PQnfields(next);
  if (columns != PQnfields(now)) return false;
  for (int i = 0; i < columns; ++i)
    if (PQftype(next, i) != PQftype(now, i) || std::strcmp(PQfname(next, i), PQfname(now, i)) != 0)
      return false;
  rows_ = std::move(result);
  count_ = rows_->Rows();
  row_ = 0;
  position_ = 0;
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

void PgDataSet::Fetch() {
  rows_.reset();  // the batch before goes first: never two held at once
  row_ = 0;
  ++fetches_;
  rows_ = std::make_shared<const PgResult>(
      connection_->Execute("FETCH FORWARD " + std::to_string(batch_) + " FROM " + cursor_));
  // A short batch is the last. With a batch of 100, 250 rows come as 100, 100 and 50, and no
  // fourth FETCH is sent; 200 rows need a third, empty one to show the end.
  exhausted_ = rows_->Rows() < batch_;
}

void PgDataSet::Arrive() {
  if (row_ < HeldRows()) {
    eof_ = false;
    row_serial_ = ++last_serial_;
    return;
  }
  eof_ = true;
  row_serial_ = 0;
  // A cursor's last batch is freed at the end; a result held in memory stays, since First can walk
  // it again.
  if (connection_) rows_.reset();
}

void PgDataSet::First() {
  eof_ = true;
  row_serial_ = 0;
  row_ = 0;
  try {
    if (connection_) {
      rows_.reset();
      connection_->BeginRead();
      if (cursor_transaction_ == connection_->Transaction())
        connection_->Execute("CLOSE " + cursor_);
      // Cleared before DECLARE: should that fail, neither the destructor nor a later First tries
      // to close a cursor that does not exist.
      cursor_transaction_ = 0;
      connection_->Execute("DECLARE " + cursor_ + " NO SCROLL CURSOR FOR " + query_);
      cursor_transaction_ = connection_->Transaction();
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
    // A failed fetch leaves the dataset at its end, with no rows held, before the error goes on.
    eof_ = true;
    row_serial_ = 0;
    rows_.reset();
    throw;
  }
  Arrive();
  Moved(eof_);
}

// Finds the first integer column that holds `value` in the current row and returns up to `count`
// values from the rows below it, skipping nulls. With 7, 8, null, 9 in the column and the dataset
// on 7, a call with (7, 2) gives 8 and 9. Only held rows are looked at, so near the end of a batch
// the list may be short or empty.
std::vector<std::int64_t> PgDataSet::ValuesAhead(std::int64_t value, int count) const {
  std::vector<std::int64_t> values;
  if (row_serial_ == 0) return values;
  const PGresult* rows = Rows();
  const auto integer_at = [&](int row, int column) -> std::optional<std::int64_t> {
    if (PQgetisnull(rows, row, column)) return std::nullopt;
    const char* text = PQgetvalue(rows, row, column);
    const char* end = text + PQgetlength(rows, row, column);
    std::int64_t v = 0;
    const auto [at, error] = std::from_chars(text, end, v);
    if (error != std::errc() || at != end) return std::nullopt;
    return v;
  };
  for (int column = 0; column < FieldCount(); ++column) {
    const TFieldType type = Fields(column).DataType();
    if ((type != TFieldType::ftInteger && type != TFieldType::ftSmallint) ||
        integer_at(row_, column) != value)
      continue;
    for (int row = row_ + 1; row < HeldRows() && static_cast<int>(values.size()) < count; ++row)
      if (const auto v = integer_at(row, column)) values.push_back(*v);
    break;
  }
  return values;
}

int PgDataSet::RecordCount() {
  // Negative means not counted yet; the answer is kept, so the server counts once at most.
  if (count_ < 0) {
    // A second cursor moved to its end: the server counts, nothing crosses the wire.
    connection_->BeginRead();
    const std::string counter = cursor_ + "_count";
    connection_->Execute("DECLARE " + counter + " NO SCROLL CURSOR FOR " + query_);
    const PgResult moved = connection_->Execute("MOVE FORWARD ALL IN " + counter);
    connection_->Execute("CLOSE " + counter);
    // The tag of MOVE carries the number of rows passed: "MOVE 250" gives "250".
    count_ = std::atoi(PQcmdTuples(moved.get()));
  }
  return count_;
}

}  // namespace host

// The host's dataset over PostgreSQL: the documents handed to the plug-in, read through a cursor
// in batches so that memory stays flat whatever the number of records (two batches at most: the
// one walked and the next, asked for ahead), and the results of the plug-in's queries, read
// whole.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/postgres/pg_connection.h"
#include "host/registry/notices.h"
#include "host/registry/walked_dataset.h"
#include "platform/db.h"

namespace host {

// The field type of a result column's type: int2 ftSmallint; int4, int8 ftInteger; date ftDate;
// timestamp ftDateTime; text, varchar, bpchar ftString; float4, float8 ftFloat; numeric ftBCD;
// bool ftBoolean; every other type ftString.
platform::TFieldType PgFieldTypeOf(Oid type);

// A result read whole, which the datasets of the plug-in's queries share: the server's result
// and, once ConvertTexts has made them (on the thread that read it, say), its values' texts in
// Windows-1251, so that the dataset reading them need not convert them.
struct PgRows {
  PgRows() = default;
  explicit PgRows(PgResult read) : result(std::move(read)) {}

  // Converts the text of every value of `result` now, in the room made before.
  void ConvertTexts();

  // Where a value's text stands in `texts`, and how many characters the code page lacked in it.
  struct Text {
    std::size_t offset = 0;
    std::size_t size = 0;
    std::size_t replaced = 0;
  };
  // The converted text of the value at `row`, `column`; nullptr unless converted.
  const Text* Converted(int row, int column) const {
    return converted ? &cells[static_cast<std::size_t>(row) * static_cast<std::size_t>(columns) +
                              static_cast<std::size_t>(column)]
                     : nullptr;
  }

  PgResult result;
  bool converted = false;
  int columns = 0;  // of the result, once converted
  platform::AnsiString texts;
  std::vector<Text> cells;  // row by row
};

class PgDataSet : public WalkedDataSet {
 public:
  // Rows fetched from a cursor at a time, unless told otherwise.
  static constexpr int kBatchRows = 1000;

  // `query` (UTF-8) read through a cursor inside `connection`'s read transaction, `batch` rows
  // a fetch. One field per result column, in its order: the column's name (converted to
  // Windows-1251) and the field type of its type, asked of the server without running the
  // query. Characters replaced in texts, and values that cannot be read, are told to `notices`.
  // Raises EDatabaseError with the server's message when it rejects the query.
  // `parameters`: the texts of the query's $1, $2..., sent apart from it.
  PgDataSet(PgConnection& connection, std::string query, Notices& notices, int batch = kBatchRows,
            std::vector<std::string> parameters = {});
  // A result that is already read whole (a query of the plug-in), which other datasets may share.
  PgDataSet(std::shared_ptr<const PgRows> result, Notices& notices);
  ~PgDataSet() override;

  // Takes `result` in place of the result read whole, when its columns have the names and types
  // of the fields, and stands before its first row; over a cursor, or when the columns differ,
  // returns false and changes nothing. Cheaper than a new dataset for the next answer.
  // `same_columns`: the caller knows that they are those of the result held (its text has the
  // same shape), and they are not compared one by one.
  bool Rebind(std::shared_ptr<const PgRows> result, bool same_columns = false);

  // Stands on the first row. Over a cursor: starts the connection's read transaction if none is
  // open and opens the cursor inside it, or rewinds the one opened in it, so a new walk sees the
  // same snapshot.
  void First() override;
  void Next() override;
  bool Eof() const override { return eof_; }
  // The number of records: known once a walk from First has reached the end, else counted on the
  // server inside the read transaction by moving the walk's own cursor to the end and back, so
  // that the query runs once however often the count and First are asked.
  int RecordCount() override;

  // The values on the rows after the current one, up to `count` of them, of the first integer
  // column that holds `value` on the current row; empty when none does. What the plug-in will
  // ask about the documents to come. The rows are those of the batch walked and, once it has
  // come (this never waits for it), of the next one.
  std::vector<std::int64_t> ValuesAhead(std::int64_t value, int count);

  // Fetches from the cursor so far, and the rows walked now (one batch at most).
  int Fetches() const { return fetches_; }
  int HeldRows() const { return rows_ ? rows_->result.Rows() : 0; }

  // For the fields: the rows held, the current one among them, and a number that changes with
  // every row (0 while none is current).
  const PGresult* Rows() const { return rows_ ? rows_->result.get() : nullptr; }
  const PgRows* Held() const { return rows_.get(); }
  int Row() const { return row_; }
  std::uint64_t RowSerial() const { return row_serial_; }
  Notices& notices() const { return notices_; }

 private:
  void AddFields(const PGresult* description);
  // Declares the cursor in the read transaction, closing one declared in it before.
  void OpenCursor();
  // Declares the cursor `cursor` (its name and scrolling) for the query, its parameters bound.
  void Declare(const std::string& cursor);
  // Replaces the rows held by the cursor's next batch.
  void Fetch();
  // Asks for the batch after the one just fetched without waiting for it, so that the server
  // makes it while the plug-in works on this one; whoever next needs the connection reads it.
  void Prefetch();
  void ReceivePrefetch();
  // Forgets the batch asked for ahead (after reading it off the connection, if in flight).
  void DropPrefetch();
  // Makes row_ of the rows held current, or ends the walk when there is none.
  void Arrive();

  PgConnection* connection_ = nullptr;  // null for a result read whole
  std::string query_;
  std::vector<std::string> parameters_;
  std::string cursor_;
  int batch_ = kBatchRows;
  // The transaction in which the cursor was opened; 0 while it is not open.
  std::uint64_t cursor_transaction_ = 0;
  bool exhausted_ = true;  // the cursor has no rows beyond those held
  // The query's rows are kept on the server (query_ wraps the given one), and the cursor scrolls.
  bool scroll_ = false;
  int fetched_ = 0;  // rows fetched since the cursor was opened or rewound: where it stands
  // The next batch: in flight while prefetching_, then held until the walk comes to it.
  bool prefetching_ = false;
  std::optional<PgResult> next_;

  Notices& notices_;
  std::shared_ptr<const PgRows> rows_;
  int row_ = 0;
  bool eof_ = true;
  int fetches_ = 0;
  std::uint64_t row_serial_ = 0;
  std::uint64_t last_serial_ = 0;
};

}  // namespace host

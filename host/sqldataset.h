// The host's dataset over one SQL statement: the documents handed to the plug-in and the results
// of its queries. It reads through the statement as a cursor, so only the current row is held,
// whatever the number of records.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "host/notices.h"
#include "host/sqlite.h"
#include "platform/db.h"

namespace host {

// The field type of a declared column type, by its first word and ignoring case: INTEGER, INT
// ftInteger; SMALLINT ftSmallint; DATE ftDate; DATETIME, TIMESTAMP ftDateTime; TEXT, VARCHAR,
// CHAR ftString; REAL, FLOAT, DOUBLE ftFloat; NUMERIC, DECIMAL ftBCD; BOOLEAN ftBoolean. Anything
// else, and a column without a declared type (an expression), is ftString.
platform::TFieldType FieldTypeOf(std::string_view declared_type);

class SqlDataSet : public platform::TDataSet {
 public:
  // One field per result column of `statement`, in its order: the column's name (converted to
  // Windows-1251) and the type of its declared type. Characters replaced in texts, and values
  // that cannot be read, are told to `notices`.
  SqlDataSet(Connection& connection, Statement statement, Notices& notices);
  ~SqlDataSet() override;

  // Runs the statement afresh and stands on its first row. Starts the connection's read
  // transaction if none is open, so everything read from here on sees one snapshot.
  void First() override;
  void Next() override;
  bool Eof() const override { return eof_; }
  // The number of records: known once a walk from First has reached the end, else counted by
  // running the statement's text once more (in the same snapshot when one is open).
  int RecordCount() override;

  // Records passed since First (the 0-based position of the current record).
  int Position() const { return position_; }
  // Called with Position() by First and by every Next.
  void SetPositionListener(std::function<void(int position)> listener) {
    listener_ = std::move(listener);
  }

  // Gives up the statement (reset), for reuse by whoever made it; the dataset stays at its end.
  Statement TakeStatement();

  // For the fields: the statement on the current row, and a number that changes with every row.
  sqlite3_stmt* Cursor() const { return statement_.get(); }
  std::uint64_t RowSerial() const { return row_serial_; }
  Notices& notices() const { return notices_; }

 private:
  void Step();

  Connection& connection_;
  Statement statement_;
  Notices& notices_;
  std::function<void(int)> listener_;
  bool eof_ = true;
  int position_ = 0;
  int count_ = -1;
  // 0 while no row is current.
  std::uint64_t row_serial_ = 0;
  std::uint64_t last_serial_ = 0;
};

}  // namespace host

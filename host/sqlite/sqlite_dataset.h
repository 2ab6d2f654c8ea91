// The host's dataset over one SQL statement: the documents handed to the plug-in and the results
// of its queries. It reads through the statement as a cursor, so only the current row is held,
// whatever the number of records; a query result may also keep a bounded copy of its rows.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/registry/notices.h"
#include "host/registry/walked_dataset.h"
#include "host/sqlite/recorded_rows.h"
#include "host/sqlite/sqlite_connection.h"
#include "host/sqlite/sqlite_rows_ahead.h"
#include "platform/db.h"

namespace host {

// The field type of a declared column type, by its first word and ignoring case: INTEGER, INT
// ftInteger; SMALLINT ftSmallint; DATE ftDate; DATETIME, TIMESTAMP ftDateTime; TEXT, VARCHAR,
// CHAR ftString; REAL, FLOAT, DOUBLE ftFloat; NUMERIC, DECIMAL ftBCD; BOOLEAN ftBoolean. Anything
// else, and a column without a declared type (an expression), is ftString.
platform::TFieldType SqliteFieldTypeOf(std::string_view declared_type);

class SqliteDataSet : public WalkedDataSet {
 public:
  // One field per result column of `statement`, in its order: the column's name (converted to
  // Windows-1251) and the type of its declared type. Characters replaced in texts, and values
  // that cannot be read, are told to `notices`.
  SqliteDataSet(SqliteConnection& connection, SqliteStatement statement, Notices& notices);
  // A dataset over recorded rows, with the fields of the result they came from. Its values read
  // as the statement's did, notices included; it has no statement.
  SqliteDataSet(SqliteConnection& connection, std::shared_ptr<const RecordedRows> rows,
                Notices& notices);
  ~SqliteDataSet() override;

  // Runs the statement afresh and stands on its first row. Starts the connection's read
  // transaction if none is open, so everything read from here on sees one snapshot. Over recorded
  // rows, stands on the first of them.
  void First() override;
  void Next() override;
  bool Eof() const override { return eof_; }
  // The number of records: known once a walk from First has reached the end, else counted by
  // running the statement once more (in the same snapshot when one is open).
  int RecordCount() override;

  // From the next First on, keeps a copy of every row read, as long as the copy stays within
  // `max_bytes` of values; beyond that it gives up.
  void Record(std::size_t max_bytes);
  // The copy, once a walk from First has read every row within the limit; else nullptr.
  std::shared_ptr<const RecordedRows> Recorded() const;

  // For a dataset that is used again (the statement and fields stay): from the next First on it
  // runs its statement with `values` bound to the parameters 1, 2 and so on, or it stands on
  // `rows`, which must have the columns of its statement. Raises EDatabaseError when a value
  // cannot be bound.
  void Rebind(const std::vector<std::int64_t>& values);
  void Replay(std::shared_ptr<const RecordedRows> rows);
  // Resets the statement, so that it holds on to nothing of the snapshot; the dataset stands at
  // its end.
  void Rest();

  // For a long walk (the documents): from the next walk from First on, its rows after the first
  // few are read ahead on a thread of their own (SqliteRowsAhead) when one may be had, from the
  // statement's text `sql` (UTF-8) with `parameters` bound as texts, as it was made. The rows
  // read the same either way.
  void ReadRowsAhead(std::string sql, std::vector<std::string> parameters);
  // Stops reading rows ahead, before the connection's read transaction ends, so that the thread's
  // connection does not hold the registry's file beyond it; a walk goes on by the statement.
  void EndReadAhead();
  // The rows of the walk since First that were read ahead.
  int RowsReadAhead() const { return read_ahead_; }

  // For the fields, while a row is current (RowSerial() not 0), the value in `column`: its SQLite
  // type; its text in Windows-1251 and the number of characters the conversion replaced; its
  // text's bytes as they stand (for ASCII texts such as dates, the text itself); its integer.
  // A row that is recorded is converted once, when it is read.
  int ValueType(int column) const;
  void ValueText(int column, platform::AnsiString& text, std::size_t& replaced) const;
  platform::AnsiStringView ValueBytes(int column) const;
  // The recorded value's text in Windows-1251 into `text` (valid until the next row is read),
  // when the current row (one must be) is recorded and its conversion replaced nothing; else
  // false.
  bool RecordedText(int column, platform::AnsiStringView& text) const;
  // The names and types of its fields, as a copy of its rows keeps them; listed once (the fields
  // stay as the statement made them).
  const std::vector<RecordedRows::Column>& RecordedColumns();
  // The current row's value as recorded, when the row is; else nullptr. A date read from it may
  // be kept in it (for a replay of the row).
  const RecordedValue* RecordedValueOf(int column) const;
  std::int64_t ValueInteger(int column) const;
  // A number that changes with every row; 0 while no row is current.
  std::uint64_t RowSerial() const { return row_serial_; }
  Notices& notices() const { return notices_; }

 private:
  void Step();
  // Over rows read ahead: the next of them, or the next chunk; false when the thread stopped
  // short and the statement reads on.
  bool StepAhead();
  // Stops reading ahead; the statement stands where it stood.
  void StopAhead();
  std::string_view Utf8(int column) const;

  SqliteConnection& connection_;
  SqliteStatement statement_;
  std::shared_ptr<const RecordedRows> replay_;  // set while it stands on recorded rows
  std::unique_ptr<RowRecorder> recording_;
  std::vector<RecordedRows::Column> recorded_columns_;  // see RecordedColumns
  Notices& notices_;
  bool eof_ = true;
  // 0 while no row is current.
  std::uint64_t row_serial_ = 0;
  std::uint64_t last_serial_ = 0;
  // Over recorded rows: the current row and the one Next moves to.
  std::size_t row_ = 0;
  std::size_t next_row_ = 0;
  // Reading rows ahead: what to read (set by ReadRowsAhead), the thread once it reads (`replay_`
  // is then its chunk), the rows the statement has stepped in this walk and those read ahead.
  std::unique_ptr<SqliteRowsAhead::Plan> ahead_plan_;
  std::unique_ptr<SqliteRowsAhead> ahead_;
  bool fed_ = false;
  int stepped_ = 0;
  int walked_ = 0;
  int read_ahead_ = 0;
};

}  // namespace host

// The record-and-replay cache of the SQLite dataset: the rows of one finished query result as
// they were read, so that the same SQL text can be answered again within the snapshot that
// produced them, and the recorder that copies them while a walk reads them.
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/db.h"
#include "platform/strings.h"

namespace host {

// One value of a recorded row; its text in Windows-1251 is the rows' texts[offset, offset +
// size), converted from UTF-8 with `replaced` characters replaced. `date` is the value read as a
// date, once it was (`dated`): a replay answers it without reading the text again.
struct RecordedValue {
  int type;
  std::int64_t integer;
  std::size_t offset;
  std::size_t size;
  std::size_t replaced;
  mutable bool dated = false;
  mutable platform::TDateTime date;
};

struct RecordedRows {
  struct Column {
    platform::AnsiString name;
    platform::TFieldType type;
  };
  using Value = RecordedValue;
  std::vector<Column> columns;
  std::vector<Value> values;  // row after row, one per column
  platform::AnsiString texts;
  std::size_t rows = 0;

  const Value& At(std::size_t row, int column) const {
    return values[row * columns.size() + static_cast<std::size_t>(column)];
  }
};

// Copies the rows of a walk while it reads them, as long as the copy stays within a size; beyond
// that it gives up until the next walk.
class RowRecorder {
 public:
  explicit RowRecorder(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  void SetLimit(std::size_t max_bytes) { max_bytes_ = max_bytes; }
  // A walk from First begins over a result with `columns`.
  void Start(const std::vector<RecordedRows::Column>& columns);
  // The same, copied into `rows`, emptied first, rather than into a copy of the recorder's own.
  void StartInto(std::shared_ptr<RecordedRows> rows,
                 const std::vector<RecordedRows::Column>& columns);
  // Keeps the current row of `stmt`, whose first `columns` columns are the result's.
  void Keep(sqlite3_stmt* stmt, int columns);
  // The walk failed, or the dataset stands on other rows now: nothing of it is kept.
  void GiveUp();
  // The walk reached the end.
  void Finish() { complete_ = rows_ != nullptr; }

  // The copy so far (its last row the current one), or nullptr once given up.
  const RecordedRows* Rows() const { return rows_.get(); }
  // The copy, once a walk read every row within the limit; else nullptr.
  std::shared_ptr<const RecordedRows> Complete() const { return complete_ ? rows_ : nullptr; }

 private:
  std::size_t max_bytes_;
  std::shared_ptr<RecordedRows> rows_;  // nullptr once given up
  bool complete_ = false;
  // The sizes of the last copy: the next walk of a query (the next document's tasks) takes about
  // as much, so its room is made at once rather than grown.
  std::size_t last_values_ = 0;
  std::size_t last_texts_ = 0;
  // The copies made lately, so that one nobody holds any more (the service keeps a few results
  // and lets the oldest go) is filled again rather than freed and made anew for every query.
  std::array<std::shared_ptr<RecordedRows>, 8> made_;
  std::size_t next_made_ = 0;
};

}  // namespace host

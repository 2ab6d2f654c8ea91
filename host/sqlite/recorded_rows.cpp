#include "host/sqlite/recorded_rows.h"

#include <utility>

namespace host {

void RowRecorder::Start(const std::vector<RecordedRows::Column>& columns) {
  GiveUp();
  // A copy held only here is free; else a new one takes the place of the oldest (the slots are
  // filled in turn, so the oldest is the next one).
  std::shared_ptr<RecordedRows>* place = nullptr;
  for (auto& made : made_)
    if (made && made.use_count() == 1) {
      place = &made;
      break;
    }
  if (!place) {
    place = &made_[next_made_];
    next_made_ = (next_made_ + 1) % made_.size();
    *place = std::make_shared<RecordedRows>();
  }
  StartInto(*place, columns);
}

void RowRecorder::StartInto(std::shared_ptr<RecordedRows> rows,
                            const std::vector<RecordedRows::Column>& columns) {
  GiveUp();
  rows->columns = columns;
  rows->values.clear();
  rows->texts.clear();
  rows->rows = 0;
  rows->values.reserve(last_values_);
  rows->texts.reserve(last_texts_);
  rows_ = std::move(rows);
  complete_ = false;
}

void RowRecorder::GiveUp() {
  if (rows_) {
    last_values_ = rows_->values.size();
    last_texts_ = rows_->texts.size();
  }
  rows_.reset();
}

void RowRecorder::Keep(sqlite3_stmt* stmt, int columns) {
  RecordedRows* rows = rows_.get();
  if (!rows) return;
  for (int c = 0; c < columns; ++c) {
    // Read through the column's value, which the statement hands out at once: every column
    // call finds it first (the connection is used by one thread, as the value's reads need).
    sqlite3_value* const column = sqlite3_column_value(stmt, c);
    // The type first: reading a number as text converts it.
    RecordedRows::Value value{sqlite3_value_type(column), 0, rows->texts.size(), 0, 0, false, {}};
    if (value.type == SQLITE_INTEGER) value.integer = sqlite3_value_int64(column);
    if (value.type != SQLITE_NULL) {
      const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(column));
      const std::string_view utf8 =
          bytes ? std::string_view(bytes, static_cast<std::size_t>(sqlite3_value_bytes(column)))
                : std::string_view();
      platform::AppendUtf8ToAnsi(utf8, rows->texts, &value.replaced);
      value.size = rows->texts.size() - value.offset;
    }
    rows->values.push_back(value);
  }
  ++rows->rows;
  if (rows->texts.size() + rows->values.size() * sizeof(RecordedRows::Value) > max_bytes_)
    rows_.reset();
}

}  // namespace host

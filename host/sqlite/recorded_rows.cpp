#include "host/sqlite/recorded_rows.h"

#include <utility>

namespace host {

void RowRecorder::Start(std::vector<RecordedRows::Column> columns) {
  GiveUp();
  auto rows = std::make_shared<RecordedRows>();
  rows->columns = std::move(columns);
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
    // The type first: reading a number as text converts it.
    RecordedRows::Value value{sqlite3_column_type(stmt, c), 0, rows->texts.size(), 0, 0};
    if (value.type == SQLITE_INTEGER) value.integer = sqlite3_column_int64(stmt, c);
    if (value.type != SQLITE_NULL) {
      const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
      const std::string_view utf8 =
          bytes ? std::string_view(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)))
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

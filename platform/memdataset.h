// A dataset held in memory: fields of given names and types, rows of values. For tests and for
// results small enough to keep whole.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "platform/db.h"

namespace platform {

// One value of a record. monostate is the empty value.
using TValue = std::variant<std::monostate, std::int64_t, double, AnsiString, TDateTime, bool>;

struct TFieldDef {
  AnsiString name;
  TFieldType type;
};

class TMemDataSet : public TDataSet {
 public:
  explicit TMemDataSet(const std::vector<TFieldDef>& fields);
  ~TMemDataSet() override;

  // Adds a record at the end; it must have one value per field. The current record stays.
  void AppendRecord(std::vector<TValue> values);

  void First() override;
  void Next() override;
  bool Eof() const override;
  int RecordCount() override;

  // The 0-based position of the current record (RecordCount() once past the last).
  int RecNo() const { return static_cast<int>(current_); }
  // Makes the record at `position` current.
  void MoveTo(int position);

  // The current record's value of a field; the empty value when there is no current record.
  const TValue& Value(int field) const;

 private:
  std::vector<std::vector<TValue>> rows_;
  std::size_t current_ = 0;
};

}  // namespace platform

/*
 * Keeps rows of variant values and a cursor, while the fields hold no data: each read fetches the
 * current row's value through the owner's Value and converts it. The cursor runs from 0 to the row
 * count; there Value yields the empty value, so reads past the end give null instead of failing.
 */
#include "platform/memdataset.h"

#include <charconv>

#include "platform/exceptions.h"
#include "platform/sysutils.h"

namespace platform {
namespace {

// Value returns a reference, so the empty value must outlive the call.
const TValue kEmpty;

class TMemField final : public TField {
 public:
  TMemField(const TMemDataSet& owner, const TFieldDef& def)
      : TField(def.name, def.type), owner_(owner) {}

  AnsiString AsString() override {
    const TValue& value = owner_.Value(Index());
    struct {
      TFieldType type;
      AnsiString operator()(std::monostate) const { return {}; }
      AnsiString operator()(std::int64_t v) const { return IntToStr(v); }
      AnsiString operator()(double v) const {
        // The shortest digits that read back as the same double (0.1 gives "0.1") take at most 24
        // characters.
        char buffer[32];
        const auto r = std::to_chars(buffer, buffer + sizeof buffer, v);
        return AnsiString(buffer, r.ptr);
      }
      AnsiString operator()(const AnsiString& v) const { return v; }
      AnsiString operator()(TDateTime v) const {
        return FormatDateTime(type == TFieldType::ftDate ? "dd.mm.yyyy" : "c", v);
      }
      AnsiString operator()(bool v) const { return v ? "True" : "False"; }
    } text{DataType()};
    return std::visit(text, value);
  }

  TDateTime AsDateTime() override {
    const TValue& value = owner_.Value(Index());
    if (std::holds_alternative<std::monostate>(value)) return TDateTime();
    if (const auto* v = std::get_if<TDateTime>(&value)) return *v;
    if (const auto* v = std::get_if<std::int64_t>(&value))
      return TDateTime(static_cast<double>(*v));
    if (const auto* v = std::get_if<double>(&value)) return TDateTime(*v);
    TDateTime parsed;
    if (const auto* v = std::get_if<AnsiString>(&value); v && TryParseIsoDateTime(*v, parsed))
      return parsed;
    // Reached by a bool, or by text the parser rejects.
    throw InvalidDateTimeError(AsString(), FieldName());
  }

  bool IsNull() override { return std::holds_alternative<std::monostate>(owner_.Value(Index())); }

 private:
  const TMemDataSet& owner_;
};

}  // namespace

TMemDataSet::TMemDataSet(const std::vector<TFieldDef>& fields) {
  // Each field refers to this dataset, which must therefore stay at its address.
  for (const TFieldDef& def : fields) AddField(std::make_unique<TMemField>(*this, def));
}

TMemDataSet::~TMemDataSet() = default;

void TMemDataSet::AppendRecord(std::vector<TValue> values) {
  if (values.size() != static_cast<std::size_t>(FieldCount()))
    throw EDatabaseError("Record does not match the dataset's fields"_cp);
  // Past the last record the new row becomes current: with 2 rows and current_ 2, Eof() turns
  // false.
  rows_.push_back(std::move(values));
}

void TMemDataSet::First() { current_ = 0; }
void TMemDataSet::Next() {
  if (current_ < rows_.size()) ++current_;
}
bool TMemDataSet::Eof() const { return current_ >= rows_.size(); }
int TMemDataSet::RecordCount() { return static_cast<int>(rows_.size()); }

void TMemDataSet::MoveTo(int position) {
  // The row count itself is allowed, so a RecNo() taken at the end can be restored.
  if (position < 0 || static_cast<std::size_t>(position) > rows_.size())
    throw EDatabaseError("Record position out of range"_cp);
  current_ = static_cast<std::size_t>(position);
}

const TValue& TMemDataSet::Value(int field) const {
  if (current_ >= rows_.size()) return kEmpty;
  // A negative field becomes a huge index, which at() rejects by throwing.
  return rows_[current_].at(static_cast<std::size_t>(field));
}

}  // namespace platform

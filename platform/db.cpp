/*
 * Makes the display text of fields and finds them by name in the dataset that owns them; the
 * raising lookup is built on the one that returns null.
 */
#include "platform/db.h"

#include "platform/exceptions.h"
#include "platform/sysutils.h"

namespace platform {

TField::TField(AnsiString name, TFieldType type) : name_(std::move(name)), type_(type) {}
TField::~TField() = default;

AnsiString TField::DisplayText() {
  if (OnGetText.Assigned()) {
    AnsiString text;
    OnGetText(this, text, true);
    return text;
  }
  return GetDisplayText();
}

AnsiString TField::GetDisplayText() {
  if (type_ == TFieldType::ftDate || type_ == TFieldType::ftDateTime) {
    // AsDateTime gives 0 for an empty value, so without this test it would show as 30.12.1899.
    if (IsNull()) return AnsiString();
    return FormatDateTime(type_ == TFieldType::ftDate ? "dd.mm.yyyy" : "c", AsDateTime());
  }
  return AsString();
}

TDataSet::~TDataSet() = default;

void TDataSet::RaiseIndexOutOfRange(int index) {
  throw EDatabaseError(Format("Field index out of range (%d)", {std::int64_t{index}}));
}

TField* TDataSet::FindField(AnsiStringView name) const {
  // Of duplicate names, the lowest position wins.
  for (const auto& field : fields_)
    if (SameText(field->FieldName(), name)) return field.get();
  return nullptr;
}

TField& TDataSet::FieldByName(AnsiStringView name) const {
  TField* field = FindField(name);
  if (!field) RaiseFieldNotFound(name);
  return *field;
}

TField& TDataSet::AddField(std::unique_ptr<TField> field) {
  // Taken before the push, the size is the new field's position: 0 for the first.
  field->index_ = static_cast<int>(fields_.size());
  fields_.push_back(std::move(field));
  return *fields_.back();
}

TQueryService::~TQueryService() = default;

}  // namespace platform

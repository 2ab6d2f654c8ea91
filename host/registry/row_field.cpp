/*
 * Keeps a field's converted text and parsed date under the serial number of the dataset's current
 * row, so that a changed number makes them be read anew.
 */
#include "host/registry/row_field.h"

#include "host/registry/i18n.h"
#include "platform/exceptions.h"
#include "platform/sysutils.h"

namespace host {

RowField::RowField(platform::AnsiString name, platform::TFieldType type, Notices& notices)
    : TField(std::move(name), type), notices_(notices) {}

RowField::~RowField() = default;

const platform::AnsiString& RowField::Text() {
  const std::uint64_t row = CurrentRow();
  if (text_row_ != row) {
    text_row_ = row;
    text_.clear();
    if (row != 0) {
      std::size_t replaced = 0;
      ReadText(text_, replaced);
      if (replaced)
        notices_.CountReplaced(replaced, Fill(Tr("field {}"), {platform::AnsiToUtf8(FieldName())}),
                               RowPosition());
    }
  }
  return text_;
}

platform::TDateTime RowField::DateOf(platform::AnsiStringView iso) {
  const std::uint64_t row = CurrentRow();
  // date_row_ starts at 0, so without the second test row 0 would return a date that was never
  // read.
  if (date_row_ == row && row != 0) return date_;
  platform::TDateTime value;
  if (platform::TryParseIsoDateTime(iso, value)) {
    date_row_ = row;
    date_ = value;
    return value;
  }
  const platform::EDatabaseError error = platform::InvalidDateTimeError(Text(), FieldName());
  // The plug-in may read a value more than once; the user is told of each value once.
  if (row == 0 || failed_row_ != row) notices_.NoteFailedRead(error, RowPosition());
  // Only the notice is held back on a repeat: date_row_ is not set to this row, so a further read
  // parses and throws again.
  failed_row_ = row;
  throw error;
}

}  // namespace host

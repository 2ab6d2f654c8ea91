// The part that the fields of the host's datasets share: a field read on its dataset's current
// row, which converts its text to Windows-1251 and reads its date once per row however often they
// are asked for, and reports a value that is no date with the field and the value named.
#pragma once

#include <cstdint>

#include "host/registry/notices.h"
#include "platform/db.h"

namespace host {

class RowField : public platform::TField {
 public:
  ~RowField() override;

 protected:
  RowField(platform::AnsiString name, platform::TFieldType type, Notices& notices);

  // The serial number of the dataset's current row: it changes with every row, and is 0 while
  // no row is current.
  virtual std::uint64_t CurrentRow() const = 0;
  // The current row's position in the dataset, from 0 at First: the same row of the same query
  // run again has the same one, and the notices tell its value's troubles once.
  virtual int RowPosition() const = 0;
  // The current value's text in Windows-1251 into `text` (empty for an empty value), and how many
  // characters the code page lacked.
  virtual void ReadText(platform::AnsiString& text, std::size_t& replaced) = 0;

  // The current row's text.
  const platform::AnsiString& Text();
  // The current row's date-time from its ISO-8601 text `iso`; raises EDatabaseError "'<value>' is
  // not a valid date and time (field <name>)" when it is none, and tells the notices.
  platform::TDateTime DateOf(platform::AnsiStringView iso);
  // The same with the text asked of `iso()` only when the row's date is not known yet: the
  // plug-in reads a date several times per row.
  template <typename Iso>
  platform::TDateTime DateOf(const Iso& iso) {
    const std::uint64_t row = CurrentRow();
    if (date_row_ == row && row != 0) return date_;
    return DateOf(platform::AnsiStringView(iso()));
  }

 private:
  Notices& notices_;
  std::uint64_t text_row_ = 0;
  platform::AnsiString text_;
  std::uint64_t date_row_ = 0;
  platform::TDateTime date_;
  std::uint64_t failed_row_ = 0;  // the row whose date could not be read
};

}  // namespace host

// The reading of ISO-8601 dates and date-times, as registry values hold them.
//
// Properties:
// - a text that is read gives the date and time it spells: the value written back as
//   "yyyy-mm-dd hh:nn:ss" is the text with "T" as a blank, a missing time as midnight and missing
//   seconds as 0, and its milliseconds are the fraction's first three digits;
// - a text that is not read leaves the value as it was;
// - every valid date and time, written in that form, is read back as the same value.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/property.h"
#include "platform/datetime.h"
#include "platform/strings.h"

namespace {

using platform::AnsiString;
using platform::TDateTime;

using fuzzing::Check;

// The text as "yyyy-mm-dd hh:nn:ss" and its milliseconds, for a text of the accepted shape.
void Expected(const AnsiString& text, AnsiString& spelled, int& millisecond) {
  spelled = text.substr(0, 10) + " ";
  spelled += text.size() > 10 ? text.substr(11, 5) : AnsiString("00:00");
  spelled += text.size() > 16 ? text.substr(16, 3) : AnsiString(":00");
  millisecond = 0;
  for (std::size_t i = 20; i < 23; ++i)
    millisecond = millisecond * 10 + (i < text.size() ? text[i] - '0' : 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // A date and time from the input, then any text.
  const int year = input.ConsumeIntegralInRange(0, 9999);
  const int month = input.ConsumeIntegralInRange(1, 12);
  const int day = input.ConsumeIntegralInRange(1, 31);
  const platform::TimeOfDay time{input.ConsumeIntegralInRange(0, 23),
                                 input.ConsumeIntegralInRange(0, 59),
                                 input.ConsumeIntegralInRange(0, 59), 0};
  const std::string raw = input.ConsumeRemainingBytesAsString();
  const AnsiString text(raw.data(), raw.size());

  const TDateTime untouched(-12345.5);
  TDateTime value = untouched;
  if (platform::TryParseIsoDateTime(text, value)) {
    AnsiString spelled;
    int millisecond = 0;
    Expected(text, spelled, millisecond);
    Check(platform::FormatDateTime("yyyy-mm-dd hh:nn:ss", value) == spelled);
    Check(platform::DecodeTime(value).millisecond == millisecond);
  } else {
    Check(value.Value() == untouched.Value());
  }

  if (platform::IsValidDate(year, month, day)) {
    const TDateTime made = platform::EncodeDateTime({year, month, day}, time);
    TDateTime read;
    Check(
        platform::TryParseIsoDateTime(platform::FormatDateTime("yyyy-mm-dd hh:nn:ss", made), read));
    Check(read == made);
  }
  return 0;
}

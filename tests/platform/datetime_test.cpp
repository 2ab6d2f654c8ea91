/*
 * Checks the conversions between calendar dates, texts and TDateTime, a count of days whose
 * fraction is the time of day. At() builds most of the values, so formatting, comparison and
 * parsing rest on the encoding that the first test pins to numbers. The last test swaps in a
 * FixedClock to make Date() and Now() predictable, then puts the earlier clock back.
 */
#include "platform/datetime.h"

#include <gtest/gtest.h>

#include "platform/exceptions.h"

namespace platform {
namespace {

class FixedClock : public Clock {
 public:
  explicit FixedClock(TDateTime now) : now_(now) {}
  TDateTime Now() override { return now_; }

 private:
  TDateTime now_;
};

TDateTime At(int y, int m, int d, int h = 0, int n = 0, int s = 0) {
  return EncodeDateTime({y, m, d}, {h, n, s, 0});
}

TEST(DateTime, ValuesCountDaysFromTheEndOf1899) {
  EXPECT_EQ(EncodeDate(1899, 12, 30).Value(), 0);
  EXPECT_EQ(EncodeDate(1900, 1, 1).Value(), 2);
  EXPECT_EQ(EncodeDate(2024, 3, 5).Value(), 45356);
  EXPECT_DOUBLE_EQ(At(2024, 3, 5, 12).Value(), 45356.5);
  // 29.12.1899 is day -1, and 06:00 is a quarter of a day. Before day zero the fraction is taken
  // away from the day, so the value is -1 - 0.25 = -1.25, not -0.75.
  EXPECT_DOUBLE_EQ(At(1899, 12, 29, 6).Value(), -1.25);  // the fraction counts forward
  EXPECT_THROW(EncodeDate(2023, 2, 29), EConvertError);
  EXPECT_THROW(EncodeTime(24, 0, 0), EConvertError);
}

TEST(DateTime, FormatsWithFixedFullStops) {
  // A doubled letter pads to two digits and a single one does not: 9:05:07 gives "9:5:7" with
  // h:n:s. Minutes are n, since m is the month. The pattern "c" leaves out the time at midnight,
  // and quoted text is copied as it stands.
  struct Case {
    TDateTime value;
    const char* pattern;
    const char* text;
  } cases[] = {
      {TDateTime(0), "dd.mm.yyyy", "30.12.1899"},
      {TDateTime(0), "dd.mm.yy", "30.12.99"},
      {At(2024, 3, 5, 14, 30), "dd.mm.yyyy", "05.03.2024"},
      {At(2024, 3, 5, 14, 30), "dd.mm.yy", "05.03.24"},
      {At(2000, 1, 9), "dd.mm.yy", "09.01.00"},
      {At(1899, 12, 29, 6), "dd.mm.yyyy hh:nn", "29.12.1899 06:00"},
      {At(1800, 1, 1), "dd.mm.yyyy", "01.01.1800"},
      {At(1066, 10, 14, 9, 5, 7), "d.m.yyyy h:n:s", "14.10.1066 9:5:7"},
      {At(2024, 2, 29, 23, 59, 59), "c", "29.02.2024 23:59:59"},
      {At(2024, 2, 29), "c", "29.02.2024"},
      {At(2024, 2, 29), "\"day\" dd", "day 29"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FormatDateTime(c.pattern, c.value), AnsiString(c.text)) << c.text;
}

TEST(DateTime, ComparesByTheCalendarBefore1900) {
  // 29.12.1899 06:00 is -1.25 and 12:00 is -1.5, yet 06:00 comes first.
  EXPECT_LT(At(1899, 12, 29, 6), At(1899, 12, 29, 12));
  EXPECT_LT(At(1899, 12, 29, 23), TDateTime(0));
  EXPECT_LT(At(1899, 12, 28, 23), At(1899, 12, 29, 1));
  EXPECT_EQ(At(2024, 3, 5, 10), At(2024, 3, 5, 10));
  EXPECT_GT(At(2024, 3, 5, 10), At(2024, 3, 5));
}

TEST(DateTime, ParsesIsoTexts) {
  struct Case {
    const char* text;
    bool ok;
    TDateTime value;
  } cases[] = {
      {"2024-03-05", true, At(2024, 3, 5)},
      {"2024-03-05 10:00", true, At(2024, 3, 5, 10)},
      {"2024-03-05T10:00:30", true, At(2024, 3, 5, 10, 0, 30)},
      {"2024-03-05 10:00:30.5", true, TDateTime(At(2024, 3, 5, 10, 0, 30).Value() + 0.5 / 86400)},
      {"2024-02-30", false, {}},
      {"2024-3-5", false, {}},
      {"05.03.2024", false, {}},
      {"2024-03-05 25:00", false, {}},
      {"2024-03-05 10:00x", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    TDateTime value;
    EXPECT_EQ(TryParseIsoDateTime(c.text, value), c.ok) << c.text;
    // The value counts only for an accepted text; nothing is expected of it after a refusal.
    if (c.ok) {
      EXPECT_DOUBLE_EQ(value.Value(), c.value.Value()) << c.text;
    }
  }
}

TEST(DateTime, TodayComesFromTheClockAtMidnight) {
  FixedClock clock(At(2024, 3, 5, 14, 30));
  // The clock is a local of this test, so the earlier one must be back before the test returns.
  // EXPECT, unlike ASSERT, carries on to that step after a mismatch.
  Clock* previous = SetClock(&clock);
  EXPECT_EQ(Date(), At(2024, 3, 5));
  EXPECT_EQ(Now(), At(2024, 3, 5, 14, 30));
  SetClock(previous);
  EXPECT_NE(Date(), At(2024, 3, 5));
}

}  // namespace
}  // namespace platform

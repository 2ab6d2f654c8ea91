// Date-time values as the runtime keeps them, the clock that says what "now" is, and their text
// forms.
#pragma once

#include <cstdint>

#include "platform/strings.h"

namespace platform {

// Days since 30 December 1899 in the whole part, the time of day as the fraction. Before that day
// the whole part counts back and the fraction still counts forward from midnight, so -1.25 is
// 29 December 1899, 06:00. Comparisons follow the calendar, not the raw number.
class TDateTime {
 public:
  constexpr TDateTime() = default;
  constexpr explicit TDateTime(double value) : value_(value) {}

  constexpr double Value() const { return value_; }
  // The same moment as days on a single forward scale (equal to Value() from 1899-12-30 on).
  double Linear() const;

  friend bool operator==(TDateTime a, TDateTime b) { return a.Linear() == b.Linear(); }
  friend bool operator<(TDateTime a, TDateTime b) { return a.Linear() < b.Linear(); }
  friend bool operator>(TDateTime a, TDateTime b) { return b < a; }
  friend bool operator<=(TDateTime a, TDateTime b) { return !(b < a); }
  friend bool operator>=(TDateTime a, TDateTime b) { return !(a < b); }

 private:
  double value_ = 0;
};

struct CalendarDate {
  int year;
  int month;  // 1..12
  int day;    // 1..31
};

struct TimeOfDay {
  int hour;
  int minute;
  int second;
  int millisecond;
};

// True for a real calendar date in years 1..9999.
bool IsValidDate(int year, int month, int day);
// The value of midnight of a date; raises EConvertError for an impossible date.
TDateTime EncodeDate(int year, int month, int day);
// The fraction of a time of day; raises EConvertError for an impossible time.
double EncodeTime(int hour, int minute, int second, int millisecond = 0);
// A date and a time of day together.
TDateTime EncodeDateTime(const CalendarDate& date, const TimeOfDay& time);
CalendarDate DecodeDate(TDateTime value);
TimeOfDay DecodeTime(TDateTime value);

// Where "now" comes from. The default reads the system's local time; tests put a fixed clock in
// its place.
class Clock {
 public:
  virtual ~Clock();
  virtual TDateTime Now() = 0;
};

// Makes `clock` the runtime's clock (nullptr restores the system clock) and returns the one it
// replaces (nullptr for the system clock). The caller keeps ownership.
Clock* SetClock(Clock* clock);

// The current local date and time.
TDateTime Now();
// Today's local date at midnight.
TDateTime Date();

// Formats a value with a pattern of the runtime's date format letters: d, dd (day), m, mm (month),
// yy, yyyy (year), h, hh (hour), n, nn (minute), s, ss (second), and "c" (the date as dd.mm.yyyy,
// then hh:nn:ss unless the time is midnight). Any other character, the full stop among them,
// stands for itself whatever the locale; text in double quotes is copied as it stands.
AnsiString FormatDateTime(AnsiStringView pattern, TDateTime value);

}  // namespace platform

namespace platform {

// Reads an ISO-8601 date or date-time: "YYYY-MM-DD", "YYYY-MM-DD HH:MM" or "YYYY-MM-DD HH:MM:SS"
// (a "T" may stand for the blank, seconds may have a fraction). False when the text is anything
// else or no real date.
bool TryParseIsoDateTime(AnsiStringView text, TDateTime& value);

}  // namespace platform

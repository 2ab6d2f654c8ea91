#include "platform/datetime.h"

#include <chrono>
#include <cmath>
#include <ctime>  // the local clock: g++ 12 has no time zone database in <chrono>

#include "platform/exceptions.h"

namespace platform {
namespace {

constexpr double kMsPerDay = 86400000.0;

namespace chr = std::chrono;

// The day whose value is 0, 30 December 1899; dates are proleptic Gregorian.
constexpr chr::sys_days kEpoch = chr::year{1899} / chr::December / 30;

// The arithmetic of the encoders, for values already checked (the encoders check them; a parsed
// text has passed the same checks): the days since the epoch, and the day's fraction.
double DaysOf(const CalendarDate& date) {
  const chr::sys_days days =
      chr::year_month_day(chr::year{date.year}, chr::month{static_cast<unsigned>(date.month)},
                          chr::day{static_cast<unsigned>(date.day)});
  return static_cast<double>((days - kEpoch).count());
}

double FractionOf(const TimeOfDay& time) {
  return ((time.hour * 60.0 + time.minute) * 60.0 + time.second + time.millisecond / 1000.0) /
         86400.0;
}

// A day and a time of it: the time lies away from the epoch on either side of it.
TDateTime Combined(double day, double fraction) {
  return TDateTime(day < 0 ? day - fraction : day + fraction);
}

// Milliseconds of the time of day held in a value, 0..86399999.
std::int64_t MillisecondsOfDay(TDateTime value) {
  const double whole = std::trunc(value.Value());
  auto ms = static_cast<std::int64_t>(std::llround(std::fabs(value.Value() - whole) * kMsPerDay));
  return ms >= 86400000 ? 86399999 : ms;
}

Clock* g_clock = nullptr;

TDateTime SystemNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // The local calendar of the last second asked for: exports ask for today once per row and
  // task, and the time zone rules are only worth consulting once a second.
  // The day's value is kept with it (EncodeDateTime's date part, its check passed).
  thread_local time_t cached_second = -1;
  thread_local tm local{};
  thread_local double day = 0;
  if (ts.tv_sec != cached_second) {
    localtime_r(&ts.tv_sec, &local);
    day = EncodeDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday).Value();
    cached_second = ts.tv_sec;
  }
  return Combined(day, EncodeTime(local.tm_hour, local.tm_min, local.tm_sec,
                                  static_cast<int>(ts.tv_nsec / 1000000)));
}

// Appends a non-negative number with at least `digits` digits, zeros in front.
void AppendNumber(AnsiString& out, int value, int digits) {
  char buffer[16];
  int n = 0;
  do {
    buffer[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < 16);
  for (int i = n; i < digits; ++i) out += '0';
  while (n > 0) out += buffer[--n];
}

}  // namespace

double TDateTime::Linear() const {
  if (value_ >= 0) return value_;
  const double whole = std::trunc(value_);
  return whole + std::fabs(value_ - whole);
}

bool IsValidDate(int year, int month, int day) {
  // The ranges first: chrono's month and day keep only the low byte of what they are given.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31) return false;
  return chr::year_month_day(chr::year{year}, chr::month{static_cast<unsigned>(month)},
                             chr::day{static_cast<unsigned>(day)})
      .ok();
}

TDateTime EncodeDate(int year, int month, int day) {
  if (!IsValidDate(year, month, day)) throw EConvertError("Invalid argument to date encode"_cp);
  return TDateTime(DaysOf({year, month, day}));
}

double EncodeTime(int hour, int minute, int second, int millisecond) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 ||
      millisecond < 0 || millisecond > 999)
    throw EConvertError("Invalid argument to time encode"_cp);
  return FractionOf({hour, minute, second, millisecond});
}

TDateTime EncodeDateTime(const CalendarDate& date, const TimeOfDay& time) {
  const double day = EncodeDate(date.year, date.month, date.day).Value();  // its error first
  return Combined(day, EncodeTime(time.hour, time.minute, time.second, time.millisecond));
}

CalendarDate DecodeDate(TDateTime value) {
  const chr::year_month_day date(kEpoch +
                                 chr::days{static_cast<std::int64_t>(std::trunc(value.Value()))});
  return {static_cast<int>(date.year()), static_cast<int>(static_cast<unsigned>(date.month())),
          static_cast<int>(static_cast<unsigned>(date.day()))};
}

TimeOfDay DecodeTime(TDateTime value) {
  const std::int64_t ms = MillisecondsOfDay(value);
  return {static_cast<int>(ms / 3600000), static_cast<int>(ms / 60000 % 60),
          static_cast<int>(ms / 1000 % 60), static_cast<int>(ms % 1000)};
}

Clock::~Clock() = default;

Clock* SetClock(Clock* clock) {
  Clock* previous = g_clock;
  g_clock = clock;
  return previous;
}

TDateTime Now() { return g_clock ? g_clock->Now() : SystemNow(); }

TDateTime Date() {
  // The whole days of the value are the date of its midnight, within the years EncodeDate takes
  // (an export asks for today once per row and task); outside them, EncodeDate's error.
  constexpr std::int64_t kFirstDay = (chr::sys_days(chr::year{1} / 1 / 1) - kEpoch).count();
  constexpr std::int64_t kLastDay = (chr::sys_days(chr::year{9999} / 12 / 31) - kEpoch).count();
  const TDateTime now = Now();
  const auto day = static_cast<std::int64_t>(std::trunc(now.Value()));
  if (day >= kFirstDay && day <= kLastDay) return TDateTime(static_cast<double>(day));
  const CalendarDate today = DecodeDate(now);
  return EncodeDate(today.year, today.month, today.day);
}

AnsiString FormatDateTime(AnsiStringView pattern, TDateTime value) {
  const CalendarDate date = DecodeDate(value);
  // The two patterns that an export prints for every row and task, made without reading the
  // pattern letter by letter (that cost several times the calendar).
  if ((pattern == "dd.mm.yyyy" || pattern == "dd.mm.yy") && date.year >= 0 && date.year <= 9999) {
    char text[10];
    std::size_t n = 0;
    const auto two = [&](int figure) {
      text[n++] = static_cast<char>('0' + figure / 10);
      text[n++] = static_cast<char>('0' + figure % 10);
    };
    two(date.day);
    text[n++] = '.';
    two(date.month);
    text[n++] = '.';
    if (pattern.size() == 10) two(date.year / 100);
    two(date.year % 100);
    return AnsiString(text, n);
  }
  const TimeOfDay time = DecodeTime(value);
  AnsiString out;
  std::size_t i = 0;
  const auto run = [&](char letter) {
    std::size_t n = 0;
    while (i + n < pattern.size() && AnsiLowerChar(pattern[i + n]) == letter) ++n;
    return n;
  };
  while (i < pattern.size()) {
    const char c = AnsiLowerChar(pattern[i]);
    std::size_t n = 0;
    // A number's letters: two or more give two digits, one gives as few as the number needs.
    const auto number = [&](int figure) {
      n = run(c);
      AppendNumber(out, figure, n >= 2 ? 2 : 1);
    };
    switch (c) {
      case 'd': number(date.day); break;
      case 'm': number(date.month); break;
      case 'y':
        n = run('y');
        if (n <= 2)
          AppendNumber(out, date.year % 100, 2);
        else
          AppendNumber(out, date.year, 4);
        break;
      case 'h': number(time.hour); break;
      case 'n': number(time.minute); break;
      case 's': number(time.second); break;
      case 'c':
        n = 1;
        out += FormatDateTime("dd.mm.yyyy", value);
        if (MillisecondsOfDay(value) != 0) out += FormatDateTime(" hh:nn:ss", value);
        break;
      case '"': {
        const std::size_t end = pattern.find('"', i + 1);
        const std::size_t stop = end == AnsiStringView::npos ? pattern.size() : end;
        out.append(pattern.substr(i + 1, stop - i - 1));
        n = stop - i + (end == AnsiStringView::npos ? 0 : 1);
        break;
      }
      default: n = 1; out += pattern[i];
    }
    i += n;
  }
  return out;
}

}  // namespace platform

namespace platform {
namespace {

// The number of `Count` digits at `at`. A count of the type's own, so that the loop unrolls:
// dates are read a few times per row and task.
template <std::size_t Count>
bool ReadDigits(AnsiStringView text, std::size_t at, int& value) {
  if (at + Count > text.size()) return false;
  int number = 0;
  for (std::size_t i = at; i < at + Count; ++i) {
    const auto figure = static_cast<unsigned>(text[i] - '0');
    if (figure > 9) return false;
    number = number * 10 + static_cast<int>(figure);
  }
  value = number;
  return true;
}

}  // namespace

bool TryParseIsoDateTime(AnsiStringView text, TDateTime& value) {
  CalendarDate date{};
  TimeOfDay time{};
  if (!ReadDigits<4>(text, 0, date.year) || text.size() < 10 || text[4] != '-' ||
      !ReadDigits<2>(text, 5, date.month) || text[7] != '-' || !ReadDigits<2>(text, 8, date.day))
    return false;
  if (!IsValidDate(date.year, date.month, date.day)) return false;
  if (text.size() > 10) {
    if ((text[10] != ' ' && text[10] != 'T') || !ReadDigits<2>(text, 11, time.hour) ||
        text.size() < 16 || text[13] != ':' || !ReadDigits<2>(text, 14, time.minute))
      return false;
    std::size_t end = 16;
    if (text.size() > 16) {
      if (text[16] != ':' || !ReadDigits<2>(text, 17, time.second)) return false;
      end = 19;
      if (text.size() > 19) {
        if (text[19] != '.' || text.size() == 20) return false;
        int digits = 0;
        for (std::size_t i = 20; i < text.size(); ++i, ++digits) {
          if (text[i] < '0' || text[i] > '9') return false;
          if (digits < 3) time.millisecond = time.millisecond * 10 + (text[i] - '0');
        }
        for (; digits < 3; ++digits) time.millisecond *= 10;
        end = text.size();
      }
    }
    if (end != text.size() || time.hour > 23 || time.minute > 59 || time.second > 59) return false;
  }
  // Without EncodeDateTime's checks, which the text has passed: an export reads a few dates per
  // row and task.
  value = Combined(DaysOf(date), FractionOf(time));
  return true;
}

}  // namespace platform

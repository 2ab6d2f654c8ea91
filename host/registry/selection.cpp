#include "host/registry/selection.h"

#include <cassert>
#include <charconv>
#include <chrono>
#include <cstdio>

namespace host {
namespace {

// The digits text[at, at + n) as a number, or -1 when they are not all digits.
int Digits(const std::string& text, std::size_t at, std::size_t n) {
  int value = 0;
  const char* begin = text.data() + at;
  const auto r = std::from_chars(begin, begin + n, value);
  if (r.ec != std::errc() || r.ptr != begin + n) return -1;
  for (std::size_t i = 0; i < n; ++i)
    if (begin[i] < '0' || begin[i] > '9') return -1;
  return value;
}

std::string Iso(const std::chrono::year_month_day& day) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()),
                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
  return text;
}

std::chrono::year_month_day YearMonthDay(const Day& day) {
  const std::optional<Day> checked = ParseDay(day.iso);
  assert(checked);
  (void)checked;
  return std::chrono::year_month_day(std::chrono::year(Digits(day.iso, 0, 4)),
                                     std::chrono::month(Digits(day.iso, 5, 2)),
                                     std::chrono::day(Digits(day.iso, 8, 2)));
}

}  // namespace

std::optional<Day> ParseDay(const std::string& text) {
  int year = -1, month = -1, day = -1;
  if (text.size() == 10 && text[4] == '-' && text[7] == '-') {
    year = Digits(text, 0, 4), month = Digits(text, 5, 2), day = Digits(text, 8, 2);
  } else if (text.size() == 10 && text[2] == '.' && text[5] == '.') {
    day = Digits(text, 0, 2), month = Digits(text, 3, 2), year = Digits(text, 6, 4);
  }
  if (year < 1 || month < 0 || day < 0) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(year),
                                        std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return std::nullopt;
  return Day{Iso(ymd)};
}

BoundQuery SelectDocuments(const Selection& selection, const Day& today, Placeholders style) {
  BoundQuery q;
  std::string where;
  const auto value = [&](const std::string& v) {
    q.parameters.push_back(v);
    return (style == Placeholders::kSqlite ? "?" : "$") + std::to_string(q.parameters.size());
  };
  const auto add = [&](const std::string& condition) {
    where += (where.empty() ? " WHERE " : " AND ") + condition;
  };
  // Days are compared with the start of a day, so that a stored time of day counts within its
  // day: the last day belongs to the selection up to its end.
  if (selection.from) add("doc_dtzav >= " + value(selection.from->iso));
  if (selection.to) {
    const std::chrono::year_month_day next(std::chrono::sys_days(YearMonthDay(*selection.to)) +
                                           std::chrono::days(1));
    // After the last day of year 9999 there is nothing to leave out.
    if (next.year() <= std::chrono::year(9999)) add("doc_dtzav < " + value(Iso(next)));
  }
  if (selection.unfinished || selection.overdue) add("doc_dtClose IS NULL");
  if (selection.overdue) add("(doc_dtEnd IS NULL OR doc_dtEnd < " + value(today.iso) + ")");
  q.sql = "SELECT * FROM documents" + where + " ORDER BY doc_id";
  return q;
}

}  // namespace host

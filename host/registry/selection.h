// The common selections of documents that docreg offers in place of SQL: by the registration date
// (doc_dtzav) and by the deadline state that the register's colours show (doc_dtClose,
// doc_dtEnd).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace host {

// A calendar day, ISO "YYYY-MM-DD".
struct Day {
  std::string iso;
};

// The day `text` gives as YYYY-MM-DD or DD.MM.YYYY, or none when it is neither or no such day
// exists (2024-02-30).
std::optional<Day> ParseDay(const std::string& text);

struct Selection {
  std::optional<Day> from;  // registered on this day or later
  std::optional<Day> to;    // registered on this day or earlier
  bool unfinished = false;  // not closed
  bool overdue = false;     // not closed and past its deadline
  bool Any() const { return from || to || unfinished || overdue; }
};

// A select with its values apart, to be bound as parameters.
struct BoundQuery {
  std::string sql;
  std::vector<std::string> parameters;  // in the order of their numbers, 1 first
};

// How a dialect writes parameter n (1-based): "?1" in SQLite, "$1" in PostgreSQL.
enum class Placeholders { kSqlite, kPostgres };

// The documents of `selection`, in the default order (by doc_id). `today` is the day that the
// register's colours take as today: a document is overdue when it is open and its deadline lies
// before the start of that day, or it has no deadline (which the sheet reads as the earliest
// date).
BoundQuery SelectDocuments(const Selection& selection, const Day& today, Placeholders style);

}  // namespace host

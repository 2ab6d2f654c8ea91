// The blanks and comments between the tokens of an SQL text, as each of the host's two database
// dialects reads them.
#pragma once

#include <cstddef>
#include <string_view>

namespace host {

// The language a text is read in: it decides where strings, quoted names and comments begin and
// end, and so which digits are literals at all.
enum class SqlDialect {
  kSqlite,    // as SQLite's tokenizer reads it
  kPostgres,  // as PostgreSQL's scanner reads it with standard_conforming_strings on (the default)
};

// The position of the first character at or after `at` that is neither a blank nor inside a
// comment: sql.size() when only blanks and comments follow, npos when a block comment does not
// end. A line comment ("--") runs to the end of its line. A block comment ("/* ... */") nests in
// PostgreSQL, as the SQL standard has it, and ends at the first "*/" in SQLite. Blanks are space,
// tab, line feed, carriage return and form feed, and in SQLite the vertical tab too.
inline std::size_t SkipSqlBlanksAndComments(std::string_view sql, std::size_t at,
                                            SqlDialect dialect) {
  const bool sqlite = dialect == SqlDialect::kSqlite;
  while (at < sql.size()) {
    const char c = sql[at];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || (sqlite && c == '\v')) {
      ++at;
    } else if (sql.substr(at, 2) == "--") {
      const std::size_t end = sql.find('\n', at);
      at = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (sql.substr(at, 2) == "/*") {
      if (sqlite) {
        const std::size_t end = sql.find("*/", at + 2);
        if (end == std::string_view::npos) return std::string_view::npos;
        at = end + 2;
        continue;
      }
      int depth = 0;
      do {
        if (sql.substr(at, 2) == "/*") {
          ++depth;
          at += 2;
        } else if (sql.substr(at, 2) == "*/") {
          --depth;
          at += 2;
        } else {
          ++at;
        }
      } while (depth > 0 && at < sql.size());
      if (depth > 0) return std::string_view::npos;
    } else {
      break;
    }
  }
  return at;
}

}  // namespace host

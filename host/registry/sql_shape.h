// An SQL text seen as its shape and its integer literals, so that texts which differ only in
// those literals can share one prepared statement with the literals bound as parameters.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/registry/sql_blanks.h"

namespace host {

class SqlShape {
 public:
  // Splits `sql` (UTF-8), read in `dialect`. Only literals whose meaning cannot change when they
  // become parameters are taken out (a whole decimal integer that is the operand of a comparison,
  // outside quotes and comments); the rest of the text is the shape. nullopt when nothing can be
  // taken out, and for a text the dialect's scanner refuses or that holds a parameter of its own.
  static std::optional<SqlShape> Of(std::string_view sql, SqlDialect dialect);

  // The shape with the i-th literal (1-based) replaced by placeholder(i): "?" or "?1" for SQLite,
  // "$1" for PostgreSQL.
  std::string Text(const std::function<std::string(int)>& placeholder) const;
  // The literals in the order of the text.
  const std::vector<std::int64_t>& Literals() const { return literals_; }
  // Equal for two texts that differ only in the literals taken out.
  const std::string& Key() const { return key_; }

  // True when `sql` is this shape with other literals, each a whole decimal integer of 64 bits
  // in place of one taken out: then Of(sql) in the shape's dialect would give this shape with
  // those literals, which `literals` receives. Much cheaper than Of for the next text of a shape.
  bool Match(std::string_view sql, std::vector<std::int64_t>& literals) const;

 private:
  std::vector<std::string> pieces_;  // text around the literals: literals_.size() + 1 pieces
  std::vector<std::int64_t> literals_;
  std::string key_;
};

}  // namespace host

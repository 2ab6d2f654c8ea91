#include "host/registry/sql_shape.h"

#include <pg_query.h>
#include <pg_query/pg_query.pb-c.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <string>

#include "host/registry/sql_blanks.h"

namespace host {
namespace {

// Tokens as the dialect's scanner sees them, as far as the split needs to tell them apart.
enum class Kind {
  kInteger,  // a run of decimal digits standing alone: neither part of a real number nor of a name
  kNumber,   // any other numeric token (real, hexadecimal, malformed)
  kWord,     // keyword or plain identifier
  kQuoted,   // string literal or quoted identifier
  kComparison,
  kTighter,  // an operator that binds more tightly than the comparisons
  kOpen,
  kClose,
  kOther,
};

struct Token {
  Kind kind;
  std::size_t begin;
  std::size_t end;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool IsIdChar(char c) { return IsIdStart(c) || IsDigit(c) || c == '$'; }

bool SameWord(std::string_view word, std::string_view upper) {
  if (word.size() != upper.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c =
        word[i] >= 'a' && word[i] <= 'z' ? static_cast<char>(word[i] - 'a' + 'A') : word[i];
    if (c != upper[i]) return false;
  }
  return true;
}

// Reads the text as SQLite's tokenizer does, comments and blanks left out. False when the text
// holds a bound parameter of its own or a quote or comment that does not end: such a text is left
// whole.
class Lexer {
 public:
  explicit Lexer(std::string_view sql) : sql_(sql) {}

  bool Run(std::vector<Token>& tokens) {
    while (SkipBlanksAndComments()) {
      const std::size_t begin = at_;
      const char c = sql_[at_];
      Kind kind = Kind::kOther;
      if (IsDigit(c) || (c == '.' && IsDigit(Peek(1)))) {
        kind = Number();
      } else if (IsIdStart(c)) {
        while (at_ < sql_.size() && IsIdChar(sql_[at_])) ++at_;
        kind = Kind::kWord;
      } else if (c == '\'' || c == '"' || c == '`') {
        if (!Quoted(c, c)) return false;
        kind = Kind::kQuoted;
      } else if (c == '[') {
        if (!Quoted('[', ']')) return false;
        kind = Kind::kQuoted;
      } else if (c == '?' || c == ':' || c == '@' || c == '$' || c == '#') {
        return false;
      } else {
        kind = Operator();
      }
      tokens.push_back({kind, begin, at_});
    }
    return !unterminated_;
  }

 private:
  char Peek(std::size_t ahead) const {
    return at_ + ahead < sql_.size() ? sql_[at_ + ahead] : '\0';
  }

  // True while a token follows.
  bool SkipBlanksAndComments() {
    const std::size_t next = SkipSqlBlanksAndComments(sql_, at_, SqlDialect::kSqlite);
    if (next == std::string_view::npos) {
      unterminated_ = true;
      return false;
    }
    at_ = next;
    return at_ < sql_.size();
  }

  // A quote ends at its closing character; a doubled closing character stands for itself.
  bool Quoted(char open, char close) {
    ++at_;
    while (at_ < sql_.size()) {
      if (sql_[at_] == close) {
        if (close != open || Peek(1) != close) {
          ++at_;
          return true;
        }
        ++at_;
      }
      ++at_;
    }
    return false;
  }

  // As SQLite reads a number: hexadecimal, or digits with an optional fraction and exponent;
  // letters or digits right after it make one (malformed) token with it.
  Kind Number() {
    bool plain = true;
    if (sql_[at_] == '0' && (Peek(1) == 'x' || Peek(1) == 'X')) {
      at_ += 2;
      plain = false;
    }
    while (at_ < sql_.size() && IsDigit(sql_[at_])) ++at_;
    if (plain && Peek(0) == '.') {
      plain = false;
      ++at_;
      while (at_ < sql_.size() && IsDigit(sql_[at_])) ++at_;
    }
    const char e = Peek(0);
    if ((e == 'e' || e == 'E') &&
        (IsDigit(Peek(1)) || ((Peek(1) == '+' || Peek(1) == '-') && IsDigit(Peek(2))))) {
      plain = false;
      at_ += 2;
      while (at_ < sql_.size() && IsDigit(sql_[at_])) ++at_;
    }
    while (at_ < sql_.size() && IsIdChar(sql_[at_])) {
      plain = false;
      ++at_;
    }
    return plain ? Kind::kInteger : Kind::kNumber;
  }

  Kind Operator() {
    const char c = sql_[at_];
    const char n = Peek(1);
    ++at_;
    switch (c) {
      case '(': return Kind::kOpen;
      case ')': return Kind::kClose;
      case '=':
        if (n == '=') ++at_;
        return Kind::kComparison;
      case '!':
        if (n == '=') {
          ++at_;
          return Kind::kComparison;
        }
        return Kind::kOther;
      case '<':
        if (n == '<') {
          ++at_;
          return Kind::kTighter;
        }
        if (n == '=' || n == '>') ++at_;
        return Kind::kComparison;
      case '>':
        if (n == '>') {
          ++at_;
          return Kind::kTighter;
        }
        if (n == '=') ++at_;
        return Kind::kComparison;
      case '|':
        if (n == '|') ++at_;
        return Kind::kTighter;
      case '-':
        if (n == '>') {
          ++at_;
          if (Peek(0) == '>') ++at_;
        }
        return Kind::kTighter;
      case '+':
      case '*':
      case '/':
      case '%':
      case '&':
      case '~': return Kind::kTighter;
      default: return Kind::kOther;
    }
  }

  std::string_view sql_;
  std::size_t at_ = 0;
  bool unterminated_ = false;
};

// One run of PostgreSQL's own scanner over a text: its tokens, nullptr when it refuses the text.
class PostgresScan {
 public:
  explicit PostgresScan(const std::string& sql) : result_(pg_query_scan(sql.c_str())) {
    if (!result_.error)
      tokens_ = pg_query__scan_result__unpack(
          nullptr, result_.pbuf.len, reinterpret_cast<const std::uint8_t*>(result_.pbuf.data));
  }
  ~PostgresScan() {
    if (tokens_) pg_query__scan_result__free_unpacked(tokens_, nullptr);
    pg_query_free_scan_result(result_);
  }
  PostgresScan(const PostgresScan&) = delete;
  PostgresScan& operator=(const PostgresScan&) = delete;

  const PgQuery__ScanResult* tokens() const { return tokens_; }

 private:
  PgQueryScanResult result_;
  PgQuery__ScanResult* tokens_ = nullptr;
};

// The text's tokens as the server reads it: with the server's scanner rather than a lexer of our
// own, because its rules are many and a wrong one is a wrong answer, not an error. A backslash
// escapes a quote in E'' strings only, $tag$ quotes end at the same tag, block comments nest, an
// operator takes in every operator character that follows it (a trailing + or - aside), and `=>`
// names a function argument. Only the positions of integers and keywords are used: the scanner
// gives the true end of those, not of every quoted token. Comments are left out.
bool PostgresTokens(std::string_view sql, std::vector<Token>& tokens) {
  // libpq would send the text only up to a NUL, so such a text is left whole.
  if (sql.find('\0') != std::string_view::npos) return false;
  const PostgresScan scan{std::string(sql)};
  if (!scan.tokens()) return false;
  PgQuery__ScanToken* const* const all = scan.tokens()->tokens;
  const std::size_t count = scan.tokens()->n_tokens;
  std::size_t after_integer = 0;  // the pieces between integers must not overlap
  for (std::size_t i = 0; i < count; ++i) {
    const PgQuery__ScanToken& t = *all[i];
    if (t.start < 0 || t.end < t.start || static_cast<std::size_t>(t.end) > sql.size())
      return false;
    const auto begin = static_cast<std::size_t>(t.start);
    const auto end = static_cast<std::size_t>(t.end);
    Kind kind = Kind::kOther;
    switch (t.token) {
      case PG_QUERY__TOKEN__SQL_COMMENT:
      case PG_QUERY__TOKEN__C_COMMENT: continue;
      case PG_QUERY__TOKEN__PARAM: return false;
      case PG_QUERY__TOKEN__ICONST:
      case PG_QUERY__TOKEN__FCONST:  // an integer beyond 32 bits is FCONST too
        kind = end > begin && std::all_of(sql.begin() + begin, sql.begin() + end, IsDigit)
                   ? Kind::kInteger
                   : Kind::kNumber;
        if (kind == Kind::kInteger && begin < after_integer) return false;
        if (kind == Kind::kInteger) after_integer = end;
        break;
      case PG_QUERY__TOKEN__ASCII_40: kind = Kind::kOpen; break;
      case PG_QUERY__TOKEN__ASCII_41: kind = Kind::kClose; break;
      case PG_QUERY__TOKEN__ASCII_60:
      case PG_QUERY__TOKEN__ASCII_61:
      case PG_QUERY__TOKEN__ASCII_62:
      case PG_QUERY__TOKEN__LESS_EQUALS:
      case PG_QUERY__TOKEN__GREATER_EQUALS:
      case PG_QUERY__TOKEN__NOT_EQUALS: kind = Kind::kComparison; break;
      // What binds more tightly than a comparison in PostgreSQL's grammar: OPERATOR(...), the
      // arithmetic, every other operator, casts, subscripts, fields, COLLATE and AT TIME ZONE.
      case PG_QUERY__TOKEN__OPERATOR:
        // OPERATOR(schema.op) is one operator: its parentheses group nothing.
        if (i + 1 < count && all[i + 1]->token == PG_QUERY__TOKEN__ASCII_40) {
          while (i < count && all[i]->token != PG_QUERY__TOKEN__ASCII_41) ++i;
          if (i == count) return false;
        }
        kind = Kind::kTighter;
        break;
      case PG_QUERY__TOKEN__ASCII_37:
      case PG_QUERY__TOKEN__ASCII_42:
      case PG_QUERY__TOKEN__ASCII_43:
      case PG_QUERY__TOKEN__ASCII_45:
      case PG_QUERY__TOKEN__ASCII_46:
      case PG_QUERY__TOKEN__ASCII_47:
      case PG_QUERY__TOKEN__ASCII_91:
      case PG_QUERY__TOKEN__ASCII_94:
      case PG_QUERY__TOKEN__Op:
      case PG_QUERY__TOKEN__TYPECAST:
      case PG_QUERY__TOKEN__COLLATE:
      case PG_QUERY__TOKEN__AT: kind = Kind::kTighter; break;
      case PG_QUERY__TOKEN__IDENT: kind = Kind::kWord; break;
      default:
        if (t.keyword_kind != PG_QUERY__KEYWORD_KIND__NO_KEYWORD) kind = Kind::kWord;
        break;
    }
    tokens.push_back({kind, begin, end});
  }
  return true;
}

}  // namespace

namespace {

std::string_view TextOf(std::string_view sql, const Token& t) {
  return sql.substr(t.begin, t.end - t.begin);
}

// A word that binds more tightly than a comparison, as the operators of kTighter do.
bool Tighter(std::string_view sql, const Token& t) {
  return t.kind == Kind::kTighter ||
         (t.kind == Kind::kWord &&
          (SameWord(TextOf(sql, t), "COLLATE") || SameWord(TextOf(sql, t), "ESCAPE")));
}

// Whether the token at `i` is the whole operand of a comparison: the comparison on one side, and
// on the other nothing that would take it into a larger operand.
bool WholeOperand(std::string_view sql, const std::vector<Token>& tokens, std::size_t i) {
  const bool after = i > 0 && tokens[i - 1].kind == Kind::kComparison &&
                     (i + 1 == tokens.size() || !Tighter(sql, tokens[i + 1]));
  const bool before = i + 1 < tokens.size() && tokens[i + 1].kind == Kind::kComparison &&
                      (i == 0 || !Tighter(sql, tokens[i - 1]));
  return after || before;
}

// Follows the tokens in order to tell when they stand in an ORDER BY or GROUP BY clause, where a
// bare integer names a column. The clause lasts to the end of the query at the depth where it
// began.
class OrderingClause {
 public:
  void See(std::string_view sql, const std::vector<Token>& tokens, std::size_t i) {
    const Token& t = tokens[i];
    if (t.kind == Kind::kOpen) ++depth_;
    if (t.kind == Kind::kClose) {
      --depth_;
      if (depth_ < ordering_depth_) ordering_depth_ = -1;
    }
    if (t.kind == Kind::kWord &&
        (SameWord(TextOf(sql, t), "ORDER") || SameWord(TextOf(sql, t), "GROUP")) &&
        i + 1 < tokens.size() && tokens[i + 1].kind == Kind::kWord &&
        SameWord(TextOf(sql, tokens[i + 1]), "BY") && ordering_depth_ < 0)
      ordering_depth_ = depth_;
  }
  bool Inside() const { return ordering_depth_ >= 0; }

 private:
  int depth_ = 0;
  int ordering_depth_ = -1;  // -1 outside a clause
};

}  // namespace

std::optional<SqlShape> SqlShape::Of(std::string_view sql, SqlDialect dialect) {
  std::vector<Token> tokens;
  tokens.reserve(sql.size() / 4 + 8);  // tokens with the blanks between them are rarely shorter
  const bool read =
      dialect == SqlDialect::kPostgres ? PostgresTokens(sql, tokens) : Lexer(sql).Run(tokens);
  if (!read) return std::nullopt;

  SqlShape shape;
  std::size_t copied = 0;
  OrderingClause ordering;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    ordering.See(sql, tokens, i);
    const Token& t = tokens[i];
    if (t.kind != Kind::kInteger || ordering.Inside() || !WholeOperand(sql, tokens, i)) continue;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(sql.data() + t.begin, sql.data() + t.end, value);
    if (error != std::errc() || end != sql.data() + t.end) continue;  // beyond 64 bits: a real

    shape.pieces_.emplace_back(sql.substr(copied, t.begin - copied));
    shape.literals_.push_back(value);
    copied = t.end;
  }
  if (shape.literals_.empty()) return std::nullopt;
  shape.pieces_.emplace_back(sql.substr(copied));
  shape.key_ = shape.Text([](int) { return std::string("?"); });
  return shape;
}

bool SqlShape::Match(std::string_view sql, std::vector<std::int64_t>& literals) const {
  // The pieces stand as they are, so the text reads as the shape's own did; each literal in
  // between is digits only, and the characters around it are those around the one it replaces.
  literals.clear();
  std::size_t at = 0;
  for (std::size_t i = 0; i < pieces_.size(); ++i) {
    if (sql.compare(at, pieces_[i].size(), pieces_[i]) != 0) break;
    at += pieces_[i].size();
    if (i + 1 == pieces_.size()) {
      if (at == sql.size()) return true;
      break;
    }
    if (at == sql.size() || !IsDigit(sql[at])) break;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(sql.data() + at, sql.data() + sql.size(), value);
    if (error != std::errc()) break;  // beyond 64 bits
    at = static_cast<std::size_t>(end - sql.data());
    literals.push_back(value);
  }
  literals.clear();
  return false;
}

std::string SqlShape::Text(const std::function<std::string(int)>& placeholder) const {
  std::string text = pieces_.front();
  for (std::size_t i = 1; i < pieces_.size(); ++i) {
    text += placeholder(static_cast<int>(i));
    text += pieces_[i];
  }
  return text;
}

}  // namespace host

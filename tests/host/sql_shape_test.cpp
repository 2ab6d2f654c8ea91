#include "host/registry/sql_shape.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace host {
namespace {

using Literals = std::vector<std::int64_t>;

struct Case {
  const char* sql;
  const char* key;  // nullptr: the text is left whole
  Literals literals;
};

void ExpectShape(const Case& c, SqlDialect dialect = SqlDialect::kSqlite) {
  const std::optional<SqlShape> shape = SqlShape::Of(c.sql, dialect);
  if (!c.key) {
    EXPECT_FALSE(shape) << c.sql << " gave " << shape->Key();
    return;
  }
  ASSERT_TRUE(shape) << c.sql;
  EXPECT_EQ(shape->Key(), c.key) << c.sql;
  EXPECT_EQ(shape->Literals(), c.literals) << c.sql;
}

TEST(SqlShape, TakesWholeIntegersThatAreOperandsOfComparisons) {
  const Case cases[] = {
      // The plug-in's open-tasks query.
      {"select r.res_resname,r.data_req  from resols r where (res_id =7) and (r.data_ans is null)",
       "select r.res_resname,r.data_req  from resols r where (res_id =?) and (r.data_ans is null)",
       {7}},
      {"select * from t where a = 5 and b <> 10 and 3 < c",
       "select * from t where a = ? and b <> ? and ? < c",
       {5, 10, 3}},
      {"a == 1 or a != 2 or a >= 3 or a <= 4 or a > 5 or a < 6",
       "a == ? or a != ? or a >= ? or a <= ? or a > ? or a < ?",
       {1, 2, 3, 4, 5, 6}},
      {"a=1", "a=?", {1}},
      {"a = 007", "a = ?", {7}},
      {"a = 9223372036854775807", "a = ?", {std::numeric_limits<std::int64_t>::max()}},
      {"(5 = b) and not 6 = c", "(? = b) and not ? = c", {5, 6}},
      {"t1 = 2", "t1 = ?", {2}},
      {"a = 'it''s' and b = 2", "a = 'it''s' and b = ?", {2}},
      {"a = 1 -- b = 2\n and c = 3", "a = ? -- b = 2\n and c = ?", {1, 3}},
      {"/* a = 3 */ b = 4", "/* a = 3 */ b = ?", {4}},
      {"x in (select y from u where z = 8) and w = 9",
       "x in (select y from u where z = ?) and w = ?",
       {8, 9}},
  };
  for (const Case& c : cases) ExpectShape(c);
}

TEST(SqlShape, LeavesEveryOtherNumberInPlace) {
  const Case cases[] = {
      // Part of a real number or of a name.
      {"a = 5.0", nullptr, {}},
      {"a = 5.", nullptr, {}},
      {"a = .5", nullptr, {}},
      {"a = 5e3", nullptr, {}},
      {"a = 5E-3", nullptr, {}},
      {"a = 0x10", nullptr, {}},
      {"a = 5abc", nullptr, {}},
      {"a = 1_000", nullptr, {}},
      {"a = b2", nullptr, {}},
      {"a = 9223372036854775808", nullptr, {}},
      // Inside quotes and comments.
      {"a = 'x = 5'", nullptr, {}},
      {"\"b=5\" = a", nullptr, {}},
      {"[b=5] = a", nullptr, {}},
      {"`b=5` = a", nullptr, {}},
      {"a = b -- = 5", nullptr, {}},
      {"a = b /* = 5 */", nullptr, {}},
      // Not the whole operand of a comparison.
      {"a = 5 + 1", nullptr, {}},
      {"a * 2 = b", nullptr, {}},
      {"a = -5", nullptr, {}},
      {"a = (5)", nullptr, {}},
      {"a = 5 collate nocase", nullptr, {}},
      {"a = 5 || 'x'", nullptr, {}},
      {"a << 5 or a >> 5", nullptr, {}},
      {"a between 1 and 5 or a in (1, 2) or a is 5 or a like 5", nullptr, {}},
      {"select a from t limit 5 offset 2", nullptr, {}},
      // Where a bare integer names a column, and the rest of that query.
      {"select a from t order by 2", nullptr, {}},
      {"select a from t group by a having count(*) > 2", nullptr, {}},
      {"select a from t where b = 1 order by a = 2",
       "select a from t where b = ? order by a = 2",
       {1}},
      {"select (select 1 from u order by c = 1) from t where b = 3",
       "select (select 1 from u order by c = 1) from t where b = ?",
       {3}},
  };
  for (const Case& c : cases) ExpectShape(c);
}

TEST(SqlShape, LeavesWholeTextsWithParametersOrOpenQuotes) {
  for (const char* sql : {"a = ? and b = 5", "a = ?1 and b = 5", "a = :x and b = 5",
                          "a = @x and b = 5", "a = $x and b = 5", "a = 'x and b = 5",
                          "a = \"x and b = 5", "a = [x and b = 5", "b = 5 /* a"})
    EXPECT_FALSE(SqlShape::Of(sql, SqlDialect::kSqlite)) << sql;
  // A dollar inside a name is no parameter.
  ExpectShape({"a$b = 5", "a$b = ?", {5}});
}

TEST(SqlShape, TextsThatDifferOnlyInTheLiteralsShareTheKey) {
  const auto a = SqlShape::Of("select x from t where (id =12) and y < 3", SqlDialect::kSqlite);
  const auto b = SqlShape::Of("select x from t where (id =4096) and y < 0", SqlDialect::kSqlite);
  const auto c = SqlShape::Of("select x from t where (id = 12) and y < 3", SqlDialect::kSqlite);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->Key(), b->Key());
  EXPECT_NE(a->Key(), c->Key());
  EXPECT_EQ(a->Text([](int i) { return "?" + std::to_string(i); }),
            "select x from t where (id =?1) and y < ?2");
  EXPECT_EQ(b->Text([](int i) { return "$" + std::to_string(i); }),
            "select x from t where (id =$1) and y < $2");
  EXPECT_EQ(b->Literals(), (Literals{4096, 0}));
}

TEST(SqlShape, MatchAgreesWithOf) {
  for (const SqlDialect dialect : {SqlDialect::kSqlite, SqlDialect::kPostgres}) {
    const auto shape = SqlShape::Of("select x from t where (id =12) and y < 3", dialect);
    ASSERT_TRUE(shape);
    const char* texts[] = {
        "select x from t where (id =4096) and y < 0",  // the shape
        "select x from t where (id =007) and y < 9",   // leading zeros, as Of reads them
        "select x from t where (id = 12) and y < 3",   // another shape
        "select x from t where (id =12.5) and y < 3",  // a real
        "select x from t where (id =12x) and y < 3",   // a name
        "select x from t where (id =-1) and y < 3",    // not a whole operand
        "select x from t where (id =) and y < 3",      // no literal
        "select x from t where (id =99999999999999999999) and y < 3",  // beyond 64 bits
        "select x from t where (id =12) and y < 3 ",                   // more text
        "select x from t where (id =12) and y < ",                     // less
    };
    for (const char* text : texts) {
      std::vector<std::int64_t> literals = {42};
      const bool matched = shape->Match(text, literals);
      const auto of = SqlShape::Of(text, dialect);
      EXPECT_EQ(matched, of && of->Key() == shape->Key()) << text;
      EXPECT_EQ(literals, matched ? of->Literals() : Literals{}) << text;
    }
  }
}

// PostgreSQL's quotes, comments and operators, where SQLite's rules would read another text
// (tests/host/pg_query_service_test.cpp has the server's own answers to such texts).
TEST(SqlShape, ReadsPostgresTextsAsTheServerDoes) {
  const Case cases[] = {
      // A backslash escapes a quote in E'' strings only; '' strings keep it.
      {"select E'\\' = 1 or \\'' as s", nullptr, {}},
      {"select E'\\'' where b = 2", "select E'\\'' where b = ?", {2}},
      {"select 'a\\' where b = 2", "select 'a\\' where b = ?", {2}},
      // Dollar quotes, with and without a tag.
      {"select $q$ a = 1 $q$ where b = 2", "select $q$ a = 1 $q$ where b = ?", {2}},
      {"select $$it's$$ where b = 2", "select $$it's$$ where b = ?", {2}},
      // Block comments nest; a quote inside one opens nothing.
      {"select x /* /* */ c = 1 d */ where b = 2", "select x /* /* */ c = 1 d */ where b = ?", {2}},
      {"select /* /* */ ' */ 'a = 1 b' as s -- '", nullptr, {}},
      // Unicode strings and names, with the escape character of their own.
      {"select U&'!0041 = 1' UESCAPE '!' where b = 2",
       "select U&'!0041 = 1' UESCAPE '!' where b = ?",
       {2}},
      {"select 1 from t where U&\"d = 1\" = 3", "select 1 from t where U&\"d = 1\" = ?", {3}},
      // Named arguments are no comparisons; casts, OPERATOR(...) and other operators bind tighter.
      {"select make_interval(days => 1)", nullptr, {}},
      {"select f(x := 1)", nullptr, {}},
      {"a = 1::int8 or a = 1 @> b or a = 2 ^ 3 or a =-1", nullptr, {}},
      {"select 2147483647 operator(pg_catalog.+) 1 > 0",
       "select 2147483647 operator(pg_catalog.+) 1 > ?",
       {0}},
      {"select 1 operator(pg_catalog.=) 1", nullptr, {}},
      {"a <> 1 and b != 2 and c >= 3 and d = 5000000000",
       "a <> ? and b != ? and c >= ? and d = ?",
       {1, 2, 3, 5000000000}},
      // A question mark is an operator, not a parameter; $1 is one.
      {"select a ? 'k' from t where b = 2", "select a ? 'k' from t where b = ?", {2}},
      {"a = $1 and b = 2", nullptr, {}},
      // What the scanner refuses is left to the server to refuse.
      {"a = 0x1F and b = 2", nullptr, {}},
      {"a = 'open and b = 2", nullptr, {}},
      {"b = 2 /* /* */", nullptr, {}},
      {"select a from t where b = 1 order by a = 2",
       "select a from t where b = ? order by a = 2",
       {1}},
  };
  for (const Case& c : cases) ExpectShape(c, SqlDialect::kPostgres);
  // libpq sends a text up to a NUL only.
  EXPECT_FALSE(SqlShape::Of(std::string_view("a = 1\0 or b = 2", 15), SqlDialect::kPostgres));
}

}  // namespace
}  // namespace host

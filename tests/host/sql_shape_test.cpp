#include "host/sql_shape.h"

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

void ExpectShape(const Case& c) {
  const std::optional<SqlShape> shape = SqlShape::Of(c.sql);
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
    EXPECT_FALSE(SqlShape::Of(sql)) << sql;
  // A dollar inside a name is no parameter.
  ExpectShape({"a$b = 5", "a$b = ?", {5}});
}

TEST(SqlShape, TextsThatDifferOnlyInTheLiteralsShareTheKey) {
  const auto a = SqlShape::Of("select x from t where (id =12) and y < 3");
  const auto b = SqlShape::Of("select x from t where (id =4096) and y < 0");
  const auto c = SqlShape::Of("select x from t where (id = 12) and y < 3");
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
  const auto shape = SqlShape::Of("select x from t where (id =12) and y < 3");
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
    const auto of = SqlShape::Of(text);
    EXPECT_EQ(matched, of && of->Key() == shape->Key()) << text;
    EXPECT_EQ(literals, matched ? of->Literals() : Literals{}) << text;
  }
}

}  // namespace
}  // namespace host

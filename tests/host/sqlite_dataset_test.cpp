// The SQLite dataset's own cases; what every backend's dataset promises is in
// dataset_contract_test.cpp.
#include "host/sqlite/sqlite_dataset.h"

#include <gtest/gtest.h>

#include "registry_fixture.h"

namespace host {
namespace {

using platform::AnsiString;
using platform::EncodeDate;
using platform::EncodeDateTime;
using platform::TFieldType;

// Case and leading spaces do not matter, and a size in parentheses is ignored, so VARCHAR(50)
// reads as VARCHAR. A longer word is not matched by its beginning: DATETIME2 gives ftString, not
// ftDateTime. ftString is also the answer for an empty declaration and for BIGINT.
TEST(SqliteFieldTypeOf, MapsDeclaredTypes) {
  const struct {
    const char* declared;
    TFieldType type;
  } cases[] = {
      {"INTEGER", TFieldType::ftInteger},   {"int", TFieldType::ftInteger},
      {"SMALLINT", TFieldType::ftSmallint}, {"DATE", TFieldType::ftDate},
      {"DateTime", TFieldType::ftDateTime}, {"TIMESTAMP", TFieldType::ftDateTime},
      {"TEXT", TFieldType::ftString},       {"VARCHAR(50)", TFieldType::ftString},
      {"CHAR(3)", TFieldType::ftString},    {"REAL", TFieldType::ftFloat},
      {"FLOAT", TFieldType::ftFloat},       {"DOUBLE PRECISION", TFieldType::ftFloat},
      {"NUMERIC(10,2)", TFieldType::ftBCD}, {"DECIMAL", TFieldType::ftBCD},
      {"BOOLEAN", TFieldType::ftBoolean},   {"BLOB", TFieldType::ftString},
      {"BIGINT", TFieldType::ftString},     {"", TFieldType::ftString},
      {"  INTEGER", TFieldType::ftInteger}, {"DATETIME2", TFieldType::ftString},
  };
  for (const auto& c : cases) EXPECT_EQ(SqliteFieldTypeOf(c.declared), c.type) << c.declared;
}

class SqliteDataSetTest : public ::testing::Test {
 protected:
  // Row 1 is complete, row 2 has nulls, and row 3 holds a day that does not exist, a moment that
  // is no date and characters outside Windows-1251. The counts below rest on these three rows and
  // on the table's six columns.
  host_testing::FixtureRegistry registry{R"sql(
    CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, day DATE, moment DATETIME, flag BOOLEAN,
                    amount REAL);
    INSERT INTO t VALUES (1, 'Първи документ', '2024-03-05', '2024-03-05 14:30', 1, 2.5);
    INSERT INTO t VALUES (2, NULL, NULL, '2024-03-05 14:30:15', 0, NULL);
    INSERT INTO t VALUES (3, 'знак 中 и 😀', '2024-02-30', '5 March', NULL, 1);
  )sql"};
  // Declared after the registry, so it is destroyed first: the connection closes before the
  // fixture goes.
  SqliteConnection db = registry.Open();
  Notices notices;

  std::unique_ptr<SqliteDataSet> Query(const char* sql) {
    return std::make_unique<SqliteDataSet>(db, db.Prepare(sql), notices);
  }
};

// An alias changes the name but keeps the column's declared type. An expression has no declared
// type, so 1 + 1 gives ftString and is named by its own text.
TEST_F(SqliteDataSetTest, FieldsComeFromTheResultColumns) {
  const auto ds = Query("SELECT id, name AS Относно, day, moment, flag, amount, 1 + 1 FROM t");
  const std::vector<std::pair<AnsiString, TFieldType>> expected = {
      {"id", TFieldType::ftInteger},   {"Относно"_cp, TFieldType::ftString},
      {"day", TFieldType::ftDate},     {"moment", TFieldType::ftDateTime},
      {"flag", TFieldType::ftBoolean}, {"amount", TFieldType::ftFloat},
      {"1 + 1", TFieldType::ftString}};
  // Stops the test on a mismatch, since the loop would index past the end of `expected` if there
  // were more fields.
  ASSERT_EQ(ds->FieldCount(), static_cast<int>(expected.size()));
  for (int i = 0; i < ds->FieldCount(); ++i) {
    EXPECT_EQ(ds->Fields(i).FieldName(), expected[i].first);
    EXPECT_EQ(ds->Fields(i).DataType(), expected[i].second);
    EXPECT_EQ(ds->Fields(i).Index(), i);
  }
  // The lookup ignores case for Cyrillic letters too, and gives the very field object that
  // Fields(1) does.
  EXPECT_EQ(ds->FindField("ОТНОСНО"_cp), &ds->Fields(1));
}

// GROUP BY name gives 3 because the NULL name forms a group of its own. IS NOT keeps that row as
// well, where <> would drop it and give 2. The union counts 3 + 3 rows.
TEST_F(SqliteDataSetTest, CountsTheRowsOfAnyStatement) {
  const struct {
    const char* sql;
    int count;
  } cases[] = {
      {"SELECT id FROM t ORDER BY id", 3},
      {"SELECT id FROM t WHERE id > 1 -- a comment", 2},
      {"SELECT id FROM t LIMIT 2 ;  ", 2},
      {"WITH x AS (SELECT 1) SELECT * FROM x", 1},
      {"VALUES (1), (2)", 2},
      {"SELECT 1 FROM t GROUP BY name", 3},
      {"PRAGMA table_info(t)", 6},  // no subquery: walked
      // A closing order of plain names changes no count; one before a limit does.
      {"SELECT id FROM t ORDER BY name DESC, id", 3},
      {"SELECT id FROM t ORDER BY name DESC, id LIMIT 2", 2},
      {"SELECT id FROM t UNION ALL SELECT id FROM t ORDER BY 1", 6},
      {"SELECT id FROM t WHERE name IS NOT 'ORDER BY id' ORDER BY t.id", 3},
      {"SELECT id FROM t -- ORDER BY id", 3},
  };
  // Each case counts on a new dataset that was never moved to a row, so the count cannot depend on
  // earlier reading.
  for (const auto& c : cases) EXPECT_EQ(Query(c.sql)->RecordCount(), c.count) << c.sql;
}

}  // namespace
}  // namespace host

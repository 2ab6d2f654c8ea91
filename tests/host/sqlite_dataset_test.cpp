// The SQLite dataset's own cases; what every backend's dataset promises is in
// dataset_contract_test.cpp.
#include "host/sqlite/sqlite_dataset.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>
#include <utility>
#include <vector>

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

// `rows` rows with every kind of value the fields read: texts with characters the code page lacks
// (told as notices), nulls, dates and a date that is none, the texts `text_length` long or so.
std::string ManyRows(int rows, int text_length) {
  return "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, day DATE, amount REAL);"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(rows) +
         ") "
         "INSERT INTO t SELECT i, CASE WHEN i % 97 = 0 THEN 'знак 😀 ' || i WHEN i % 13 = 0 THEN "
         "NULL "
         "ELSE 'Документ ' || i || ' ' || substr(replace(hex(zeroblob(" +
         std::to_string(text_length) + ")), '0', 'я'), 1, " + std::to_string(text_length) +
         ") END, CASE WHEN i % 11 = 0 THEN '2024-02-30' ELSE date('2024-01-01', '+' || (i % 300) "
         "|| ' days') END, i * 0.5 FROM n;";
}

// Every row of a walk from First as text lines, with the position at each and the count at the
// end, and the notices it was told.
std::vector<std::string> Walked(SqliteDataSet& rows, const Notices& notices) {
  std::vector<std::string> lines;
  for (rows.First(); !rows.Eof(); rows.Next()) {
    std::string line = std::to_string(rows.Position()) + ":";
    for (int i = 0; i < rows.FieldCount(); ++i) {
      platform::TField& f = rows.Fields(i);
      line += (f.IsNull() ? std::string("null") : platform::AnsiToUtf8(f.AsString())) + "|";
    }
    try {
      line += std::to_string(rows.Fields(2).AsDateTime().Value());
    } catch (const platform::Exception& e) {
      line += e.what();
    }
    lines.push_back(line);
  }
  lines.push_back("count " + std::to_string(rows.RecordCount()));
  for (const std::string& notice : notices.Lines(true)) lines.push_back(notice);
  return lines;
}

// Rows read ahead on a thread of their own read as the statement's own: values, nulls, dates
// and the failures to read them, notices, positions and the count; a walk again from First as
// well; and rows too large to be read ahead in chunks go on by the statement where they start.
TEST(SqliteRowsAhead, RowsReadAheadReadAsTheStatementsOwn) {
  // The second registry's texts are so long that a chunk of rows read ahead would be too large.
  for (const auto& [count, text_length] : {std::pair{3000, 20}, std::pair{700, 20000}}) {
    SCOPED_TRACE(text_length);
    const host_testing::FixtureRegistry registry(ManyRows(count, text_length).c_str());
    const char* sql = "SELECT * FROM t WHERE id > ? ORDER BY id";
    std::size_t read_ahead = 0;
    const auto walk = [&](bool ahead) {
      SqliteConnection db = registry.Open();
      Notices notices;
      SqliteStatement statement = db.Prepare(sql);
      sqlite3_bind_text(statement.get(), 1, "2", -1, SQLITE_TRANSIENT);
      SqliteDataSet rows(db, std::move(statement), notices);
      if (ahead) rows.ReadRowsAhead(sql, {"2"});
      std::vector<std::string> lines;
      for (int w = 0; w < 2; ++w) {
        const std::vector<std::string> once = Walked(rows, notices);
        lines.insert(lines.end(), once.begin(), once.end());
        read_ahead += rows.RowsReadAhead();
      }
      return lines;
    };
    const std::vector<std::string> own = walk(false);
    ASSERT_GT(own.size(), 2u * static_cast<std::size_t>(count - 2));
    EXPECT_EQ(walk(true), own);
    // Read ahead where a thread may be had, unless the rows are too large for it.
    EXPECT_EQ(read_ahead > 0, text_length == 20 && SqliteRowsAhead::Wanted());
  }
}

}  // namespace
}  // namespace host

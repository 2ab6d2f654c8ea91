#include "host/sqlite/sqlite_dataset.h"

#include <gtest/gtest.h>

#include "platform/exceptions.h"
#include "registry_fixture.h"

namespace host {
namespace {

using platform::AnsiString;
using platform::EncodeDate;
using platform::EncodeDateTime;
using platform::TFieldType;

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

class SqlDataSetTest : public ::testing::Test {
 protected:
  host_testing::FixtureRegistry registry{R"sql(
    CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, day DATE, moment DATETIME, flag BOOLEAN,
                    amount REAL);
    INSERT INTO t VALUES (1, 'Първи документ', '2024-03-05', '2024-03-05 14:30', 1, 2.5);
    INSERT INTO t VALUES (2, NULL, NULL, '2024-03-05 14:30:15', 0, NULL);
    INSERT INTO t VALUES (3, 'знак 中 и 😀', '2024-02-30', '5 March', NULL, 1);
  )sql"};
  SqliteConnection db = registry.Open();
  Notices notices;

  std::unique_ptr<SqliteDataSet> Query(const char* sql) {
    return std::make_unique<SqliteDataSet>(db, db.Prepare(sql), notices);
  }
};

TEST_F(SqlDataSetTest, FieldsComeFromTheResultColumns) {
  const auto ds = Query("SELECT id, name AS Относно, day, moment, flag, amount, 1 + 1 FROM t");
  const std::vector<std::pair<AnsiString, TFieldType>> expected = {
      {"id", TFieldType::ftInteger},   {"Относно"_cp, TFieldType::ftString},
      {"day", TFieldType::ftDate},     {"moment", TFieldType::ftDateTime},
      {"flag", TFieldType::ftBoolean}, {"amount", TFieldType::ftFloat},
      {"1 + 1", TFieldType::ftString}};
  ASSERT_EQ(ds->FieldCount(), static_cast<int>(expected.size()));
  for (int i = 0; i < ds->FieldCount(); ++i) {
    EXPECT_EQ(ds->Fields(i).FieldName(), expected[i].first);
    EXPECT_EQ(ds->Fields(i).DataType(), expected[i].second);
    EXPECT_EQ(ds->Fields(i).Index(), i);
  }
  EXPECT_EQ(ds->FindField("ОТНОСНО"_cp), &ds->Fields(1));
}

TEST_F(SqlDataSetTest, ReadsValuesDatesAndNulls) {
  const auto ds = Query("SELECT * FROM t ORDER BY id");
  ds->First();
  ASSERT_FALSE(ds->Eof());
  EXPECT_EQ(ds->FieldByName("name").AsString(), AnsiString("Първи документ"_cp));
  EXPECT_EQ(ds->FieldByName("day").AsDateTime(), EncodeDate(2024, 3, 5));
  EXPECT_EQ(ds->FieldByName("day").DisplayText(), AnsiString("05.03.2024"));
  EXPECT_EQ(ds->FieldByName("moment").AsDateTime(), EncodeDateTime({2024, 3, 5}, {14, 30, 0, 0}));
  EXPECT_EQ(ds->FieldByName("flag").AsString(), AnsiString("True"));
  EXPECT_EQ(ds->FieldByName("amount").AsString(), AnsiString("2.5"));
  EXPECT_EQ(ds->FieldByName("id").AsString(), AnsiString("1"));

  ds->Next();
  EXPECT_TRUE(ds->FieldByName("name").IsNull());
  EXPECT_EQ(ds->FieldByName("name").AsString(), AnsiString());
  EXPECT_TRUE(ds->FieldByName("day").IsNull());
  EXPECT_EQ(ds->FieldByName("day").AsDateTime().Value(), 0);  // empty is the zero date
  EXPECT_EQ(ds->FieldByName("day").DisplayText(), AnsiString());
  EXPECT_EQ(ds->FieldByName("moment").AsDateTime(), EncodeDateTime({2024, 3, 5}, {14, 30, 15, 0}));
  EXPECT_EQ(ds->FieldByName("flag").AsString(), AnsiString("False"));
  EXPECT_FALSE(ds->FieldByName("flag").IsNull());

  ds->Next();
  ds->Next();
  EXPECT_TRUE(ds->Eof());
  // Past the end nothing is read from the statement.
  EXPECT_TRUE(ds->Fields(1).IsNull());
  EXPECT_EQ(ds->Fields(1).AsString(), AnsiString());
  EXPECT_EQ(notices.FailedReads(), 0u);
}

TEST_F(SqlDataSetTest, ANonDateRaisesNamingFieldAndValue) {
  const auto ds = Query("SELECT * FROM t WHERE id = 3");
  ds->First();
  const struct {
    const char* field;
    const char* message;
  } cases[] = {
      {"day", "'2024-02-30' is not a valid date and time (field day)"},
      {"moment", "'5 March' is not a valid date and time (field moment)"},
      {"amount", "'1.0' is not a valid date and time (field amount)"},
  };
  for (const auto& c : cases) {
    try {
      ds->FieldByName(c.field).AsDateTime();
      ADD_FAILURE() << c.field;
    } catch (const platform::EDatabaseError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_EQ(notices.FailedReads(), 3u);
  EXPECT_EQ(notices.Lines(true).at(0),
            "docreg: 3 values could not be read; the first: "
            "'2024-02-30' is not a valid date and time (field day)");
}

TEST_F(SqlDataSetTest, CountsCharactersTheCodePageLacksOncePerValue) {
  const auto ds = Query("SELECT name FROM t WHERE id = 3");
  ds->First();
  for (int read = 0; read < 3; ++read) {
    EXPECT_EQ(ds->Fields(0).DisplayText(), AnsiString("знак ? и ?"_cp));
  }
  EXPECT_EQ(notices.Replaced(), 2u);
  ds->First();  // the same value on a new row is converted, and counted, again
  ds->Fields(0).AsString();
  EXPECT_EQ(notices.Replaced(), 4u);
}

TEST_F(SqlDataSetTest, WalksCountsAndReportsPositions) {
  const auto ds = Query("SELECT id FROM t ORDER BY id");
  EXPECT_EQ(ds->RecordCount(), 3);  // before any walk, by counting
  std::vector<int> positions;
  ds->SetPositionListener([&](int p) { positions.push_back(p); });
  for (ds->First(); !ds->Eof(); ds->Next()) {
  }
  ds->Next();  // past the end nothing moves
  EXPECT_EQ(positions, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(ds->Position(), 3);

  const auto empty = Query("SELECT id FROM t WHERE id > 10");
  empty->First();
  EXPECT_TRUE(empty->Eof());
  EXPECT_EQ(empty->RecordCount(), 0);
}

TEST_F(SqlDataSetTest, CountsTheRowsOfAnyStatement) {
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
  };
  for (const auto& c : cases) EXPECT_EQ(Query(c.sql)->RecordCount(), c.count) << c.sql;
}

TEST(SqlDataSetSnapshot, FirstFreezesWhatTheExportSees) {
  host_testing::FixtureRegistry registry(R"sql(
    PRAGMA journal_mode=WAL;
    CREATE TABLE documents (doc_id INTEGER PRIMARY KEY);
    INSERT INTO documents VALUES (1), (2);
  )sql");
  SqliteConnection db = registry.Open();
  Notices notices;
  SqliteDataSet ds(db, db.Prepare("SELECT doc_id FROM documents"), notices);
  ds.First();

  SqliteConnection writer = SqliteConnection::OpenForWriting(registry.path());
  writer.Execute("INSERT INTO documents VALUES (3)");

  SqliteDataSet during(db, db.Prepare("SELECT count(*) FROM documents"), notices);
  during.First();
  EXPECT_EQ(during.Fields(0).AsString(), AnsiString("2"));
  EXPECT_EQ(ds.RecordCount(), 2);
  int walked = 0;
  for (; !ds.Eof(); ds.Next()) ++walked;
  EXPECT_EQ(walked, 2);

  // Once the export is over, the next one sees the change.
  db.EndRead();
  during.First();
  EXPECT_EQ(during.Fields(0).AsString(), AnsiString("3"));
}

}  // namespace
}  // namespace host

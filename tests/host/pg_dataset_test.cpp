// The PostgreSQL dataset's own cases; what every backend's dataset promises is in
// dataset_contract_test.cpp.
#include "host/postgres/pg_dataset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "pg_fixture.h"
#include "platform/exceptions.h"
#include "platform/sysutils.h"

namespace host {
namespace {

using platform::AnsiString;
using platform::EncodeDate;
using platform::EncodeDateTime;
using platform::TFieldType;

class PgDataSetTest : public host_testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped()) return;
    schema->Execute(R"sql(
      CREATE TABLE t (id integer PRIMARY KEY, name text, day date, moment timestamp, flag boolean,
                      amount double precision, price numeric(10,2), code varchar(8));
      INSERT INTO t VALUES (1, 'Първи документ', '2024-03-05', '2024-03-05 14:30', true, 2.5,
                            12.30, 'РД');
      INSERT INTO t VALUES (2, NULL, NULL, '2024-03-05 14:30:15.25', false, NULL, NULL, NULL);
      INSERT INTO t VALUES (3, 'знак 中 и 😀', 'infinity', '0044-03-15 12:00 BC', NULL, 1, 0, '');
    )sql");
    db.emplace(schema->Connect());
  }

  std::unique_ptr<PgDataSet> Query(const char* sql, int batch = PgDataSet::kBatchRows) {
    return std::make_unique<PgDataSet>(*db, sql, notices, batch);
  }

  std::optional<PgConnection> db;
  Notices notices;
};

TEST_F(PgDataSetTest, FieldTypesComeFromTheColumnTypes) {
  const auto ds = Query(
      "SELECT 1::int2 AS s, 1::int4 AS i, 1::int8 AS l, current_date AS d, "
      "localtimestamp AS ts, now() AS tz, 'x'::text AS t, 'x'::varchar AS v, 'x'::char(2) AS c, "
      "1::float4 AS f, 1::float8 AS g, 1::numeric AS n, true AS b, 'x'::bytea AS other, "
      "name AS Относно FROM t");
  const std::vector<std::pair<AnsiString, TFieldType>> expected = {
      {"s", TFieldType::ftSmallint},       {"i", TFieldType::ftInteger},
      {"l", TFieldType::ftInteger},        {"d", TFieldType::ftDate},
      {"ts", TFieldType::ftDateTime},      {"tz", TFieldType::ftString},
      {"t", TFieldType::ftString},         {"v", TFieldType::ftString},
      {"c", TFieldType::ftString},         {"f", TFieldType::ftFloat},
      {"g", TFieldType::ftFloat},          {"n", TFieldType::ftBCD},
      {"b", TFieldType::ftBoolean},        {"other", TFieldType::ftString},
      {"Относно"_cp, TFieldType::ftString}};
  ASSERT_EQ(ds->FieldCount(), static_cast<int>(expected.size()));
  for (int i = 0; i < ds->FieldCount(); ++i) {
    EXPECT_EQ(ds->Fields(i).FieldName(), expected[i].first) << i;
    EXPECT_EQ(ds->Fields(i).DataType(), expected[i].second) << i;
    EXPECT_EQ(ds->Fields(i).Index(), i);
  }
  EXPECT_EQ(ds->FindField("ОТНОСНО"_cp), &ds->Fields(14));
}

// Beyond the contract: the server's datestyle does not matter, numeric and varchar read as text,
// an empty text is no NULL.
TEST_F(PgDataSetTest, ReadsIsoDatesNumbersAndTextsWhateverTheServersSettings) {
  // The server's defaults must not matter: the connection asks for ISO dates.
  schema->Execute("ALTER ROLE CURRENT_USER IN DATABASE " + std::string(PQdb(db->get())) +
                  " SET datestyle = 'SQL, DMY'");
  db.emplace(schema->Connect());
  schema->Execute("ALTER ROLE CURRENT_USER IN DATABASE " + std::string(PQdb(db->get())) +
                  " RESET datestyle");
  const auto ds = Query("SELECT * FROM t ORDER BY id");
  ds->First();
  ASSERT_FALSE(ds->Eof());
  EXPECT_EQ(ds->FieldByName("day").AsDateTime(), EncodeDate(2024, 3, 5));
  EXPECT_EQ(ds->FieldByName("moment").AsDateTime(), EncodeDateTime({2024, 3, 5}, {14, 30, 0, 0}));
  EXPECT_EQ(ds->FieldByName("price").AsString(), AnsiString("12.30"));
  EXPECT_EQ(ds->FieldByName("code").AsString(), AnsiString("РД"_cp));

  ds->Next();
  EXPECT_TRUE(ds->FieldByName("code").IsNull());

  ds->Next();
  EXPECT_FALSE(ds->FieldByName("code").IsNull());  // an empty text is no NULL
  EXPECT_EQ(ds->FieldByName("code").AsString(), AnsiString());
  EXPECT_EQ(notices.FailedReads(), 0u);
}

TEST_F(PgDataSetTest, AQueryTheServerRejectsFailsAtOnce) {
  const struct {
    const char* sql;
    const char* error;
  } cases[] = {
      {"SELECT * FROM nowhere", "relation \"nowhere\" does not exist"},
      {"SELECT 1; SELECT 2", "cannot insert multiple commands into a prepared statement"},
      {"SELEC 1", "syntax error at or near \"SELEC\""},
  };
  for (const auto& c : cases) {
    try {
      Query(c.sql);
      ADD_FAILURE() << c.sql;
    } catch (const platform::EDatabaseError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  // A trailing semicolon is no second statement.
  const auto ds = Query("SELECT id FROM t ORDER BY id;");
  ds->First();
  EXPECT_EQ(ds->Fields(0).AsString(), AnsiString("1"));
}

// 2,500 documents read 1,000 at a time.
class PgCursorTest : public PgDataSetTest {
 protected:
  void SetUp() override {
    PgDataSetTest::SetUp();
    if (IsSkipped()) return;
    schema->Execute(
        "CREATE TABLE documents (doc_id integer PRIMARY KEY);"
        "INSERT INTO documents SELECT generate_series(1, 2500)");
  }
};

TEST_F(PgCursorTest, ReadsInBatchesHoldingOneAtATime) {
  const auto ds = Query("SELECT doc_id FROM documents ORDER BY doc_id", 1000);
  EXPECT_EQ(ds->Fetches(), 0);  // nothing is read before First
  std::vector<int> positions;
  ds->SetPositionListener([&](int p) { positions.push_back(p); });
  int walked = 0, most_held = 0;
  for (ds->First(); !ds->Eof(); ds->Next()) {
    ++walked;
    most_held = std::max(most_held, ds->HeldRows());
    EXPECT_EQ(ds->Fields(0).AsString(), platform::IntToStr(walked));
    // A batch is fetched as the walk reaches it, not before.
    EXPECT_EQ(ds->Fetches(), (walked - 1) / 1000 + 1) << walked;
  }
  EXPECT_EQ(walked, 2500);
  EXPECT_EQ(most_held, 1000);
  EXPECT_EQ(ds->Fetches(), 3);   // the last batch is short: no fourth fetch
  EXPECT_EQ(ds->HeldRows(), 0);  // at the end nothing is held
  EXPECT_EQ(ds->RecordCount(), 2500);
  EXPECT_EQ(positions.size(), 2501u);
  EXPECT_EQ(positions.back(), 2500);
  ds->Next();  // past the end nothing moves
  EXPECT_EQ(ds->Position(), 2500);
}

TEST_F(PgCursorTest, CountsAndRestartsInsideOneSnapshot) {
  const auto ds = Query("SELECT doc_id FROM documents ORDER BY doc_id", 1000);
  ds->First();
  ds->Next();

  // Another clerk registers documents while the export runs.
  schema->Execute("INSERT INTO documents SELECT generate_series(2501, 2600)");

  EXPECT_EQ(ds->RecordCount(), 2500);  // counted on the server, in the snapshot
  EXPECT_EQ(ds->Fetches(), 1);
  const auto during = Query("SELECT count(*) FROM documents");
  during->First();
  EXPECT_EQ(during->Fields(0).AsString(), AnsiString("2500"));

  ds->First();  // starts again from the first document, still in the snapshot
  EXPECT_EQ(ds->Position(), 0);
  EXPECT_EQ(ds->Fields(0).AsString(), AnsiString("1"));
  int walked = 0;
  for (; !ds->Eof(); ds->Next()) ++walked;
  EXPECT_EQ(walked, 2500);
  EXPECT_EQ(ds->Fetches(), 4);

  // The next export sees the new documents.
  db->EndRead();
  const auto after = Query("SELECT doc_id FROM documents", 1000);
  EXPECT_EQ(after->RecordCount(), 2600);
  after->First();
  EXPECT_FALSE(after->Eof());
}

// The query's rows are made once per read transaction, whether the count comes before the walk,
// in the middle of it or after it, and when the walk starts again: a query with side effects
// (here a counter in the session's settings, which a read-only transaction allows) has them once.
TEST_F(PgCursorTest, TheQueryRunsOnceHoweverItIsCountedAndWalked) {
  const std::string counted =
      "SELECT doc_id, set_config('docreg.runs', (coalesce(nullif(current_setting('docreg.runs', "
      "true), ''), '0')::int + 1)::text, false) AS runs FROM documents WHERE doc_id <= 25";
  const struct {
    std::string sql;
    const char* steps;  // c: RecordCount, f: First, n: Next, w: walk to the end
  } cases[] = {
      {counted + " ORDER BY doc_id", "cfw"},
      {counted + " ORDER BY doc_id", "fnnnnnnnnncwfw"},
      {counted + " ORDER BY doc_id", "fwcfwc"},
      // What may follow the statement, which a WITH around it must not take in.
      {counted + " ORDER BY doc_id;", "cfw"},
      {counted + " ORDER BY doc_id ; -- the end", "cfw"},
      {counted + " ORDER BY doc_id -- the end", "cfw"},
      {counted + " AND 'a;--' <> $$;$$ ORDER BY doc_id /* a /* nested */ comment */;", "cfw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql + " " + c.steps);
    const auto ds = Query(c.sql.c_str(), 7);
    std::vector<int> walked;
    for (const char* step = c.steps; *step; ++step) {
      switch (*step) {
        case 'c': EXPECT_EQ(ds->RecordCount(), 25); break;
        case 'f':
          ds->First();
          walked.clear();
          walked.push_back(std::stoi(platform::AnsiToUtf8(ds->Fields(0).AsString())));
          break;
        case 'n':
          ds->Next();
          walked.push_back(std::stoi(platform::AnsiToUtf8(ds->Fields(0).AsString())));
          break;
        case 'w':
          for (ds->Next(); !ds->Eof(); ds->Next())
            walked.push_back(std::stoi(platform::AnsiToUtf8(ds->Fields(0).AsString())));
          ASSERT_EQ(walked.size(), 25u);
          for (int i = 0; i < 25; ++i) EXPECT_EQ(walked[i], i + 1);
          break;
      }
    }
    const PgResult runs = db->Execute("SELECT current_setting('docreg.runs')");
    EXPECT_STREQ(PQgetvalue(runs.get(), 0, 0), "25");
    db->EndRead();
    db->Execute("RESET docreg.runs");
  }
}

TEST_F(PgCursorTest, ForeseesTheValuesOfTheColumnAskedAbout) {
  const auto ds =
      Query("SELECT doc_id * 10 AS doc_id, 'x' AS name FROM documents ORDER BY 1", 1000);
  EXPECT_TRUE(ds->ValuesAhead(10, 5).empty());  // on no record
  ds->First();
  EXPECT_EQ(ds->ValuesAhead(10, 3), (std::vector<std::int64_t>{20, 30, 40}));
  EXPECT_TRUE(ds->ValuesAhead(11, 3).empty());  // no column holds it
  for (int i = 0; i < 997; ++i) ds->Next();
  // The batch ends two rows on; the next one, asked for ahead, follows once it has come.
  std::vector<std::int64_t> ahead;
  for (int i = 0; i < 2000 && ahead.size() < 5; ++i) {
    ahead = ds->ValuesAhead(9980, 5);
    ASSERT_GE(ahead.size(), 2u);
    if (ahead.size() < 5) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ahead, (std::vector<std::int64_t>{9990, 10000, 10010, 10020, 10030}));
  EXPECT_EQ(ds->Fetches(), 1);
  // The walk goes on into it as before.
  for (int i = 0; i < 5; ++i) ds->Next();
  EXPECT_EQ(ds->Fields(0).AsString(), AnsiString("10030"));
  EXPECT_EQ(ds->Fetches(), 2);
}

}  // namespace
}  // namespace host

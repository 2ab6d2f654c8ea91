/*
 * Checks how SqlQueryService opens, reads, replaces and refuses queries on a small SQLite registry
 * made afresh for each test. The fixture writes the database file, opens it read-only and hands
 * the connection to the service together with the notices. Tests open a query under a name, read
 * fields by position through the returned data set and close it by that name. Refused statements
 * raise an error and are also counted in the notices, which the last test compares with its list
 * of cases.
 */
#include "host/query_service.h"

#include <gtest/gtest.h>

#include "platform/exceptions.h"
#include "registry_fixture.h"

namespace host {
namespace {

using platform::AnsiString;

class QueryServiceTest : public ::testing::Test {
 protected:
  // Document 7 has two open tasks and one answered. Members are built in the order declared, and
  // the initialisers of `db` and `service` use those above them, so the order must stay.
  host_testing::FixtureRegistry registry{R"sql(
    CREATE TABLE documents (doc_id INTEGER PRIMARY KEY, doc_about TEXT);
    CREATE TABLE resols (id INTEGER PRIMARY KEY, res_id INTEGER NOT NULL, res_resname TEXT,
                         data_req DATETIME, res_txt_req TEXT, res_enddate DATETIME, res_c2 TEXT,
                         data_ans DATETIME);
    INSERT INTO documents VALUES (7, 'Жалба');
    INSERT INTO resols VALUES (1, 7, 'Иван Петров', '2024-03-05 09:15', 'Да се докладва', '2024-03-20', 'T', NULL);
    INSERT INTO resols VALUES (2, 7, 'Мария Колева', '2024-03-06 10:00', 'За становище', NULL, NULL, NULL);
    INSERT INTO resols VALUES (3, 7, 'Стоян Попов', '2024-03-01', 'Отговорена', '2024-03-02', 'F', '2024-03-02');
  )sql"};
  Connection db = registry.Open();
  Notices notices;
  SqlQueryService service{db, notices};

  // The error that opening `sql` raises, or "" when it opens.
  std::string ErrorOf(const char* sql) {
    // Only EDatabaseError counts as a refusal; another kind of exception leaves the helper and
    // fails the test.
    try {
      service.OpenQuery("rbAddInfo", platform::Utf8ToAnsi(sql), 1);
      service.CloseQuery("rbAddInfo");
      return "";
    } catch (const platform::EDatabaseError& e) {
      return e.what();
    }
  }
};

TEST_F(QueryServiceTest, OpensOnTheFirstRowAndReadsByPosition) {
  // The plug-in's open-tasks query, as it sends it (Windows-1251).
  platform::TDataSet* rows = service.OpenQuery(
      "rbAddInfo",
      "select r.res_resname,r.data_req,r.res_txt_req,r.res_enddate,r.res_c2  from resols r where "
      "(res_id =7) and (r.data_ans is null)",
      1);
  ASSERT_FALSE(rows->Eof());
  EXPECT_EQ(rows->Fields(0).AsString(), AnsiString("Иван Петров"_cp));
  EXPECT_EQ(rows->Fields(1).AsDateTime(), platform::EncodeDateTime({2024, 3, 5}, {9, 15, 0, 0}));
  EXPECT_EQ(rows->Fields(2).AsString(), AnsiString("Да се докладва"_cp));
  EXPECT_EQ(rows->Fields(4).AsString(), AnsiString("T"));
  rows->Next();
  // The second task has no deadline: the field must say it is null, yet reading it as a date gives
  // 0 instead of raising.
  EXPECT_TRUE(rows->Fields(3).IsNull());
  EXPECT_EQ(rows->Fields(3).AsDateTime().Value(), 0);
  // Task 3 has an answer date, so the query leaves it out and the rows end after two.
  rows->Next();
  EXPECT_TRUE(rows->Eof());
  // Reaching the last row does not close a query; it counts as open until CloseQuery.
  EXPECT_EQ(service.OpenCount(), 1u);
  service.CloseQuery("RBADDINFO");  // names match ignoring case
  EXPECT_EQ(service.OpenCount(), 0u);
  service.CloseQuery("rbAddInfo");  // closing again changes nothing
}

TEST_F(QueryServiceTest, TakesCodePageTextsInTheSql) {
  // The SQL arrives in the code page while the fixture stored the word as UTF-8, so the row is
  // found only if the text is converted on the way to SQLite.
  platform::TDataSet* rows =
      service.OpenQuery("q", "select doc_id from documents where doc_about = 'Жалба'"_cp, 1);
  ASSERT_FALSE(rows->Eof());
  EXPECT_EQ(rows->Fields(0).AsString(), AnsiString("7"));
}

TEST_F(QueryServiceTest, OpeningANameAgainReplacesItsResult) {
  service.OpenQuery("q", "select 1", 1);
  platform::TDataSet* second = service.OpenQuery("q", "select 2", 1);
  EXPECT_EQ(service.OpenCount(), 1u);
  EXPECT_EQ(second->Fields(0).AsString(), AnsiString("2"));
  platform::TDataSet* other = service.OpenQuery("other", "select 3", 1);
  EXPECT_EQ(service.OpenCount(), 2u);
  EXPECT_EQ(other->Fields(0).AsString(), AnsiString("3"));
}

TEST_F(QueryServiceTest, RefusesWhatIsNotOneReadingStatement) {
  // A semicolon followed by just a comment is still one statement and opens. The temporary table
  // and the in-memory database are refused although neither would touch the registry file.
  const struct {
    const char* sql;
    const char* error;
  } cases[] = {
      {"select 1; select 2", "Only one SQL statement is allowed per query"},
      {"select 1; delete from resols", "Only one SQL statement is allowed per query"},
      {"select 1;  -- a comment\n", ""},
      {"delete from resols", "attempt to write a readonly database"},
      {"insert into documents values (8, 'x')", "attempt to write a readonly database"},
      {"create temp table scratch (x)", "attempt to write a readonly database"},
      {"commit", "not authorized"},
      {"attach database ':memory:' as other", "not authorized"},
      {"select * from nowhere", "no such table: nowhere"},
      {"selec 1", "near \"selec\": syntax error"},
      {"  ", "The SQL text holds no statement"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.sql), c.error) << c.sql;
  // Nothing was written.
  platform::TDataSet* rows = service.OpenQuery("q", "select count(*) from resols", 1);
  EXPECT_EQ(rows->Fields(0).AsString(), AnsiString("3"));
  // Ten of the eleven cases fail, the one with the trailing comment opens, and the count query
  // above adds no failure. A new failing case changes this figure and the text below.
  EXPECT_EQ(notices.FailedQueries(), 10u);
  EXPECT_EQ(notices.Lines(true).back(),
            "docreg: 10 queries of the plug-in failed; the first: Only one SQL statement is "
            "allowed per query");
}

}  // namespace
}  // namespace host

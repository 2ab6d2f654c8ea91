#include "host/postgres/pg_query_service.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "pg_fixture.h"
#include "platform/exceptions.h"
#include "platform/sysutils.h"

namespace host {
namespace {

using platform::AnsiString;

// The plug-in's open-tasks query for one document, as it sends it (Windows-1251).
AnsiString OpenTasks(int document) {
  return AnsiString(
             "select r.res_resname,r.data_req,r.res_txt_req,r.res_enddate,r.res_c2  from resols r "
             "where (res_id =") +
         platform::IntToStr(document) + ") and (r.data_ans is null)";
}

// How many tasks a text of TasksOf lists.
int Tasks(const std::string& texts) {
  return static_cast<int>(std::count(texts.begin(), texts.end(), ';'));
}

class PgQueryServiceTest : public host_testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped()) return;
    // Document d has d mod 4 open tasks and one answered task; the second task of document 7 has
    // neither deadline nor mark.
    schema->Execute(R"sql(
      CREATE TABLE documents (doc_id integer PRIMARY KEY, doc_about text);
      CREATE TABLE resols (id serial PRIMARY KEY, res_id integer NOT NULL, res_resname text,
                           data_req timestamp, res_txt_req text, res_enddate timestamp,
                           res_c2 text, data_ans timestamp);
      INSERT INTO documents SELECT d, 'Жалба ' || d FROM generate_series(1, 300) d;
      INSERT INTO resols (res_id, res_resname, data_req, res_txt_req, res_enddate, res_c2)
        SELECT d, 'Иван Петров', '2024-03-05 09:15', 'Задача ' || k,
               CASE WHEN d = 7 AND k = 2 THEN NULL ELSE timestamp '2024-03-20' END,
               CASE WHEN d = 7 AND k = 2 THEN NULL ELSE 'T' END
        FROM generate_series(1, 300) d, generate_series(1, 3) k WHERE k <= d % 4
        ORDER BY d, k;
      INSERT INTO resols (res_id, res_resname, res_txt_req, data_ans)
        SELECT d, 'Стоян Попов', 'Отговорена', '2024-03-02' FROM generate_series(1, 300) d;
    )sql");
    db.emplace(schema->Connect());
    service.emplace(*db, notices);
  }

  // The error that opening `sql` raises, or "" when it opens.
  std::string ErrorOf(const std::string& sql) {
    try {
      service->OpenQuery("rbAddInfo", platform::Utf8ToAnsi(sql), 1);
      service->CloseQuery("rbAddInfo");
      return "";
    } catch (const platform::EDatabaseError& e) {
      return e.what();
    }
  }

  // The open tasks of `document` as texts, one a line: what the plug-in reads of them.
  std::string TasksOf(int document) {
    platform::TDataSet* rows = service->OpenQuery("rbAddInfo", OpenTasks(document), 1);
    std::string out;
    for (; !rows->Eof(); rows->Next())
      out += platform::AnsiToUtf8(rows->Fields(2).AsString()) + ";";
    service->CloseQuery("rbAddInfo");
    return out;
  }

  std::optional<PgConnection> db;
  Notices notices;
  std::optional<PgQueryService> service;
};

TEST_F(PgQueryServiceTest, OpensOnTheFirstRowAndReadsByPosition) {
  platform::TDataSet* rows = service->OpenQuery("rbAddInfo", OpenTasks(7), 1);
  ASSERT_FALSE(rows->Eof());
  EXPECT_EQ(rows->Fields(0).AsString(), AnsiString("Иван Петров"_cp));
  EXPECT_EQ(rows->Fields(1).AsDateTime(), platform::EncodeDateTime({2024, 3, 5}, {9, 15, 0, 0}));
  EXPECT_EQ(rows->Fields(2).AsString(), AnsiString("Задача 1"_cp));
  EXPECT_EQ(rows->Fields(4).AsString(), AnsiString("T"));
  rows->Next();
  EXPECT_TRUE(rows->Fields(3).IsNull());
  EXPECT_EQ(rows->Fields(3).AsDateTime().Value(), 0);
  rows->Next();
  rows->Next();
  EXPECT_TRUE(rows->Eof());
  EXPECT_EQ(rows->RecordCount(), 3);
  EXPECT_EQ(service->OpenCount(), 1u);
  service->CloseQuery("RBADDINFO");  // names match ignoring case
  EXPECT_EQ(service->OpenCount(), 0u);
  service->CloseQuery("rbAddInfo");  // closing again changes nothing

  // Code-page texts in the SQL; a name opened again is replaced.
  service->OpenQuery("q", "select 1", 1);
  rows = service->OpenQuery("q", "select doc_id from documents where doc_about = 'Жалба 12'"_cp, 1);
  EXPECT_EQ(service->OpenCount(), 1u);
  EXPECT_EQ(rows->Fields(0).AsString(), AnsiString("12"));
}

TEST_F(PgQueryServiceTest, TextsThatDifferInTheirNumberArePreparedOnce) {
  for (int d = 1; d <= 40; ++d) EXPECT_EQ(Tasks(TasksOf(d)), d % 4) << d;
  EXPECT_EQ(service->PreparedCount(), 1u);
  // Read twice in a row, as the plug-in does: the second answer comes from memory.
  const std::size_t trips = service->RoundTrips();
  EXPECT_EQ(TasksOf(3), "Задача 1;Задача 2;Задача 3;");
  EXPECT_EQ(TasksOf(3), "Задача 1;Задача 2;Задача 3;");
  EXPECT_EQ(service->RoundTrips(), trips + 1);
  ErrorOf("select count(*) from resols where res_id > 5");
  EXPECT_EQ(service->PreparedCount(), 2u);
}

TEST_F(PgQueryServiceTest, RefusesWritesAndWhatWouldBreakTheTransaction) {
  // The documents' cursor, open in the same transaction, must outlive every refusal.
  PgDataSet documents(*db, "SELECT doc_id FROM documents ORDER BY doc_id", notices, 10);
  documents.First();
  const struct {
    const char* sql;
    const char* error;
  } cases[] = {
      {"delete from resols where res_id = 1", "cannot execute DELETE in a read-only transaction"},
      {"insert into documents values (900, 'x')",
       "cannot execute INSERT in a read-only transaction"},
      {"update resols set res_c2 = 'T'", "cannot execute UPDATE in a read-only transaction"},
      {"create temp table scratch (x int)",
       "cannot execute CREATE TABLE in a read-only transaction"},
      {"select 1; select 2", "cannot insert multiple commands into a prepared statement"},
      {"select 1; delete from resols", "cannot insert multiple commands into a prepared statement"},
      {"commit", "COMMIT is not allowed inside the export's read transaction"},
      {"  /* first */ ROLLBACK", "ROLLBACK is not allowed inside the export's read transaction"},
      {"set search_path to public", "SET is not allowed inside the export's read transaction"},
      {"close all", "CLOSE is not allowed inside the export's read transaction"},
      {"select * from nowhere", "relation \"nowhere\" does not exist"},
      {"select * from resols where res_id = 1/0", "division by zero"},
      {"selec 1", "syntax error at or near \"selec\""},
      {"  ", "The SQL text holds no statement"},
      {"select 1;  -- a comment\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.sql), c.error) << c.sql;
  EXPECT_EQ(notices.FailedQueries(), 14u);

  // Nothing was written, the transaction goes on, and so does the walk.
  EXPECT_EQ(TasksOf(1), "Задача 1;");
  platform::TDataSet* rows = service->OpenQuery("q", "select count(*) from resols", 1);
  EXPECT_EQ(rows->Fields(0).AsString(), AnsiString("750"));
  int walked = 0;
  for (; !documents.Eof(); documents.Next()) ++walked;
  EXPECT_EQ(walked, 300);
}

TEST_F(PgQueryServiceTest, ReadsTextsAsTheServerDoes) {
  // Quotes, comments and operators where other rules than the server's would take for a literal
  // what is none, or one whose type counts; the numbers that are literals still become
  // parameters.
  const char* texts[] = {
      "select E'\\' = 1 or \\'' as s",
      "select /* /* */ ' */ 'a = 1 b' as s -- '",
      "select concat(make_interval(days => 1))",
      "select $q$ = 1 $q$ || (2 = 2)::text",
      "select U&'!0041 = 1' UESCAPE '!' || (3 > 2)::text",
      "select E'\\\\' || (4 = 4)::text",
      "select 'a\\' || (5 = 5)::text",
      "select (x ? 'k')::text from (select '{\"k\": 1}'::jsonb as x) j where 6 = 6",
      "select concat(2147483647 operator(pg_catalog.+) 1 > 0)",
  };
  PgConnection server = schema->Connect();
  for (const char* sql : texts) {
    std::string expected;
    try {
      expected = PQgetvalue(server.Execute(sql).get(), 0, 0);
    } catch (const platform::Exception& e) {
      expected = e.what();
    }
    std::string answer;
    try {
      answer = platform::AnsiToUtf8(
          service->OpenQuery("q", platform::Utf8ToAnsi(sql), 1)->Fields(0).AsString());
    } catch (const platform::EDatabaseError& e) {
      answer = e.what();
    }
    EXPECT_EQ(answer, expected) << sql;
  }
  EXPECT_EQ(service->PreparedCount(), 6u);
}

TEST_F(PgQueryServiceTest, ASessionWithoutStandardStringsRunsEveryTextWhole) {
  // There a backslash escapes a quote in '' strings too.
  PgConnection legacy = PgConnection::Connect(
      host_testing::WithParameter(schema->uri(), "options=-c%20standard_conforming_strings%3Doff"));
  PgQueryService service_off(legacy, notices);
  const platform::TDataSet* rows =
      service_off.OpenQuery("q", "select 'a\\' = 1 or \\'' as s, 1 where 2 = 2", 1);
  EXPECT_EQ(rows->Fields(0).AsString(), AnsiString("a' = 1 or '"));
  EXPECT_EQ(service_off.PreparedCount(), 0u);
}

TEST_F(PgQueryServiceTest, ForeseenTextsTravelTogetherAndAnswerAsAskedOnes) {
  PgDataSet documents(*db, "SELECT doc_id FROM documents ORDER BY doc_id", notices);
  service->SetLookahead(
      [&](std::int64_t literal, int count) { return documents.ValuesAhead(literal, count); });
  std::vector<std::string> answers;
  for (documents.First(); !documents.Eof(); documents.Next()) {
    const int d = std::stoi(platform::AnsiToUtf8(documents.Fields(0).AsString()));
    answers.push_back(TasksOf(d));
    EXPECT_EQ(TasksOf(d), answers.back());  // read twice, as the plug-in does
  }
  EXPECT_EQ(service->RoundTrips(), 3u);  // 300 documents, up to 100 more a round trip

  // The same answers one at a time.
  PgQueryService alone(*db, notices);
  for (int d = 1; d <= 300; ++d) {
    alone.OpenQuery("q", OpenTasks(d), 1);
    std::string out;
    for (platform::TDataSet* rows = alone.OpenQuery("q", OpenTasks(d), 1); !rows->Eof();
         rows->Next())
      out += platform::AnsiToUtf8(rows->Fields(2).AsString()) + ";";
    EXPECT_EQ(out, answers[static_cast<std::size_t>(d - 1)]) << d;
  }
  EXPECT_EQ(alone.RoundTrips(), 300u);
}

TEST_F(PgQueryServiceTest, WrongGuessesCostNoAnswerAndStop) {
  // A lookahead that guesses the documents that are not asked for.
  service->SetLookahead([](std::int64_t literal, int count) {
    std::vector<std::int64_t> guesses;
    for (int i = 1; i <= count; ++i) guesses.push_back(literal + 1000 + i);
    return guesses;
  });
  for (int d = 1; d <= 20; ++d) EXPECT_EQ(Tasks(TasksOf(d)), d % 4) << d;
  EXPECT_EQ(service->RoundTrips(), 20u);
}

TEST_F(PgQueryServiceTest, AForeseenTextThatFailsLeavesTheAskedOneAndTheTransaction) {
  // 100 / (res_id - 5) fails for document 5 only.
  const auto query = [](int d) {
    return "select 100 / (r.res_id - 5) from resols r where r.res_id = " + std::to_string(d);
  };
  service->SetLookahead([](std::int64_t literal, int count) {
    std::vector<std::int64_t> next;
    for (int i = 1; i <= count; ++i) next.push_back(literal + i);
    return next;
  });
  EXPECT_EQ(ErrorOf(query(3)), "");
  EXPECT_EQ(ErrorOf(query(4)), "");
  EXPECT_EQ(ErrorOf(query(5)), "division by zero");
  EXPECT_EQ(ErrorOf(query(6)), "");
  platform::TDataSet* rows = service->OpenQuery("q", platform::Utf8ToAnsi(query(9)), 1);
  EXPECT_EQ(rows->Fields(0).AsString(), AnsiString("25"));
  EXPECT_EQ(notices.FailedQueries(), 1u);
}

TEST_F(PgQueryServiceTest, AnswersComeFromTheExportsSnapshot) {
  EXPECT_EQ(TasksOf(4), "");
  schema->Execute(
      "INSERT INTO resols (res_id, res_resname, res_txt_req) VALUES (4, 'Нова', 'Нова задача')");
  EXPECT_EQ(TasksOf(4), "");  // the transaction began with the first query
  db->EndRead();
  EXPECT_EQ(TasksOf(4), "Нова задача;");
}

}  // namespace
}  // namespace host

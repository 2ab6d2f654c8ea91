#include "host/sqlite/sqlite_query_service.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/exceptions.h"
#include "platform/sysutils.h"
#include "registry_fixture.h"

namespace host {
namespace {

using platform::AnsiString;

class QueryServiceTest : public ::testing::Test {
 protected:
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
  SqliteConnection db = registry.Open();
  Notices notices;
  SqliteQueryService service{db, notices};

  // The error that opening `sql` raises, or "" when it opens.
  std::string ErrorOf(const char* sql) {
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
  EXPECT_TRUE(rows->Fields(3).IsNull());
  EXPECT_EQ(rows->Fields(3).AsDateTime().Value(), 0);
  rows->Next();
  EXPECT_TRUE(rows->Eof());
  EXPECT_EQ(service.OpenCount(), 1u);
  service.CloseQuery("RBADDINFO");  // names match ignoring case
  EXPECT_EQ(service.OpenCount(), 0u);
  service.CloseQuery("rbAddInfo");  // closing again changes nothing
}

TEST_F(QueryServiceTest, TakesCodePageTextsInTheSql) {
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
      // A text whose shape SQLite refuses reports the text's own error.
      {"select * from resols where res_id = 7 7", "near \"7\": syntax error"},
      {"selec 1", "near \"selec\": syntax error"},
      {"  ", "The SQL text holds no statement"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.sql), c.error) << c.sql;
  // Nothing was written.
  platform::TDataSet* rows = service.OpenQuery("q", "select count(*) from resols", 1);
  EXPECT_EQ(rows->Fields(0).AsString(), AnsiString("3"));
  EXPECT_EQ(notices.FailedQueries(), 11u);
  EXPECT_EQ(notices.Lines(true).back(),
            "docreg: 11 queries of the plug-in failed; the first: Only one SQL statement is "
            "allowed per query");
}

// The caches of one snapshot: a statement per shape, and the rows of a text read shortly before.
class QueryCacheTest : public ::testing::Test {
 protected:
  host_testing::FixtureRegistry registry{R"sql(
    PRAGMA journal_mode=WAL;
    CREATE TABLE resols (id INTEGER PRIMARY KEY, res_id INTEGER NOT NULL, res_resname TEXT,
                         data_req DATETIME, res_c2 TEXT, flag BOOLEAN, data_ans DATETIME);
    INSERT INTO resols VALUES (1, 7, 'Иван Петров', '2024-03-05 09:15', 'T', 1, NULL);
    INSERT INTO resols VALUES (2, 7, 'Мария Колева', NULL, NULL, 0, NULL);
    INSERT INTO resols VALUES (3, 8, 'Стоян Попов', '2024-03-01', 'F', NULL, NULL);
    INSERT INTO resols VALUES (4, 9, 'Отговорена', '2024-03-01', 'F', NULL, '2024-03-02');
    INSERT INTO resols VALUES (5, 11, 'знак 😀', '5 March', 'F', NULL, NULL);
    INSERT INTO resols VALUES (7, 13, 'Първа', NULL, NULL, NULL, NULL);
    INSERT INTO resols VALUES (8, 13, 'Втора', NULL, NULL, NULL, NULL);
  )sql"};
  SqliteConnection db = registry.Open();
  Notices notices;
  SqliteQueryService service{db, notices};

  static AnsiString Tasks(int id) {
    return "select r.res_resname,r.data_req,r.res_c2,r.flag  from resols r where (res_id =" +
           platform::IntToStr(id) + ") and (r.data_ans is null)";
  }
  // Every row of the result as one line of texts; the query is closed afterwards.
  std::vector<std::string> Read(const AnsiString& sql, const char* name = "rbAddInfo") {
    platform::TDataSet* rows = service.OpenQuery(name, sql, 1);
    std::vector<std::string> lines;
    for (; !rows->Eof(); rows->Next()) {
      std::string line;
      for (int i = 0; i < rows->FieldCount(); ++i) {
        platform::TField& f = rows->Fields(i);
        line += (f.IsNull() ? std::string("null") : platform::AnsiToUtf8(f.AsString())) + "|";
      }
      // The date as seconds since the zero date.
      lines.push_back(line +
                      std::to_string(std::llround(rows->Fields(1).AsDateTime().Value() * 86400)));
    }
    service.CloseQuery(name);
    return lines;
  }
};

TEST_F(QueryCacheTest, TextsOfOneShapeShareAStatementWithTheirOwnLiterals) {
  const std::vector<std::string> seven = {"Иван Петров|2024-03-05 09:15|T|True|3918791700",
                                          "Мария Колева|null|null|False|0"};
  const std::vector<std::string> eight = {"Стоян Попов|2024-03-01|F|null|3918412800"};
  service.OpenQuery("begin", "select 1", 1);  // the snapshot starts with a first read
  service.CloseQuery("begin");
  EXPECT_EQ(Read(Tasks(7)), seven);
  EXPECT_EQ(Read(Tasks(8)), eight);
  EXPECT_EQ(Read(Tasks(9)), std::vector<std::string>());
  EXPECT_EQ(Read(Tasks(7)), seven);
  // Besides "select 1", the first text of the shape runs as it stands, the second gives the shape
  // a statement, the third binds its literal to it; the repeat of 7 is answered from its rows.
  EXPECT_EQ(service.counts().prepared, 3u);
  EXPECT_EQ(service.counts().bound, 1u);
  EXPECT_EQ(service.counts().replayed, 1u);

  // Two results of one shape open at once read independently; a bound result counts its rows.
  platform::TDataSet* a = service.OpenQuery("a", Tasks(7), 1);
  platform::TDataSet* b = service.OpenQuery("b", Tasks(10), 1);
  EXPECT_EQ(a->RecordCount(), 2);
  EXPECT_TRUE(b->Eof());
  EXPECT_EQ(a->Fields(0).AsString(), AnsiString("Иван Петров"_cp));
}

void Upper(platform::TField*, AnsiString& text, bool) { text = "HANDLED"; }

TEST_F(QueryCacheTest, AKeptDatasetComesBackAsNewOnlyWhenNothingWasChangedOnIt) {
  EXPECT_EQ(Read(Tasks(9)).size(), 0u);                             // starts the snapshot
  EXPECT_EQ(Read(Tasks(7)).size(), 2u);                             // the shape seen once
  platform::TDataSet* eight = service.OpenQuery("q", Tasks(8), 1);  // kept from here on
  for (; !eight->Eof(); eight->Next()) {
  }
  service.CloseQuery("q");
  // The next text of the shape gets it back, counting its own rows.
  platform::TDataSet* thirteen = service.OpenQuery("q", Tasks(13), 1);
  EXPECT_EQ(thirteen, eight);
  EXPECT_EQ(service.counts().bound, 1u);
  EXPECT_EQ(thirteen->RecordCount(), 2);
  EXPECT_EQ(thirteen->Fields(0).AsString(), AnsiString("Първа"_cp));
  // A handler set on it is not handed on to the next query.
  thirteen->Fields(0).OnGetText = platform::TFieldGetTextEvent::BindClass<&Upper>(nullptr);
  service.CloseQuery("q");
  platform::TDataSet* ten = service.OpenQuery("q", Tasks(10), 1);
  for (int i = 0; i < ten->FieldCount(); ++i) EXPECT_FALSE(ten->Fields(i).OnGetText);
}

TEST_F(QueryCacheTest, EveryRepeatAnswersWithTheRowsOfItsOwnText) {
  EXPECT_EQ(Read(Tasks(9)).size(), 0u);  // starts the snapshot
  const std::vector<std::string> eight = Read(Tasks(8));
  const std::vector<std::string> thirteen = Read(Tasks(13));
  EXPECT_EQ(Read(Tasks(7)).size(), 2u);  // the dataset kept for the shape reads 7 last
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(Read(Tasks(8)), eight);
    EXPECT_EQ(Read(Tasks(13)), thirteen);
  }
  EXPECT_EQ(service.counts().replayed, 4u);
}

TEST_F(QueryCacheTest, AnIntegerThatNamesAColumnKeepsItsText) {
  service.OpenQuery("begin", "select 1", 1);
  for (const int id : {7, 8, 9}) {
    platform::TDataSet* rows = service.OpenQuery(
        "q", "select res_id = " + platform::IntToStr(id) + " from resols where id = 1", 1);
    EXPECT_EQ(rows->Fields(0).FieldName(), "res_id = " + platform::IntToStr(id));
    EXPECT_EQ(rows->Fields(0).AsString(), AnsiString(id == 7 ? "1" : "0"));
  }
  EXPECT_EQ(service.counts().bound, 0u);
}

TEST_F(QueryCacheTest, OnlyAResultReadToItsEndAnswersAgain) {
  EXPECT_EQ(Read(Tasks(8)).size(), 1u);  // starts the snapshot
  service.OpenQuery("q", Tasks(7), 1);   // left on its first row
  service.CloseQuery("q");
  EXPECT_EQ(Read(Tasks(7)).size(), 2u);
  EXPECT_EQ(service.counts().replayed, 0u);
  EXPECT_EQ(Read(Tasks(7)).size(), 2u);
  EXPECT_EQ(service.counts().replayed, 1u);
}

TEST_F(QueryCacheTest, ARepeatReadsAsTheFirstDid) {
  EXPECT_EQ(Read(Tasks(8)).size(), 1u);  // starts the snapshot
  for (int read = 1; read <= 2; ++read) {
    // Each in a document of its own: within one, what went wrong is told once.
    notices.SetDocument(read);
    platform::TDataSet* rows = service.OpenQuery("q", Tasks(11), 1);
    EXPECT_EQ(rows->Fields(0).AsString(), AnsiString("знак ?"_cp));
    EXPECT_THROW(rows->Fields(1).AsDateTime(), platform::EDatabaseError);
    rows->Next();
    service.CloseQuery("q");
    // Replaced characters and failed reads are told for each document's read, as without the
    // cache.
    EXPECT_EQ(notices.Replaced(), static_cast<std::size_t>(read));
    EXPECT_EQ(notices.FailedReads(), static_cast<std::size_t>(read));
  }
  EXPECT_EQ(service.counts().replayed, 1u);
}

TEST_F(QueryCacheTest, CachesEndWithTheSnapshot) {
  EXPECT_EQ(Read(Tasks(7)).size(), 2u);  // starts the snapshot
  EXPECT_EQ(Read(Tasks(8)).size(), 1u);
  SqliteConnection writer = SqliteConnection::OpenForWriting(registry.path());
  writer.Execute("INSERT INTO resols VALUES (6, 8, 'Нова', NULL, NULL, NULL, NULL)");
  EXPECT_EQ(Read(Tasks(8)).size(), 1u);  // the snapshot does not see it
  const std::size_t prepared = service.counts().prepared;

  db.EndRead();
  EXPECT_EQ(Read(Tasks(8)).size(), 2u);
  EXPECT_EQ(Read(Tasks(8)).size(), 2u);
  EXPECT_GT(service.counts().prepared, prepared);  // nothing kept from the earlier snapshot
}

}  // namespace
}  // namespace host

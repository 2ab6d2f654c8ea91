// Reading ahead over PostgreSQL: the plug-in's open-tasks queries answered by sessions beside the
// export's, in its snapshot, exactly as the export's own session answers them; and the export
// reading alone, with the same answers, wherever those sessions cannot be had.
#include "host/postgres/pg_read_ahead.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "host/postgres/pg_query_service.h"
#include "pg_fixture.h"
#include "platform/exceptions.h"
#include "platform/sysutils.h"

namespace host {
namespace {

using platform::AnsiString;

constexpr int kDocuments = 2500;

// The plug-in's open-tasks query for one document, as it sends it (Windows-1251).
AnsiString OpenTasks(std::int64_t document) {
  return AnsiString(
             "select r.res_resname,r.data_req,r.res_txt_req,r.res_enddate,r.res_c2  from resols r "
             "where (res_id =") +
         platform::IntToStr(static_cast<int>(document)) + ") and (r.data_ans is null)";
}

// Every value of a result as the plug-in reads it, one row a line.
std::string Texts(platform::TDataSet& rows) {
  std::string out;
  for (; !rows.Eof(); rows.Next()) {
    for (int i = 0; i < rows.FieldCount(); ++i)
      out += platform::AnsiToUtf8(rows.Fields(i).AsString()) + "|";
    out += "\n";
  }
  return out;
}

// Until `done` holds, for 20 s at most.
template <typename Done>
bool WaitUntil(Done done) {
  for (int i = 0; i < 2000 && !done(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

class PgReadAheadTest : public host_testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped()) return;
    // Document d has d mod 4 open tasks and one answered task; document 7's second task has a
    // character that Windows-1251 lacks, and neither deadline nor mark.
    schema->Execute(R"sql(
      CREATE TABLE documents (doc_id integer PRIMARY KEY, doc_about text);
      CREATE TABLE resols (id serial PRIMARY KEY, res_id integer NOT NULL, res_resname text,
                           data_req timestamp, res_txt_req text, res_enddate timestamp,
                           res_c2 text, data_ans timestamp);
      CREATE INDEX ON resols (res_id);
      INSERT INTO documents SELECT d, 'Жалба ' || d FROM generate_series(1, 2500) d;
      INSERT INTO resols (res_id, res_resname, data_req, res_txt_req, res_enddate, res_c2)
        SELECT d, 'Иван Петров', timestamp '2024-03-05 09:15' + d * interval '1 hour',
               CASE WHEN d = 7 AND k = 2 THEN 'Задача 中' ELSE 'Задача ' || k END,
               CASE WHEN d = 7 AND k = 2 THEN NULL ELSE timestamp '2024-03-20' END,
               CASE WHEN d = 7 AND k = 2 THEN NULL ELSE 'T' END
        FROM generate_series(1, 2500) d, generate_series(1, 3) k WHERE k <= d % 4
        ORDER BY d, k;
      INSERT INTO resols (res_id, res_resname, res_txt_req, data_ans)
        SELECT d, 'Стоян Попов', 'Отговорена', '2024-03-02' FROM generate_series(1, 2500) d;
    )sql");
  }

  // Every document's open tasks as the export reads them: the documents walked in batches, each
  // document's tasks asked twice in a row, through a service on `db`. `before` runs before the
  // tasks of each document are asked, with its number.
  using Before = std::function<void(std::int64_t document, PgQueryService& service)>;
  std::vector<std::string> Export(PgConnection& db, Notices& notices,
                                  const Before& before = nullptr,
                                  std::size_t* read_ahead = nullptr) {
    PgQueryService service(db, notices);
    PgDataSet documents(db, "SELECT doc_id FROM documents ORDER BY doc_id", notices);
    service.SetLookahead(
        [&](std::int64_t literal, int count) { return documents.ValuesAhead(literal, count); });
    std::vector<std::string> answers;
    for (documents.First(); !documents.Eof(); documents.Next()) {
      const std::int64_t d = std::stoll(platform::AnsiToUtf8(documents.Fields(0).AsString()));
      if (before) before(d, service);
      std::string twice;
      for (int i = 0; i < 2; ++i) {
        twice += Texts(*service.OpenQuery("rbAddInfo", OpenTasks(d), 1));
        service.CloseQuery("rbAddInfo");
      }
      answers.push_back(twice);
    }
    if (read_ahead) *read_ahead = service.read_ahead() ? service.read_ahead()->Answered() : 0;
    service.EndRead();
    db.EndRead();
    return answers;
  }

  // The same on a session that shares nothing.
  std::vector<std::string> Alone(Notices& notices) {
    PgConnection db = schema->Connect();
    return Export(db, notices);
  }
  std::vector<std::string> Alone() {
    Notices notices;
    return Alone(notices);
  }

  // Waits at document 2 until the sessions beside can read, and at document 300, past what the
  // lookahead of the export's session foresaw, until they have read the answers of the next 32
  // documents: so that they surely give some.
  static void LetThemReadAhead(std::int64_t document, PgQueryService& service) {
    if (document != 2 && document != 300) return;
    ASSERT_NE(service.read_ahead(), nullptr);
    const PgReadAhead& ahead = *service.read_ahead();
    EXPECT_TRUE(WaitUntil([&] {
      return document == 2 ? ahead.state() == PgReadAhead::State::kRunning : ahead.Ready() >= 32;
    })) << document;
  }

  // A connection whose read transactions share their snapshot.
  PgConnection Sharing() {
    PgConnection db = schema->Connect();
    db.ShareSnapshots(true);
    return db;
  }
};

TEST_F(PgReadAheadTest, SessionsBesideAnswerAsTheExportsOwnSessionWould) {
  if (PgReadAhead::SessionsFor(PgReadAhead::kMaxSessions) == 0)
    GTEST_SKIP() << "one CPU: no thread to read ahead on";
  Notices alone_notices;
  const std::vector<std::string> alone = Alone(alone_notices);
  Notices notices;
  PgConnection db = Sharing();
  std::size_t read_ahead = 0;
  const std::vector<std::string> answers = Export(db, notices, LetThemReadAhead, &read_ahead);
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kDocuments));
  for (std::size_t i = 0; i < answers.size(); ++i) ASSERT_EQ(answers[i], alone[i]) << i + 1;
  EXPECT_EQ(answers[6].substr(0, answers[6].find('\n')),
            "Иван Петров|2024-03-05 16:15:00|Задача 1|2024-03-20 00:00:00|T|");
  EXPECT_GE(read_ahead, 32u);
  // Document 7's '中', converted on another thread, is told as the export's own session tells it.
  EXPECT_GT(notices.Replaced(), 0u);
  EXPECT_EQ(notices.Replaced(), alone_notices.Replaced());
  EXPECT_EQ(notices.FailedQueries(), 0u);
}

TEST_F(PgReadAheadTest, AWriterThatCommitsDuringTheExportIsNotSeen) {
  if (PgReadAhead::SessionsFor(PgReadAhead::kMaxSessions) == 0)
    GTEST_SKIP() << "one CPU: no thread to read ahead on";
  const std::vector<std::string> before = Alone();
  Notices notices;
  PgConnection db = Sharing();
  std::size_t read_ahead = 0;
  // The export's snapshot is taken; the sessions beside it connect after the commit.
  const std::vector<std::string> answers = Export(
      db, notices,
      [&](std::int64_t document, PgQueryService& service) {
        if (document == 1)
          schema->Execute(
              "INSERT INTO resols (res_id, res_resname, res_txt_req) "
              "SELECT d, 'Нова', 'Нова задача' FROM generate_series(1, 2500) d;"
              "UPDATE resols SET data_ans = now() WHERE res_id > 1000 AND data_ans IS NULL");
        LetThemReadAhead(document, service);
      },
      &read_ahead);
  EXPECT_GE(read_ahead, 32u);
  EXPECT_EQ(answers, before);
  EXPECT_NE(Alone(), before);  // a new snapshot sees the writer's work
}

TEST_F(PgReadAheadTest, NothingTheSessionsRunLasts) {
  if (PgReadAhead::SessionsFor(PgReadAhead::kMaxSessions) == 0)
    GTEST_SKIP() << "one CPU: no thread to read ahead on";
  // A read-only transaction lets lo_create make a large object; each session's transaction is
  // rolled back, so none is left. Large objects are the database's, not the schema's: these
  // have numbers of their own.
  const std::int64_t base = 3'000'000'000 + std::random_device()() % 1'000'000'000u;
  Notices notices;
  PgConnection db = Sharing();
  PgQueryService service(db, notices);
  PgDataSet documents(db, "SELECT doc_id FROM documents ORDER BY doc_id", notices);
  service.SetLookahead(
      [&](std::int64_t literal, int count) { return documents.ValuesAhead(literal, count); });
  int created = 0;
  for (documents.First(); !documents.Eof(); documents.Next()) {
    LetThemReadAhead(std::stoll(platform::AnsiToUtf8(documents.Fields(0).AsString())), service);
    const AnsiString sql = AnsiString("select lo_create(d.doc_id + ") +
                           std::to_string(base).c_str() +
                           ") from documents d where d.doc_id = " + documents.Fields(0).AsString();
    created += !service.OpenQuery("q", sql, 1)->Fields(0).IsNull();
    service.CloseQuery("q");
  }
  EXPECT_EQ(created, kDocuments);
  ASSERT_NE(service.read_ahead(), nullptr);
  EXPECT_GT(service.read_ahead()->Answered(), 0u);
  service.EndRead();
  db.EndRead();
  const PgResult left = schema->Connect().Execute(
      "SELECT count(*) FROM pg_largeobject_metadata WHERE oid::bigint BETWEEN " +
      std::to_string(base) + " AND " + std::to_string(base + std::int64_t{2} * kDocuments));
  EXPECT_STREQ(PQgetvalue(left.get(), 0, 0), "0");
}

// A session beside whose PREPARE waits for a lock behind a writer that waits for the export's
// transaction to end is cancelled at the end: the export does not wait for the writer, nor the
// writer for a lock timeout.
TEST_F(PgReadAheadTest, TheEndDoesNotWaitForASessionThatWaitsForTheExport) {
  if (PgReadAhead::SessionsFor(PgReadAhead::kMaxSessions) == 0)
    GTEST_SKIP() << "one CPU: no thread to read ahead on";
  Notices notices;
  PgConnection db = Sharing();
  PgQueryService service(db, notices);
  PgDataSet documents(db, "SELECT doc_id FROM documents ORDER BY doc_id", notices);
  service.SetLookahead(
      [&](std::int64_t literal, int count) { return documents.ValuesAhead(literal, count); });
  documents.First();
  service.OpenQuery("q", "select count(*) from resols", 1);  // the export's lock on resols
  service.CloseQuery("q");
  PgConnection writer = schema->Connect();
  writer.Execute("SET lock_timeout = '60s'");
  ASSERT_TRUE(PQsendQuery(writer.get(), "ALTER TABLE resols ADD COLUMN extra integer"));
  const std::string waits =
      "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
      "AND pid = " +
      std::to_string(PQbackendPID(writer.get()));
  PgConnection watcher = schema->Connect();
  ASSERT_TRUE(WaitUntil(
      [&] { return std::string(PQgetvalue(watcher.Execute(waits).get(), 0, 0)) == "1"; }));

  for (int d = 1; d <= 300; ++d, documents.Next()) {
    service.OpenQuery("q", OpenTasks(d), 1);
    service.CloseQuery("q");
  }
  ASSERT_NE(service.read_ahead(), nullptr);
  // The sessions' PREPARE waits behind the writer.
  const std::string sessions_wait =
      "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = "
      "current_database() AND query LIKE 'select r.res_resname%' AND pid <> " +
      std::to_string(PQbackendPID(writer.get()));
  ASSERT_TRUE(WaitUntil(
      [&] { return std::string(PQgetvalue(watcher.Execute(sessions_wait).get(), 0, 0)) != "0"; }));
  EXPECT_EQ(service.read_ahead()->state(), PgReadAhead::State::kStarting);
  service.EndRead();
  PQconsumeInput(writer.get());
  EXPECT_TRUE(PQisBusy(writer.get()));  // still waiting for the export
  db.EndRead();
  PgResult altered;
  while (PGresult* r = PQgetResult(writer.get())) altered = PgResult(r);
  EXPECT_EQ(PQresultStatus(altered.get()), PGRES_COMMAND_OK) << PQresultErrorMessage(altered.get());
}

// A text that reads the time its transaction began, or the session, could read otherwise in a
// session beside: those are not read ahead.
TEST_F(PgReadAheadTest, TextsThatReadTheirSessionAreNotReadAhead) {
  if (PgReadAhead::SessionsFor(PgReadAhead::kMaxSessions) == 0)
    GTEST_SKIP() << "one CPU: no thread to read ahead on";
  const struct {
    const char* tail;
    bool read_ahead;
  } cases[] = {
      {"", true},
      {" and r.data_req < now()", false},
      {" and r.data_req < 'today'::date + 1", false},
      {" and r.data_req < CURRENT_TIMESTAMP", false},
      {" and pg_backend_pid() > 0", false},
  };
  for (const auto& c : cases) {
    Notices notices;
    PgConnection db = Sharing();
    PgQueryService service(db, notices);
    PgDataSet documents(db, "SELECT doc_id FROM documents ORDER BY doc_id", notices);
    service.SetLookahead(
        [&](std::int64_t literal, int count) { return documents.ValuesAhead(literal, count); });
    documents.First();
    for (int d = 1; d <= 3; ++d, documents.Next()) {
      service.OpenQuery("q", OpenTasks(d) + c.tail, 1);
      service.CloseQuery("q");
    }
    EXPECT_EQ(service.read_ahead() != nullptr, c.read_ahead) << c.tail;
  }
}

// The export reads alone, with the same answers, where no session can be had beside it.
TEST_F(PgReadAheadTest, WithoutSessionsBesideTheAnswersAreTheSame) {
  const std::vector<std::string> alone = Alone();
  // Snapshots not shared: as DOCREG_READ_AHEAD=0 has it.
  {
    PgConnection db = schema->Connect();
    Notices notices;
    std::size_t read_ahead = 1;
    EXPECT_EQ(Export(db, notices, nullptr, &read_ahead), alone);
    EXPECT_EQ(read_ahead, 0u);
  }
  // Two other exports of the registry reading: they share the server's work already.
  {
    PgConnection first = Sharing(), second = Sharing();
    first.BeginRead();
    second.BeginRead();
    EXPECT_EQ(second.Shared()->other_exports, 1);
    PgConnection db = Sharing();
    Notices notices;
    std::size_t read_ahead = 1;
    EXPECT_EQ(Export(db, notices, nullptr, &read_ahead), alone);
    EXPECT_EQ(read_ahead, 0u);
    first.EndRead();  // its lock goes with its transaction
    db.BeginRead();
    EXPECT_EQ(db.Shared()->other_exports, 1);
  }

  // A role of one connection: there is none to spare.
  std::optional<host_testing::PgRoleOfOneConnection> one;
  try {
    one.emplace(*schema);
  } catch (const platform::EDatabaseError& e) {
    GTEST_SKIP() << "the tests' role may not create roles (" << e.what() << ")";
  }
  const std::string& uri = one->uri();
  {
    PgConnection db = PgConnection::Connect(uri);
    db.ShareSnapshots(true);
    Notices notices;
    std::size_t read_ahead = 1;
    EXPECT_EQ(Export(db, notices, nullptr, &read_ahead), alone);
    EXPECT_EQ(read_ahead, 0u);
  }

  // Sessions that the server refuses, or that cannot read the export's snapshot as it does,
  // stop; the export asks every text itself.
  PgConnection db = Sharing();
  db.BeginRead();
  const PgConnection::SharedSnapshot shared = *db.Shared();
  EXPECT_GT(shared.spare_connections, 0);
  // The role's one connection, once the server has let go of the one before.
  std::optional<PgConnection> held;
  EXPECT_TRUE(WaitUntil([&] {
    try {
      held.emplace(PgConnection::Connect(uri));
    } catch (const platform::Exception&) {
    }
    return held.has_value();
  }));
  PgConnection::Beside limited = db.Parameters();
  limited.parameters.emplace_back("user", one->name());
  limited.parameters.emplace_back("password", one->password());
  const std::string statement =
      "select r.res_txt_req from resols r where (res_id = $1) and (r.data_ans is null)";
  const struct {
    const char* why;
    PgReadAhead::Plan plan;
  } cases[] = {
      {"a connection the role's limit refuses",
       {limited, shared.id, shared.settings, statement, 2}},
      {"a snapshot that is not there",
       {db.Parameters(), "00000003-0000FFFF-1", shared.settings, statement, 2}},
      {"other settings", {db.Parameters(), shared.id, "another digest", statement, 1}},
      {"a statement the server refuses",
       {db.Parameters(), shared.id, shared.settings, "select * from nowhere where x = $1", 1}},
  };
  for (const auto& c : cases) {
    const std::unique_ptr<PgReadAhead> ahead = PgReadAhead::Start(c.plan);
    ASSERT_NE(ahead, nullptr) << c.why;
    ahead->Add({5, 6, 7});
    EXPECT_TRUE(WaitUntil([&] { return ahead->state() == PgReadAhead::State::kStopped; })) << c.why;
    PgReadAhead::Progress progress;
    EXPECT_EQ(ahead->Take(5, progress), nullptr) << c.why;
    EXPECT_EQ(progress.state, PgReadAhead::State::kStopped) << c.why;
  }
  // The same plan with the export's own parameters reads.
  const std::unique_ptr<PgReadAhead> ahead =
      PgReadAhead::Start({db.Parameters(), shared.id, shared.settings, statement, 1});
  ahead->Add({6, 7, 8});
  EXPECT_TRUE(WaitUntil([&] { return ahead->state() != PgReadAhead::State::kStarting; }));
  PgReadAhead::Progress progress;
  const std::shared_ptr<const PgRows> seven = ahead->Take(7, progress);  // 6 is passed over
  ASSERT_NE(seven, nullptr);
  EXPECT_EQ(seven->result.Rows(), 3);
  EXPECT_EQ(progress.waiting, 1u);
  EXPECT_EQ(progress.last, 8);
  EXPECT_EQ(ahead->Take(99, progress), nullptr);  // never added
}

}  // namespace
}  // namespace host

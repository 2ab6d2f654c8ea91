#include "host/sqlite/sqlite_read_ahead.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "host/sqlite/sqlite_dataset.h"
#include "host/sqlite/sqlite_query_service.h"
#include "platform/cpus.h"
#include "platform/exceptions.h"
#include "platform/sysutils.h"
#include "process.h"
#include "registry_fixture.h"

namespace host {
namespace {

using platform::AnsiString;

// 300 documents numbered 3, 6, 9 ... and their tasks: none, one or several each, some answered;
// one task too large to be copied ahead, one with a character Windows-1251 does not have.
constexpr const char* kRegistry = R"sql(
  CREATE TABLE documents (doc_id INTEGER PRIMARY KEY, doc_about TEXT);
  CREATE TABLE resols (id INTEGER PRIMARY KEY, res_id INTEGER NOT NULL, res_resname TEXT,
                       data_req DATETIME, res_c2 TEXT, data_ans DATETIME);
  CREATE INDEX resols_res_id ON resols(res_id);
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300)
  INSERT INTO documents SELECT i * 3, 'Документ ' || i FROM n;
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 700)
  INSERT INTO resols SELECT i, (i * 7 % 250 + 1) * 3, 'Лице ' || i,
                            '2024-03-' || printf('%02d', i % 28 + 1),
                            CASE i % 3 WHEN 0 THEN 'T' END,
                            CASE WHEN i % 5 = 0 THEN '2024-04-01' END FROM n;
  UPDATE resols SET res_resname = replace(hex(zeroblob(40000)), '0', 'x') WHERE id = 11;
  UPDATE resols SET res_resname = 'знак 😀' WHERE id = 12;
)sql";

constexpr const char* kDocuments = "SELECT * FROM documents ORDER BY doc_id";
constexpr const char* kShape =
    "select r.res_resname,r.data_req,r.res_c2  from resols r where (res_id =?) and "
    "(r.data_ans is null)";

AnsiString Tasks(std::int64_t id) {
  return "select r.res_resname,r.data_req,r.res_c2  from resols r where (res_id =" +
         platform::IntToStr(static_cast<int>(id)) + ") and (r.data_ans is null)";
}

// Every row of `rows` from where it stands as one line of texts, the date as seconds.
std::vector<std::string> Lines(platform::TDataSet& rows) {
  std::vector<std::string> lines;
  for (; !rows.Eof(); rows.Next()) {
    std::string line;
    for (int i = 0; i < rows.FieldCount(); ++i) {
      platform::TField& f = rows.Fields(i);
      line += (f.IsNull() ? std::string("null") : platform::AnsiToUtf8(f.AsString())) + "|";
    }
    lines.push_back(line +
                    std::to_string(std::llround(rows.Fields(1).AsDateTime().Value() * 86400)));
  }
  return lines;
}

// Waits until `ahead` has the answer for `position` to give or has stopped, as an export slower
// than the threads.
void AwaitAnswer(const SqliteReadAhead& ahead, int position) {
  while (!ahead.Ready(position)) std::this_thread::sleep_for(std::chrono::microseconds(50));
}

// True once `ahead` has stopped, within ten seconds.
bool Stops(const SqliteReadAhead& ahead) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ahead.Running() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return !ahead.Running();
}

// Runs `body` with the calling thread on one CPU, or with DOCREG_READ_AHEAD set to `value`, and
// puts the thread's CPUs and the variable back.
void OnOneCpu(const std::function<void()>& body) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &before)) {
      CPU_SET(cpu, &one);
      break;
    }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  body();
  sched_setaffinity(0, sizeof before, &before);
}
void WithReadAhead(const char* value, const std::function<void()>& body) {
  setenv("DOCREG_READ_AHEAD", value, 1);
  body();
  unsetenv("DOCREG_READ_AHEAD");
}

// What an export sees of each document's open tasks, asked twice as the plug-in asks them,
// through `service`, and the notices it was told; `literal` makes a document's text from its
// number. Once the service reads ahead, the walk waits for its answers, as an export slower than
// the thread would.
struct Seen {
  std::vector<std::vector<std::string>> tasks;
  std::vector<std::string> notices;
};
using Literal = std::int64_t (*)(std::int64_t);
std::int64_t Same(std::int64_t id) { return id; }

Seen Walk(SqliteQueryService& service, SqliteDataSet& documents, const Notices& told,
          Literal literal = Same) {
  Seen seen;
  for (documents.First(); !documents.Eof(); documents.Next()) {
    const AnsiString sql = Tasks(literal(platform::StrToInt64(documents.Fields(0).AsString())));
    if (service.ahead()) AwaitAnswer(*service.ahead(), documents.Position());
    for (int ask = 0; ask < 2; ++ask) {
      seen.tasks.push_back(Lines(*service.OpenQuery("rbAddInfo", sql, 1)));
      service.CloseQuery("rbAddInfo");
    }
  }
  seen.notices = told.Lines(true);
  return seen;
}

// Reading ahead the tasks of the documents of `registry`, opened as `db`, from `position` on,
// where the export ran the query for `literal`.
SqliteReadAhead::Plan PlanFor(const host_testing::FixtureRegistry& registry,
                              const SqliteConnection& db, int position, std::int64_t literal) {
  SqliteReadAhead::Plan plan;
  plan.path = registry.path();
  plan.file = *db.File();
  plan.documents_sql = kDocuments;
  plan.column = 0;
  plan.position = position;
  plan.literal = literal;
  plan.shape_sql = kShape;
  plan.columns = {{"res_resname", platform::TFieldType::ftString},
                  {"data_req", platform::TFieldType::ftDateTime},
                  {"res_c2", platform::TFieldType::ftString}};
  plan.max_bytes = std::size_t{64} * 1024;
  return plan;
}

// Adds a task to the registry at `path` from a process of its own that does not wait for locks:
// "written", or "locked" when a reader holds the file.
std::string WriteFromAnotherProcess(const std::string& path) {
  const host_testing::Finished run = host_testing::RunProcess(
      {"/usr/bin/python3", "-c",
       "import sqlite3, sys\n"
       "db = sqlite3.connect(sys.argv[1], timeout=0)\n"
       "try:\n"
       "    db.execute(\"INSERT INTO resols (res_id, res_resname) VALUES (3, 'x')\")\n"
       "    db.commit()\n"
       "    print('written')\n"
       "except sqlite3.OperationalError as e:\n"
       "    print('locked' if 'locked' in str(e) else e)\n",
       path});
  return run.out.substr(0, run.out.find('\n'));
}

class ReadAheadTest : public ::testing::Test {
 protected:
  host_testing::FixtureRegistry registry{kRegistry};
  SqliteConnection db = registry.Open();
  Notices notices;
  SqliteDataSet documents{db, db.Prepare(kDocuments), notices};

  // The walk by a service that does not know the documents, over a connection of its own.
  Seen Plain(Literal literal = Same) {
    SqliteConnection own = registry.Open();
    Notices told;
    SqliteQueryService service{own, told};
    SqliteDataSet own_documents{own, own.Prepare(kDocuments), told};
    return Walk(service, own_documents, told, literal);
  }

  SqliteReadAhead::Plan PlanAt(int position, std::int64_t literal) {
    return PlanFor(registry, db, position, literal);
  }

  // The lines of the tasks of document `id` read by a statement of their own.
  std::vector<std::string> Direct(std::int64_t id) {
    SqliteDataSet rows{db, db.Prepare(platform::AnsiToUtf8(Tasks(id))), notices};
    rows.First();
    return Lines(rows);
  }
};

TEST_F(ReadAheadTest, AnswersEveryNextDocumentAsItsOwnQueryWould) {
  for (const char* most : {"1", "3"}) {  // one thread, or two where there are CPUs for them
    SCOPED_TRACE(most);
    WithReadAhead(most, [&] {
      documents.First();  // the export's snapshot: its first read
      std::unique_ptr<SqliteReadAhead> ahead = SqliteReadAhead::Start(db.get(), PlanAt(0, 3));
      ASSERT_TRUE(ahead);
      int answered = 0;
      for (documents.Next(); !documents.Eof(); documents.Next()) {
        const std::int64_t id = platform::StrToInt64(documents.Fields(0).AsString());
        AwaitAnswer(*ahead, documents.Position());
        std::shared_ptr<const RecordedRows> rows = ahead->Take(documents.Position(), id);
        if (!rows) {
          // Only the result too large to copy is not answered.
          EXPECT_EQ(id, (11 * 7 % 250 + 1) * 3);
          continue;
        }
        ++answered;
        SqliteDataSet replay{db, rows, notices};
        replay.First();
        EXPECT_EQ(Lines(replay), Direct(id)) << "document " << id;
      }
      EXPECT_EQ(answered, 298);
      // At the documents' end the threads stop, holding the registry no longer.
      EXPECT_TRUE(Stops(*ahead));
      EXPECT_EQ(ahead->Take(300, 900), nullptr);
    });
  }
}

TEST_F(ReadAheadTest, AnExportThatNeverWaitsForAnAnswerIsNotKeptWaiting) {
  // The export asks at once for every document, running the query itself when no answer comes:
  // it waits only for an answer being read or held in a thread's batch, and gets it.
  for (const char* most : {"1", "3"}) {
    SCOPED_TRACE(most);
    WithReadAhead(most, [&] {
      documents.First();
      std::unique_ptr<SqliteReadAhead> ahead = SqliteReadAhead::Start(db.get(), PlanAt(0, 3));
      ASSERT_TRUE(ahead);
      std::future<int> walk = std::async(std::launch::async, [&] {
        int wrong = 0;
        for (documents.Next(); !documents.Eof(); documents.Next()) {
          const std::int64_t id = platform::StrToInt64(documents.Fields(0).AsString());
          const std::vector<std::string> direct = Direct(id);
          if (std::shared_ptr<const RecordedRows> rows = ahead->Take(documents.Position(), id)) {
            SqliteDataSet replay{db, rows, notices};
            replay.First();
            wrong += Lines(replay) != direct;
          }
        }
        return wrong;
      });
      if (walk.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the export waits for an answer that does not come";
        std::_Exit(1);  // the walk cannot be stopped, and its future would wait for it
      }
      EXPECT_EQ(walk.get(), 0);
      EXPECT_TRUE(Stops(*ahead));
    });
  }
}

TEST_F(ReadAheadTest, AnswersOnlyTheLiteralItForesaw) {
  documents.First();
  std::unique_ptr<SqliteReadAhead> ahead = SqliteReadAhead::Start(db.get(), PlanAt(0, 3));
  ASSERT_TRUE(ahead);
  AwaitAnswer(*ahead, 1);
  EXPECT_EQ(ahead->Take(1, 7), nullptr);  // document 6 was foreseen there
  AwaitAnswer(*ahead, 2);
  EXPECT_NE(ahead->Take(2, 9), nullptr);
  // Answers of no use, one after another: the thread gives up.
  for (int position = 3; position < 300 && ahead->Running(); ++position) {
    AwaitAnswer(*ahead, position);
    ahead->Take(position, -1);
  }
  EXPECT_FALSE(ahead->Running());
}

TEST_F(ReadAheadTest, PassesOverTheDocumentsTheExportRanItself) {
  documents.First();
  std::unique_ptr<SqliteReadAhead> ahead = SqliteReadAhead::Start(db.get(), PlanAt(0, 3));
  ASSERT_TRUE(ahead);
  // The export is at document 600 before a thread (each at most a hundred or so ahead) could be:
  // it runs that one itself, and the threads go on after it rather than behind.
  EXPECT_EQ(ahead->Take(199, 600), nullptr);
  AwaitAnswer(*ahead, 200);
  std::shared_ptr<const RecordedRows> rows = ahead->Take(200, 603);
  ASSERT_NE(rows, nullptr);
  SqliteDataSet replay{db, rows, notices};
  replay.First();
  EXPECT_EQ(Lines(replay), Direct(603));
}

TEST_F(ReadAheadTest, DoesNotStartWhereItCouldSeeOtherRows) {
  // Outside the export's read transaction.
  EXPECT_EQ(SqliteReadAhead::Start(db.get(), PlanAt(0, 3)), nullptr);
  documents.First();
  // Documents that are not where the export saw its literal.
  std::unique_ptr<SqliteReadAhead> elsewhere = SqliteReadAhead::Start(db.get(), PlanAt(5, 3));
  // It finds out once it has walked there, which may be before Start returns.
  EXPECT_TRUE(!elsewhere || (Stops(*elsewhere) && elsewhere->Take(6, 21) == nullptr));
  // Another file put in the registry's place since the export opened it.
  host_testing::FixtureRegistry other{kRegistry};
  std::filesystem::rename(other.path(), registry.path());
  EXPECT_EQ(SqliteReadAhead::Start(db.get(), PlanAt(0, 3)), nullptr);
}

TEST(ReadAhead, DoesNotStartOnARegistryInWalMode) {
  host_testing::FixtureRegistry registry{
      (std::string("PRAGMA journal_mode=WAL;") + kRegistry).c_str()};
  SqliteConnection db = registry.Open();
  Notices notices;
  SqliteDataSet documents{db, db.Prepare(kDocuments), notices};
  documents.First();
  EXPECT_EQ(SqliteReadAhead::Start(db.get(), PlanFor(registry, db, 0, 3)), nullptr);
}

TEST_F(ReadAheadTest, StartsNoThreadOnOneCpuNorWhenSwitchedOff) {
  documents.First();
  const auto none = [&] {
    EXPECT_EQ(SqliteReadAhead::Threads(), 0u);
    EXPECT_EQ(SqliteReadAhead::Start(db.get(), PlanAt(0, 3)), nullptr);
    // The service then answers every text itself, as it would without the thread.
    SqliteConnection own = registry.Open();
    Notices told;
    SqliteQueryService service{own, told};
    SqliteDataSet own_documents{own, own.Prepare(kDocuments), told};
    service.SetDocuments({&own_documents, kDocuments, {}});
    EXPECT_EQ(Walk(service, own_documents, told).tasks, Plain().tasks);
    EXPECT_EQ(service.counts().read_ahead, 0u);
  };
  OnOneCpu(none);
  WithReadAhead("0", none);
  // A number is the most threads: the open tasks' first, the documents' next, then a second for
  // the open tasks, each only where the process may use CPUs enough.
  const unsigned cpus = platform::UsableCpus();
  WithReadAhead("1", [&] { EXPECT_EQ(SqliteReadAhead::Threads(), cpus >= 2 ? 1u : 0u); });
  WithReadAhead("2", [&] { EXPECT_EQ(SqliteReadAhead::Threads(), cpus >= 2 ? 1u : 0u); });
  WithReadAhead("3", [&] { EXPECT_EQ(SqliteReadAhead::Threads(), cpus >= 5 ? 2u : 1u); });
  WithReadAhead("", [&] { EXPECT_EQ(SqliteReadAhead::Threads(), cpus >= 5 ? 2u : 1u); });
}

TEST_F(ReadAheadTest, TheServiceAnswersAsWithoutIt) {
  SqliteQueryService service{db, notices};
  service.SetDocuments({&documents, kDocuments, {}});
  const Seen seen = Walk(service, documents, notices);
  const Seen plain = Plain();
  EXPECT_EQ(seen.tasks, plain.tasks);
  EXPECT_EQ(seen.notices, plain.notices);
  EXPECT_FALSE(seen.notices.empty());  // the replaced character, once for each read
  // From the third document on (the first whose text has a kept statement), all but the one too
  // large to copy.
  EXPECT_EQ(service.counts().read_ahead, 296u);
}

TEST_F(ReadAheadTest, TheServiceAnswersTextsThatDoNotFollowTheDocuments) {
  SqliteQueryService service{db, notices};
  service.SetDocuments({&documents, kDocuments, {}});
  const Literal next = [](std::int64_t id) { return id + 3; };
  const Seen seen = Walk(service, documents, notices, next);
  EXPECT_EQ(seen.tasks, Plain(next).tasks);
  EXPECT_EQ(service.counts().read_ahead, 0u);
}

TEST_F(ReadAheadTest, HoldsTheSnapshotUntilTheExportsReadTransactionEnds) {
  SqliteQueryService service{db, notices};
  service.SetDocuments({&documents, kDocuments, {}});
  documents.First();
  for (int i = 0; i < 20; ++i, documents.Next()) {
    Lines(*service.OpenQuery("rbAddInfo",
                             Tasks(platform::StrToInt64(documents.Fields(0).AsString())), 1));
    service.CloseQuery("rbAddInfo");
  }
  ASSERT_NE(service.ahead(), nullptr);
  // While the export reads, no writer commits. The writer is another process: the system keeps
  // a file's locks per process (closing any descriptor of the file drops them all), and SQLite
  // sees its own connections' locks whatever the system holds.
  EXPECT_EQ(WriteFromAnotherProcess(registry.path()), "locked");
  documents.Rest();
  service.EndRead();
  db.EndRead();
  // No second reader holds the file: a writer commits without waiting.
  EXPECT_EQ(WriteFromAnotherProcess(registry.path()), "written");
}

}  // namespace
}  // namespace host

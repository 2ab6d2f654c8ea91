// docreg with the real plug-in on a registry on the PostgreSQL test server: the same registry in
// SQLite and on the server gives the same workbook, read back with python3-xlrd and
// python3-openpyxl; a server that cannot be reached, a refused login or a missing table give a
// clear error naming the server, without its password, and no file; nothing an export's query
// does lasts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "host/postgres/pg_connection.h"
#include "host/registry/db_text.h"
#include "pg_fixture.h"
#include "platform/datetime.h"
#include "platform/exceptions.h"
#include "process.h"
#include "registry_fixture.h"
#include "tests/support/read_back.h"
#include "tests/support/temp_dir.h"

namespace host_testing {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

// A day relative to today, in the registry's form.
std::string Day(int offset) {
  return platform::AnsiToUtf8(platform::FormatDateTime(
      "yyyy-mm-dd", platform::TDateTime(platform::Date().Value() + offset)));
}

// Documents in each deadline state, with open and answered tasks, empty dates, texts with line
// feeds and characters that Windows-1251 lacks.
std::string Registry() {
  return "CREATE TABLE documents (doc_id INTEGER PRIMARY KEY, doc_idtxt TEXT, doc_dtzav DATE, "
         "cfrom TEXT, cor_city TEXT, doc_about TEXT, res_Request TEXT, doc_dtEnd DATE, "
         "doc_dtClose DATETIME, Regind_txt TEXT);"
         "CREATE TABLE resols (id INTEGER PRIMARY KEY, res_id INTEGER NOT NULL, res_resname TEXT, "
         "data_req DATETIME, res_txt_req TEXT, res_enddate DATETIME, res_c2 TEXT, data_ans "
         "DATETIME);"
         "INSERT INTO documents VALUES (11, 'РД-01-1', '" +
         Day(-10) +
         "', 'Община Пловдив', 'гр. Пловдив', 'Жалба относно ремонт на улица', 'Иван Петров', '" +
         Day(10) +
         "', NULL, 'ИН-1');"
         "INSERT INTO documents VALUES (12, 'РД-01-2', '" +
         Day(-20) + "', 'Мария Колева', 'с. Труд', 'Искане за помощ 😀', NULL, '" + Day(-1) +
         "', NULL, NULL);"
         "INSERT INTO documents VALUES (13, 'РД-01-3', NULL, 'ВиК ЕООД', 'гр. Русе', "
         "'Сигнал за авария', '', '" +
         Day(-5) + "', '" + Day(-5) +
         " 00:00', 'ИН-3');"
         "INSERT INTO documents VALUES (14, 'РД-01-4', '" +
         Day(-30) + "', 'Стоян Попов', 'гр. Варна', 'Молба за достъп', 'Стоян Попов', NULL, '" +
         Day(-4) +
         " 10:00', 'ИН-4');"
         "INSERT INTO resols VALUES (1, 11, 'Мария Колева', '" +
         Day(-9) + " 09:00', 'Да се докладва', '" + Day(-1) +
         " 18:00', 'F', NULL);"
         "INSERT INTO resols VALUES (2, 11, 'Стоян Попов', '" +
         Day(-8) + "', 'За становище' || char(10) || 'спешно' || char(10) || '中', '" + Day(3) +
         "', 'T', NULL);"
         "INSERT INTO resols VALUES (3, 11, 'Иван Петров', '" +
         Day(-9) + "', 'Отговорена', NULL, 'T', '" + Day(-2) +
         "');"
         "INSERT INTO resols VALUES (4, 13, 'Иван Петров', NULL, 'Без срок', NULL, 't', NULL);";
}

class PgExport : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped()) return;
    if (!fs::exists(BuildDir() + "/KIVU_DRB.so"))
      GTEST_SKIP() << BuildDir()
                   << "/KIVU_DRB.so is not built: the end-to-end export needs the real plug-in "
                      "(build the KIVU_DRB and docsheets targets)";
  }

  // docreg's standard error with the names of the registry and of the workbook taken out.
  static std::string Messages(const Finished& run, const std::string& registry,
                              const std::string& workbook) {
    std::string err = run.err;
    for (const std::string& name : {workbook, registry})
      for (std::size_t at; (at = err.find(name)) != std::string::npos;)
        err.replace(at, name.size(), "<>");
    return err;
  }

  testing_support::TempDir dir;
};

class PgExportFormats : public PgExport, public ::testing::WithParamInterface<const char*> {};

TEST_P(PgExportFormats, TheSameRegistryGivesTheSameWorkbookAsSqlite) {
  const FixtureRegistry sqlite(Registry().c_str());
  schema->CopyFromSqlite(sqlite.path());
  const std::string from_sqlite = dir.File(std::string("sqlite") + GetParam());
  const std::string from_server = dir.File(std::string("server") + GetParam());
  const Finished a = RunProcess({Docreg(), "export", "--db", sqlite.path(), "--title",
                                 "Регистър на документите", "--output", from_sqlite});
  const Finished b = RunProcess({Docreg(), "export", "--db", schema->uri(), "--title",
                                 "Регистър на документите", "--output", from_server});
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(b.out, a.out);
  EXPECT_EQ(Messages(b, host::WithoutPassword(schema->uri()), from_server),
            Messages(a, sqlite.path(), from_sqlite));
  EXPECT_THAT(b.err, HasSubstr("characters that Windows-1251 lacks were replaced"));

  // Texts, fills, colours, marks, legend and footer alike, cell by cell.
  const nlohmann::json expected = testing_support::ReadBack(from_sqlite)["sheets"];
  const nlohmann::json got = testing_support::ReadBack(from_server)["sheets"];
  EXPECT_EQ(got, expected);
  EXPECT_EQ(got[0]["cells"]["I4"]["value"].get<std::string>().substr(0, 3), "1  ");
}

TEST_P(PgExportFormats, TheSameSampleGivesTheSameWorkbookAsSqlite) {
  const std::string file = dir.File("sample.db");
  ASSERT_EQ(RunProcess({Docreg(), "sample", file, "--documents", "400", "--seed", "5"}).status, 0);
  const Finished sample =
      RunProcess({Docreg(), "sample", "--db", schema->uri(), "--documents", "400", "--seed", "5"});
  ASSERT_EQ(sample.status, 0) << sample.err;
  EXPECT_EQ(sample.err,
            "docreg: wrote " + host::WithoutPassword(schema->uri()) + " (400 documents)\n");

  const std::string from_sqlite = dir.File(std::string("sqlite") + GetParam());
  const std::string from_server = dir.File(std::string("server") + GetParam());
  ASSERT_EQ(RunProcess({Docreg(), "export", "--db", file, "--output", from_sqlite}).status, 0);
  const Finished run =
      RunProcess({Docreg(), "export", "--db", schema->uri(), "--output", from_server});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "docreg: Запис на документи в XLS -Меридан\ndocreg: saved " + from_server +
                         " (400 documents)\n");
  EXPECT_EQ(testing_support::ReadBack(from_server)["sheets"],
            testing_support::ReadBack(from_sqlite)["sheets"]);
}

// What of a workbook file must not change between two exports: its bytes, but for an .xlsx's
// time of writing (docProps/core.xml), so every other part of its package and their CRCs.
std::string Content(const std::string& path) {
  if (!path.ends_with(".xlsx")) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  return testing_support::RunCommand(
      "/usr/bin/python3 -c 'import sys, zipfile; [print(i.filename, i.CRC, i.file_size) for i in "
      "zipfile.ZipFile(sys.argv[1]).infolist() if i.filename != \"docProps/core.xml\"]' " +
      testing_support::ShellQuote(path));
}

// Byte for byte the same workbook from the same registry, in SQLite and on the server, with the
// queries read ahead (a second SQLite connection; sessions beside the export's) and without
// (DOCREG_READ_AHEAD=0).
TEST_P(PgExportFormats, TheWorkbookIsTheSameWithAndWithoutReadingAhead) {
  const std::string file = dir.File("sample.db");
  const std::vector<std::string> sample = {"--documents", "3000", "--seed", "11"};
  std::vector<std::string> args = {Docreg(), "sample", file};
  args.insert(args.end(), sample.begin(), sample.end());
  ASSERT_EQ(RunProcess(args).status, 0);
  args = {Docreg(), "sample", "--db", schema->uri()};
  args.insert(args.end(), sample.begin(), sample.end());
  ASSERT_EQ(RunProcess(args).status, 0);

  std::string expected;
  for (const std::string& db : {file, schema->uri()}) {
    for (const bool ahead : {true, false}) {
      const std::string out = dir.File(std::string(ahead ? "ahead" : "alone") + GetParam());
      const Finished run =
          RunProcess({Docreg(), "export", "--db", db, "--output", out, "--quiet"}, "",
                     {{"DOCREG_READ_AHEAD", ahead ? std::nullopt : std::optional("0")}});
      ASSERT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.err, "");
      const std::string content = Content(out);
      if (expected.empty()) expected = content;
      EXPECT_EQ(content, expected) << host::WithoutPassword(db) << (ahead ? "" : " alone");
    }
  }
  EXPECT_THAT(expected, Not(testing::IsEmpty()));
}

INSTANTIATE_TEST_SUITE_P(Formats, PgExportFormats, ::testing::Values(".xls", ".xlsx"));

// A role that may hold one connection has none to spare: the export reads alone and writes the
// same workbook.
TEST_F(PgExport, ARoleOfOneConnectionExportsTheSameWorkbook) {
  ASSERT_EQ(RunProcess({Docreg(), "sample", "--db", schema->uri(), "--documents", "1500"}).status,
            0);
  std::optional<PgRoleOfOneConnection> one;
  try {
    one.emplace(*schema);
  } catch (const platform::EDatabaseError& e) {
    GTEST_SKIP() << "the tests' role may not create roles (" << e.what() << ")";
  }
  const std::string ours = dir.File("ours.xls");
  const std::string theirs = dir.File("theirs.xls");
  ASSERT_EQ(RunProcess({Docreg(), "export", "--db", schema->uri(), "--output", ours}).status, 0);
  const Finished run = RunProcess({Docreg(), "export", "--db", one->uri(), "--output", theirs});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("(1500 documents)"));
  EXPECT_THAT(run.err, Not(HasSubstr(one->password())));
  EXPECT_EQ(Content(theirs), Content(ours));
}

// The tests' URI with another password in place of theirs.
std::string WithPassword(const std::string& uri, const std::string& password) {
  std::string out = uri;
  const std::size_t colon = out.find(':', out.find("://") + 3), at = out.find('@');
  out.replace(colon + 1, at - colon - 1, password);
  return out;
}

TEST_F(PgExport, AServerThatCannotBeUsedIsAClearErrorAndWritesNothing) {
  schema->Execute("CREATE TABLE resols (res_id integer)");
  const testing_support::TempDir nowhere;
  std::string socket = nowhere.path().string();
  for (std::size_t at; (at = socket.find('/')) != std::string::npos;) socket.replace(at, 1, "%2F");
  const struct {
    std::string uri;
    std::string reason;
  } cases[] = {
      {WithPassword(schema->uri(), "wrong-s3cret"), "password authentication failed"},
      {"postgresql://clerk:s3cret@" + socket + "/registry", "No such file or directory"},
      {"postgres://clerk:s3cret@127.0.0.1:1/registry", "Connection refused"},
  };
  for (const auto& c : cases) {
    const std::string out = dir.File("register.xls");
    const Finished run = RunProcess({Docreg(), "export", "--db", c.uri, "--output", out});
    EXPECT_EQ(run.status, 1) << c.uri;
    EXPECT_THAT(run.err, HasSubstr("docreg: cannot connect to the registry " +
                                   host::WithoutPassword(c.uri) + ": "));
    EXPECT_THAT(run.err, HasSubstr(c.reason));
    EXPECT_THAT(run.err + run.out, Not(HasSubstr("s3cret")));
    EXPECT_EQ(run.out, "");  // the plug-in was never loaded
    EXPECT_TRUE(fs::is_empty(dir.path())) << c.uri;
  }

  // The documents' table is missing.
  const Finished run =
      RunProcess({Docreg(), "export", "--db", schema->uri(), "--output", dir.File("r.xlsx")});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "docreg: cannot query the registry " + host::WithoutPassword(schema->uri()) +
                         ": relation \"documents\" does not exist\n");
  EXPECT_THAT(run.err, Not(HasSubstr(*PgServerUri())));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(PgExport, AMissingTasksTableIsReportedAndTheExportGoesOn) {
  const FixtureRegistry sqlite((Registry() + "DROP TABLE resols;").c_str());
  schema->CopyFromSqlite(sqlite.path());
  const std::string out = dir.File("register.xlsx");
  const Finished run = RunProcess({Docreg(), "export", "--db", schema->uri(), "--output", out});
  EXPECT_EQ(run.status, 3) << run.err;  // saved, without the open tasks
  EXPECT_THAT(run.err, testing::ContainsRegex("docreg: [0-9]+ queries of the plug-in failed; the "
                                              "first: relation \"resols\" does not exist\n"));
  const nlohmann::json book = testing_support::ReadBack(out)["sheets"][0];
  EXPECT_EQ(book["cells"]["B9"]["value"], "Легенда");
}

// A read-only transaction refuses the statements that write, not every function that does:
// lo_create makes a large object in one. The export's transaction is rolled back, so that
// nothing the query did is left. Large objects belong to the database, not to the test's
// schema: the one made here has a number of its own.
TEST_F(PgExport, NothingTheQueryDidLastsAfterTheExport) {
  const FixtureRegistry sqlite(Registry().c_str());
  schema->CopyFromSqlite(sqlite.path());
  const std::string oid = std::to_string(3'000'000'000u + std::random_device()() % 1'000'000'000u);
  const auto large_objects = [&] {
    host::PgConnection db = schema->Connect();
    const host::PgResult r =
        db.Execute("SELECT count(*) FROM pg_largeobject_metadata WHERE oid = " + oid);
    return std::string(PQgetvalue(r.get(), 0, 0));
  };
  ASSERT_EQ(large_objects(), "0");
  const std::string out = dir.File("register.xlsx");
  const Finished run = RunProcess({Docreg(), "export", "--db", schema->uri(), "--query",
                                   "SELECT lo_create(" + oid + ") AS doc_id", "--output", out});
  ASSERT_EQ(run.status, 0) << run.err;  // the query ran: the server let it make the object
  EXPECT_THAT(run.err, HasSubstr("(1 document)"));
  EXPECT_EQ(large_objects(), "0");
}

// `uri` as a key=value connection string, each value quoted.
std::string KeyValueOf(const std::string& uri) {
  PQconninfoOption* options = PQconninfoParse(uri.c_str(), nullptr);
  std::string out;
  for (const PQconninfoOption* o = options; o && o->keyword; ++o) {
    if (!o->val) continue;
    out += std::string(out.empty() ? "" : " ") + o->keyword + " = '";
    for (const char* c = o->val; *c; ++c) {
      if (*c == '\\' || *c == '\'') out += '\\';
      out += *c;
    }
    out += "'";
  }
  PQconninfoFree(options);
  return out;
}

// The key=value form names the server as the URI does, for sample and export alike, and its
// password shows nowhere: not in messages, not in docreg's arguments while it runs.
TEST_F(PgExport, TakesAKeyValueConnectionStringAndHidesItsPassword) {
  const std::string db = KeyValueOf(schema->uri());
  ASSERT_THAT(db, HasSubstr("password = '"));
  const std::size_t at = db.find("password = '") + 12;
  const std::string password = db.substr(at, db.find('\'', at) - at);
  ASSERT_FALSE(password.empty());

  Finished run = RunProcess({Docreg(), "sample", "--db", db, "--documents", "40"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "docreg: wrote " + host::WithoutPassword(db) + " (40 documents)\n");
  EXPECT_THAT(run.err, Not(HasSubstr(password)));
  EXPECT_FALSE(fs::exists(db));  // no file of that name

  // While the export runs, its arguments show the password overwritten.
  const std::string out = dir.File("register.xls");
  Terminal t({Docreg(), "export", "--db=" + db, "--plugin", FAKE_PLUGIN, "--title",
              "dialog\nbook\nwalk=50", "--output", out});
  // Up to 20 s for docreg to start and overwrite it: on a loaded machine, and under the
  // sanitizers, a start can take seconds.
  std::string seen;
  for (int i = 0; i < 2000 && seen.find("password = xxxx") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Processes come and go while /proc is read: the forms that report instead of raising.
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      std::ifstream in(it->path() / "cmdline");
      std::string cmdline((std::istreambuf_iterator<char>(in)), {});
      if (cmdline.find(out) != std::string::npos && cmdline.find(FAKE_PLUGIN) != std::string::npos)
        seen = cmdline;
    }
  }
  EXPECT_THAT(seen, HasSubstr("password = xxxx"));
  EXPECT_THAT(seen, Not(HasSubstr(password)));
  t.Type("\x03");
  t.Wait();
  EXPECT_THAT(t.Output(), Not(HasSubstr(password)));
}

TEST_F(PgExport, ASampleIsWrittenWholeOrNotAtAll) {
  const auto count = [&] {
    host::PgConnection db = schema->Connect();
    const host::PgResult r = db.Execute("SELECT count(*) FROM documents");
    return std::string(PQgetvalue(r.get(), 0, 0));
  };
  const Finished first =
      RunProcess({Docreg(), "sample", "--db", schema->uri(), "--documents", "30"});
  ASSERT_EQ(first.status, 0) << first.err;
  // The tables are there now: a second sample refuses and keeps them.
  const Finished again =
      RunProcess({Docreg(), "sample", "--db", schema->uri(), "--documents", "50"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "docreg: cannot write the sample registry to " +
                           host::WithoutPassword(schema->uri()) +
                           ": relation \"documents\" already exists\n");
  EXPECT_EQ(count(), "30");
  // Nothing of a sample that fails halfway is left.
  schema->Execute("DROP TABLE documents, resols; CREATE TABLE resols (x int)");
  EXPECT_EQ(RunProcess({Docreg(), "sample", "--db", schema->uri()}).status, 1);
  EXPECT_THROW(count(), platform::EDatabaseError);
}

}  // namespace
}  // namespace host_testing

// What the documents dataset promises whichever backend holds the registry: values, dates and
// NULLs read alike, a value that is no date raises naming its field, replaced characters are
// counted once per value, the walk reports its positions and its count, and First freezes the
// snapshot that the export sees. Each backend's own cases stand beside it, in
// sqlite_dataset_test.cpp and pg_dataset_test.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/postgres/pg_dataset.h"
#include "host/sqlite/sqlite_dataset.h"
#include "pg_fixture.h"
#include "platform/exceptions.h"
#include "registry_fixture.h"

namespace host {
namespace {

using platform::AnsiString;
using platform::EncodeDate;
using platform::EncodeDateTime;

// A value of row 3 that is no date, and the message that reading it as one raises.
struct NonDate {
  const char* field;
  const char* message;
};

// A registry file: the table t of the contract, and a writer beside the export's connection.
class SqliteBackend {
 public:
  static constexpr const char* kTable = R"sql(
    PRAGMA journal_mode=WAL;
    CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, day DATE, moment DATETIME, flag BOOLEAN,
                    amount REAL);
    INSERT INTO t VALUES (1, 'Първи документ', '2024-03-05', '2024-03-05 14:30', 1, 2.5);
    INSERT INTO t VALUES (2, NULL, NULL, '2024-03-05 14:30:15', 0, NULL);
    INSERT INTO t VALUES (3, 'знак 中 и 😀', '2024-02-30', '5 March', NULL, 1);
  )sql";
  static constexpr platform::TimeOfDay kSecondMoment{14, 30, 15, 0};
  static std::vector<NonDate> NonDates() {
    return {{"day", "'2024-02-30' is not a valid date and time (field day)"},
            {"moment", "'5 March' is not a valid date and time (field moment)"},
            {"amount", "'1.0' is not a valid date and time (field amount)"}};
  }

  bool Available() const { return true; }
  void Open() { db_.emplace(registry_.Open()); }
  std::unique_ptr<WalkedDataSet> Query(const char* sql, Notices& notices) {
    return std::make_unique<SqliteDataSet>(*db_, db_->Prepare(sql), notices);
  }
  // Another program writes to the registry.
  void Write(const char* sql) { SqliteConnection::OpenForWriting(registry_.path()).Execute(sql); }
  void EndRead() { db_->EndRead(); }

 private:
  host_testing::FixtureRegistry registry_{kTable};
  std::optional<SqliteConnection> db_;
};

// A schema on the test server with the same table t.
class PgBackend {
 public:
  static constexpr platform::TimeOfDay kSecondMoment{14, 30, 15, 250};
  static std::vector<NonDate> NonDates() {
    return {{"day", "'infinity' is not a valid date and time (field day)"},
            {"moment", "'0044-03-15 12:00:00 BC' is not a valid date and time (field moment)"},
            {"name", "'знак ? и ?' is not a valid date and time (field name)"},
            {"amount", "'1' is not a valid date and time (field amount)"}};
  }

  bool Available() const { return host_testing::PgServerUri().has_value(); }
  void Open() {
    schema_.emplace();
    schema_->Execute(R"sql(
      CREATE TABLE t (id integer PRIMARY KEY, name text, day date, moment timestamp, flag boolean,
                      amount double precision);
      INSERT INTO t VALUES (1, 'Първи документ', '2024-03-05', '2024-03-05 14:30', true, 2.5);
      INSERT INTO t VALUES (2, NULL, NULL, '2024-03-05 14:30:15.25', false, NULL);
      INSERT INTO t VALUES (3, 'знак 中 и 😀', 'infinity', '0044-03-15 12:00 BC', NULL, 1);
    )sql");
    db_.emplace(schema_->Connect());
  }
  std::unique_ptr<WalkedDataSet> Query(const char* sql, Notices& notices) {
    return std::make_unique<PgDataSet>(*db_, sql, notices);
  }
  void Write(const char* sql) { schema_->Execute(sql); }
  void EndRead() { db_->EndRead(); }

 private:
  std::optional<host_testing::PgSchema> schema_;
  std::optional<PgConnection> db_;
};

template <typename Backend>
class DataSetContract : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!backend.Available())
      GTEST_SKIP() << "DOCREG_PG_URI is not set: the PostgreSQL tests need a server; "
                      "scripts/pg-test-cluster run -- ctest ... starts one for them";
    backend.Open();
  }
  std::unique_ptr<WalkedDataSet> Query(const char* sql) { return backend.Query(sql, notices); }

  Backend backend;
  Notices notices;
};

using Backends = ::testing::Types<SqliteBackend, PgBackend>;
class BackendNames {
 public:
  template <typename T>
  static std::string GetName(int) {
    return std::is_same_v<T, SqliteBackend> ? "Sqlite" : "Postgres";
  }
};
TYPED_TEST_SUITE(DataSetContract, Backends, BackendNames);

TYPED_TEST(DataSetContract, ReadsValuesDatesAndNulls) {
  const auto ds = this->Query("SELECT * FROM t ORDER BY id");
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
  EXPECT_EQ(ds->FieldByName("moment").AsDateTime(),
            EncodeDateTime({2024, 3, 5}, TypeParam::kSecondMoment));
  EXPECT_EQ(ds->FieldByName("flag").AsString(), AnsiString("False"));
  EXPECT_FALSE(ds->FieldByName("flag").IsNull());

  ds->Next();
  EXPECT_TRUE(ds->FieldByName("flag").IsNull());
  EXPECT_EQ(ds->FieldByName("flag").AsString(), AnsiString());
  ds->Next();
  EXPECT_TRUE(ds->Eof());
  // Past the end nothing is read.
  EXPECT_TRUE(ds->Fields(1).IsNull());
  EXPECT_EQ(ds->Fields(1).AsString(), AnsiString());
  EXPECT_EQ(this->notices.FailedReads(), 0u);
}

TYPED_TEST(DataSetContract, ANonDateRaisesNamingFieldAndValue) {
  const auto ds = this->Query("SELECT * FROM t WHERE id = 3");
  ds->First();
  const std::vector<NonDate> cases = TypeParam::NonDates();
  for (const NonDate& c : cases) {
    try {
      ds->FieldByName(c.field).AsDateTime();
      ADD_FAILURE() << c.field;
    } catch (const platform::EDatabaseError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_EQ(this->notices.FailedReads(), cases.size());
  EXPECT_THAT(this->notices.Lines(true),
              testing::Contains("docreg: " + std::to_string(cases.size()) +
                                " values could not be read; the first: " + cases[0].message));
}

TYPED_TEST(DataSetContract, CountsCharactersTheCodePageLacksOncePerValue) {
  const auto ds = this->Query("SELECT name FROM t WHERE id = 3");
  ds->First();
  for (int read = 0; read < 3; ++read)
    EXPECT_EQ(ds->Fields(0).DisplayText(), AnsiString("знак ? и ?"_cp));
  EXPECT_EQ(this->notices.Replaced(), 2u);
  // Read again from First, as a query run again for the same document: told once a document.
  ds->First();
  ds->Fields(0).AsString();
  EXPECT_EQ(this->notices.Replaced(), 2u);
  this->notices.SetDocument(2);
  ds->First();
  ds->Fields(0).AsString();
  EXPECT_EQ(this->notices.Replaced(), 4u);
}

TYPED_TEST(DataSetContract, WalksCountsAndReportsPositions) {
  const auto ds = this->Query("SELECT id FROM t ORDER BY id");
  EXPECT_EQ(ds->RecordCount(), 3);  // before any walk, by counting
  std::vector<int> positions;
  ds->SetPositionListener([&](int p) { positions.push_back(p); });
  for (ds->First(); !ds->Eof(); ds->Next()) {
  }
  ds->Next();  // past the end nothing moves
  EXPECT_EQ(positions, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(ds->Position(), 3);

  const auto empty = this->Query("SELECT id FROM t WHERE id > 10");
  empty->First();
  EXPECT_TRUE(empty->Eof());
  EXPECT_EQ(empty->RecordCount(), 0);
}

TYPED_TEST(DataSetContract, FirstFreezesWhatTheExportSees) {
  const auto ds = this->Query("SELECT id FROM t");
  ds->First();

  this->backend.Write("INSERT INTO t (id) VALUES (4)");

  const auto during = this->Query("SELECT count(*) FROM t");
  during->First();
  EXPECT_EQ(during->Fields(0).AsString(), AnsiString("3"));
  EXPECT_EQ(ds->RecordCount(), 3);
  int walked = 0;
  for (; !ds->Eof(); ds->Next()) ++walked;
  EXPECT_EQ(walked, 3);

  // Once the export is over, the next one sees the change.
  this->backend.EndRead();
  during->First();
  EXPECT_EQ(during->Fields(0).AsString(), AnsiString("4"));
}

}  // namespace
}  // namespace host

// The common selections in place of SQL: the dates they take, the select they make, and what they
// give on an SQLite registry (selection_cases.h; pg_selection_test.cpp on a server).
#include "host/registry/selection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "registry_fixture.h"
#include "selection_cases.h"

namespace host_testing {
namespace {

using host::ParseDay;

// Both forms come out as ISO. The refusals cover days missing from the calendar (2023 is no leap
// year, April has 30 days), fields without their leading zeros, other separators and anything
// after the date.
TEST(Selection, TakesIsoAndDottedDatesThatExist) {
  const struct {
    const char* text;
    const char* iso;  // nullptr: refused
  } cases[] = {
      {"2024-03-05", "2024-03-05"}, {"05.03.2024", "2024-03-05"},  {"29.02.2024", "2024-02-29"},
      {"2023-02-29", nullptr},      {"31.04.2024", nullptr},       {"2024-13-01", nullptr},
      {"2024-00-10", nullptr},      {"0000-01-01", nullptr},       {"2024-3-5", nullptr},
      {"5.3.2024", nullptr},        {"2024/03/05", nullptr},       {"2024-03-05x", nullptr},
      {"+024-03-05", nullptr},      {"2024-03-05 10:00", nullptr}, {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto day = ParseDay(c.text);
    // The "(refused)" text turns a wrong refusal into a readable mismatch instead of a read from
    // an empty optional.
    if (c.iso)
      EXPECT_EQ(day ? day->iso : "(refused)", c.iso) << c.text;
    else
      EXPECT_FALSE(day) << c.text;
  }
}

TEST(Selection, TheValuesTravelApartFromTheSql) {
  host::Selection s;
  s.from = ParseDay("2024-01-15");
  s.to = ParseDay("31.12.2024");
  s.overdue = true;
  // A fixed day keeps the expected parameters the same whenever the test runs.
  const host::Day today{"2025-06-01"};
  const host::BoundQuery sqlite = SelectDocuments(s, today, host::Placeholders::kSqlite);
  // The last day is included by comparing below the day after it: 31.12.2024 becomes 2025-01-01,
  // so 2024-12-31 23:59 still counts.
  EXPECT_EQ(sqlite.sql,
            "SELECT * FROM documents WHERE doc_dtzav >= ?1 AND doc_dtzav < ?2 AND doc_dtClose IS "
            "NULL AND (doc_dtEnd IS NULL OR doc_dtEnd < ?3) ORDER BY doc_id");
  EXPECT_EQ(sqlite.parameters,
            (std::vector<std::string>{"2024-01-15", "2025-01-01", "2025-06-01"}));
  // Only the placeholders differ between the backends, ?1 against $1; the values and their order
  // are the same.
  const host::BoundQuery pg = SelectDocuments(s, today, host::Placeholders::kPostgres);
  EXPECT_THAT(pg.sql, testing::HasSubstr("doc_dtzav >= $1 AND doc_dtzav < $2"));
  EXPECT_EQ(pg.parameters, sqlite.parameters);
  // Nothing after the last day there is.
  host::Selection last;
  last.to = ParseDay("9999-12-31");
  EXPECT_EQ(SelectDocuments(last, today, host::Placeholders::kSqlite).sql,
            "SELECT * FROM documents ORDER BY doc_id");
}

TEST(Selection, GivesTheDocumentsOfAnSqliteRegistry) {
  const FixtureRegistry registry(SelectionRegistry().c_str());
  // This runs the built docreg on the database file once per selection, each run given the same
  // output path.
  ExpectSelections(registry.path(), FAKE_PLUGIN, registry.dir().File("out.xls"));
}

}  // namespace
}  // namespace host_testing

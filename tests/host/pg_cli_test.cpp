// The command line names a PostgreSQL registry as it names a file.
#include <gtest/gtest.h>

#include "host/program/cli.h"
#include "host/registry/errors.h"

namespace host {
namespace {

TEST(PgCommandLine, SampleTakesTheServerAsDb) {
  const char* with_db[] = {"docreg",      "sample", "--db", "postgresql://clerk@db/registry",
                           "--documents", "5"};
  const auto sample = std::get<SampleOptions>(ParseCommandLine(6, with_db));
  EXPECT_EQ(sample.file, "postgresql://clerk@db/registry");
  EXPECT_EQ(sample.documents, 5);

  const char* both[] = {"docreg", "sample", "r.db", "--db=postgresql:///registry"};
  try {
    ParseCommandLine(4, both);
    ADD_FAILURE();
  } catch (const UsageError& e) {
    EXPECT_STREQ(e.what(), "sample writes to FILE or to --db, not both");
  }

  const char* export_db[] = {"docreg", "export", "--db", "postgres://db/registry"};
  EXPECT_EQ(std::get<ExportOptions>(ParseCommandLine(4, export_db)).db, "postgres://db/registry");
}

}  // namespace
}  // namespace host

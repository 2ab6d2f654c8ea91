// The common selections on a PostgreSQL registry give what they give on SQLite.
#include "pg_fixture.h"
#include "registry_fixture.h"
#include "selection_cases.h"

namespace host_testing {
namespace {

class PgSelection : public PgTest {};

TEST_F(PgSelection, GivesTheDocumentsAsOnSqlite) {
  const FixtureRegistry registry(SelectionRegistry().c_str());
  schema->CopyFromSqlite(registry.path());
  ExpectSelections(schema->uri(), FAKE_PLUGIN, registry.dir().File("out.xls"));
}

}  // namespace
}  // namespace host_testing

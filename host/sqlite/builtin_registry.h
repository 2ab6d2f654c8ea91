// The registry that docreg reads when it is given none.
#pragma once

#include "host/sqlite/sqlite_connection.h"

namespace host {

// The registry that docreg uses when it is given none: 200 documents around today from a fixed
// seed, in memory and read-only.
SqliteConnection OpenBuiltInRegistry();

}  // namespace host

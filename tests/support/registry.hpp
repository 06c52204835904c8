#pragma once
// The registry tables `assets` and `alp_pools` that the other application keeps and the service
// reads its tokens from: every test, tool and benchmark that needs them creates them here, with
// the columns of both chains (*_arb, *_bsc) in the dialect of the database.

#include "lib/errors/errors.hpp"

namespace orm {
class DB;
}  // namespace orm

namespace testsupport {

/// Creates the tables `assets` and `alp_pools` when they are missing, as the other application
/// defines them for `db`'s dialect (SQLite or MySQL); an existing table is left exactly as it is.
errors::Result<void> CreateRegistryTables(orm::DB& db);

}  // namespace testsupport

#pragma once
// The process-wide database handle and the two ways of opening it: a MySQL server from the
// environment configuration, or a local SQLite file.

#include <string>

#include "lib/errors/errors.hpp"
#include "lib/orm/orm.hpp"

namespace common {

/// The process-wide database handle: null until InitMySQL() or Init() set it; never closed.
extern orm::DB* DB;

/// Connects to MySQL with config::AppConfig (every statement logged), sets the pool limits
/// (10 idle, 100 open, 1 hour lifetime), pings, logs "✓ MySQL connected successfully", sets DB
/// and returns it. Ends the process with a fatal log line on any failure.
orm::DB* InitMySQL();

/// Opens the SQLite file named by DB_PATH (default "./data/scanner.db"), creating its folder;
/// failed and slow statements are logged. Failures print a "db err: ..." line on standard output.
/// Returns the handle (also set as DB), or null when the file could not be opened.
orm::DB* Init();

/// Creates the folder that holds `filePath` with every missing parent (mode 0750 before the
/// file-creation mask). A bare file name needs no folder; an existing folder is success.
errors::Result<void> ensureDir(const std::string& filePath);

}  // namespace common

#pragma once
// The process-wide database handle and the two ways of opening it: a MySQL server from the
// environment configuration, or a local SQLite file.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "lib/errors/errors.hpp"
#include "lib/orm/orm.hpp"

namespace common {

/// The process-wide database handle: null until InitMySQL() or Init() set it; never closed.
extern orm::DB* DB;

/// What the service adds to opening its database.
struct OpenOptions {
  /// Told of every statement (its first keyword, and whether it succeeded); for figures.
  std::function<void(std::string_view verb, bool ok)> statements{};
  /// How long a MySQL server that cannot be reached at start is waited for, retrying with
  /// back-off, before the fatal line; 0: not at all.
  std::chrono::seconds startupRetry{0};
};

/// Connects to MySQL with config::AppConfig (every statement logged), sets the pool limits
/// (10 idle, 100 open, 1 hour lifetime), pings, logs "✓ MySQL connected successfully", sets DB
/// and returns it. Ends the process with a fatal log line on any failure.
orm::DB* InitMySQL(const OpenOptions& options = {});

/// Opens the SQLite file named by DB_PATH (default "./data/scanner.db"), creating its folder;
/// failed and slow statements are logged. Failures print a "db err: ..." line on standard output.
/// Returns the handle (also set as DB), or null when the file could not be opened.
orm::DB* Init(const OpenOptions& options = {});

/// Creates the folder that holds `filePath` with every missing parent (mode 0750 before the
/// file-creation mask). A bare file name needs no folder; an existing folder is success.
errors::Result<void> ensureDir(const std::string& filePath);

}  // namespace common

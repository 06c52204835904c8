#pragma once
// Opening the service's database at start-up: a MySQL server from the connection keys, or a
// local SQLite file. The caller owns the handle.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "lib/errors/errors.hpp"
#include "lib/orm/orm.hpp"

namespace database {

/// What the service adds to opening its database.
struct OpenOptions {
  /// Told of every statement (its first keyword, and whether it succeeded); for figures.
  std::function<void(std::string_view verb, bool ok)> statements{};
  /// How long a MySQL server that cannot be reached at start is waited for, retrying with
  /// back-off, before the fatal line; 0: not at all.
  std::chrono::seconds startupRetry{0};
};

/// Connects to MySQL with the connection keys and the TLS settings (DB_TLS, DB_TLS_CA) of
/// `settings` (every statement logged), sets the pool limits (10 idle, 100 open, 1 hour
/// lifetime), pings, logs "✓ MySQL connected successfully" and returns the handle. Ends the
/// process with a fatal log line on any failure.
std::unique_ptr<orm::DB> InitMySQL(const config::AppConfig& keys, const config::Settings& settings,
                                   const OpenOptions& options = {});

/// Opens the SQLite file `path` (DB_PATH), creating its folder; failed and slow statements are
/// logged. Failures print a "db err: ..." line on standard output. Returns the handle, or null
/// when the file could not be opened.
std::unique_ptr<orm::DB> Init(const std::string& path, const OpenOptions& options = {});

/// Creates the folder that holds `filePath` with every missing parent (mode 0750 before the
/// file-creation mask). A bare file name needs no folder; an existing folder is success.
errors::Result<void> ensureDir(const std::string& filePath);

}  // namespace database

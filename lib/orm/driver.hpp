#pragma once
// Internal: one database connection per dialect behind a common interface, used by the pool.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.hpp"
#include "lib/orm/orm.hpp"

namespace orm::detail {

/// A failed statement, with what the pool needs to know about the connection.
struct StmtError {
  errors::Error error;
  /// The connection can no longer be used (the server dropped it, or the protocol broke).
  bool connectionLost = false;
  /// False when the statement failed before anything was executed (prepare, bind).
  bool executed = false;
};

template <typename T>
using StmtResult = std::expected<T, StmtError>;

/// Outcome of a statement that returns no rows.
struct ExecResult {
  int64_t affected = 0;   ///< rows changed (or read, when the statement returned rows)
  uint64_t insertId = 0;  ///< id of the last inserted row
};

/// Outcome of a statement that returns rows.
struct QueryResult {
  std::shared_ptr<const std::vector<std::string>> columns;
  std::vector<Row> rows;
};

/// One open connection; used by one thread at a time (the pool hands it out).
class Conn {
 public:
  virtual ~Conn() = default;
  /// Runs one statement, discarding any rows it returns.
  virtual StmtResult<ExecResult> Exec(std::string_view sql, const std::vector<Value>& params) = 0;
  /// Runs one statement and reads every row it returns.
  virtual StmtResult<QueryResult> Query(std::string_view sql, const std::vector<Value>& params) = 0;
  /// Checks that the connection works.
  virtual StmtResult<void> Ping() = 0;
  /// True once a failure showed that the connection cannot be used again.
  virtual bool Broken() const = 0;
  /// The server's version text (empty for SQLite).
  virtual std::string ServerVersion() const = 0;
};

/// Opens an SQLite connection: read-write, created when missing, with the busy timeout.
errors::Result<std::unique_ptr<Conn>> ConnectSqlite(const SqliteOptions& options);
/// Opens MySQL connections over TCP with the utf8mb4 character set to the hosts of
/// MysqlOptions::host (one host, or a comma-separated list tried in order).
class MysqlConnector : public std::enable_shared_from_this<MysqlConnector> {
 public:
  /// Checks the settings (hosts, ports, TLS) without connecting.
  static errors::Result<std::shared_ptr<MysqlConnector>> Make(const MysqlOptions& options);
  /// A new connection: to the one host, or to the first host of the list that takes it, in
  /// list order except that hosts that failed in the last 30 s come last. Safe from any thread.
  errors::Result<std::unique_ptr<Conn>> Connect();

 private:
  MysqlConnector(MysqlOptions options, std::vector<MysqlHost> hosts);
  errors::Result<std::unique_ptr<Conn>> connectTo(size_t index);
  // Host `index` is tried after the others for a while.
  void avoid(size_t index);
  // The order in which to try the hosts now.
  std::vector<size_t> order();

  MysqlOptions options_;
  std::vector<MysqlHost> hosts_;
  std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> avoidUntil_;
};

}  // namespace orm::detail

#pragma once
// Internal: one database connection per dialect behind a common interface, used by the pool.

#include <cstdint>
#include <expected>
#include <memory>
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
/// Opens a MySQL connection over TCP with the utf8mb4 character set.
errors::Result<std::unique_ptr<Conn>> ConnectMysql(const MysqlOptions& options);

}  // namespace orm::detail

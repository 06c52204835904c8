#pragma once
// A small object-relational mapping layer over SQLite (libsqlite3) and MySQL/MariaDB
// (MariaDB Connector/C): what the service needs and no more.
//
// Design:
// - Every statement is a prepared statement with bound parameters. Values never enter SQL text;
//   identifiers (table, column and index names) come only from our own record definitions and
//   are always quoted with backticks.
// - A DB owns a connection pool (idle, open and lifetime limits). Each call leases one
//   connection for its statement. A MySQL connection that the server dropped is discarded when a
//   statement fails on it; when that happens while preparing (nothing executed yet) on a reused
//   connection, the statement is prepared once more on a fresh connection. Executions are never
//   retried.
// - Every statement passes through the statement log (levels, slow threshold, ANSI colours) with
//   the source location of the caller, taken from the std::source_location default arguments.
// - Values read back: integers as int64_t (uint64_t for UNSIGNED MySQL columns), floating point
//   as double, text, blobs, decimals and date-times as std::string, NULL as std::monostate.
// - Nothing throws across this interface; failures are errors::Result values.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lib/errors/errors.hpp"

namespace orm {

/// One column value; std::monostate is SQL NULL.
using Value = std::variant<std::monostate, int64_t, uint64_t, double, std::string>;
/// Column name -> value, in order.
using Values = std::vector<std::pair<std::string, Value>>;

/// One result row; columns by name.
class Row {
 public:
  Row() = default;
  /// A row over the shared column names of its result; `values` has one entry per column.
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values);

  /// The value of `column`, or nullptr when the result has no such column.
  const Value* Get(std::string_view column) const;
  /// The result's column names, in order.
  const std::vector<std::string>& Columns() const;
  /// The values, in column order.
  const std::vector<Value>& Values() const { return values_; }

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Value> values_;
};

/// Which database a DB talks to.
enum class Dialect { kSqlite, kMysql };

/// How much the statement log writes.
enum class LogLevel {
  kSilent,  ///< nothing
  kError,   ///< failed statements
  kWarn,    ///< failed and slow statements
  kInfo,    ///< every statement
};

/// Statement log settings.
struct LogOptions {
  LogLevel level = LogLevel::kWarn;
  /// Statements that take longer are logged as slow.
  std::chrono::milliseconds slowThreshold{200};
  /// Receives each finished entry; empty: standard output.
  std::function<void(std::string_view)> sink;
};

/// One column of a record definition.
struct Column {
  std::string name;
  std::string mysqlType;   ///< as created on MySQL, e.g. "varchar(42)", "datetime(3)"
  std::string sqliteType;  ///< as created on SQLite, e.g. "text", "integer"
  bool notNull = false;
  /// SQL literal of the default, e.g. "0"; none when absent.
  std::optional<std::string> defaultValue;
  /// The identity column: auto-increment integer primary key, never changed by migration.
  bool primaryKey = false;
  /// Maintained by the layer: kCreate on insert; kUpdate on insert and on every Update.
  enum class AutoTime { kNone, kCreate, kUpdate } autoTime = AutoTime::kNone;
};

/// A named index of a record definition.
struct Index {
  std::string name;
  bool unique = false;
  std::vector<std::string> columns;
};

/// A record definition: a table with its columns in order and its indexes.
struct Model {
  std::string table;
  std::vector<Column> columns;
  std::vector<Index> indexes;
};

/// How to open an SQLite file (read-write, created when missing).
struct SqliteOptions {
  std::string path;
  std::chrono::milliseconds busyTimeout{5000};
};

/// How to reach a MySQL server over TCP. Each part goes to the client library separately, so
/// no character needs escaping.
struct MysqlOptions {
  std::string host;
  std::string port;  ///< decimal text 1..65535, validated when connecting
  std::string user;
  std::string password;
  std::string database;
};

/// A database handle with its connection pool. Safe for use from several threads.
class DB {
 public:
  /// Opens the SQLite file (the first connection opens it now), then checks connectivity.
  static errors::Result<std::unique_ptr<DB>> OpenSqlite(
      const SqliteOptions& options, LogOptions log,
      std::source_location loc = std::source_location::current());
  /// Connects to the MySQL server (login tried, server version read), then checks connectivity.
  static errors::Result<std::unique_ptr<DB>> OpenMysql(
      const MysqlOptions& options, LogOptions log,
      std::source_location loc = std::source_location::current());

  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  /// The database behind this handle.
  Dialect dialect() const;
  /// Idle connections kept at most; 0 or less keeps none. The default is 2.
  void SetMaxIdleConns(int n);
  /// Open connections at most; 0 or less means no limit (the default).
  void SetMaxOpenConns(int n);
  /// Connections older than this are closed instead of reused; 0 or less: no limit.
  void SetConnMaxLifetime(std::chrono::nanoseconds d);

  /// Checks that a connection to the database works.
  errors::Result<void> Ping();

  /// Creates missing tables, columns and indexes and changes columns that differ from the
  /// definitions; never removes anything (except a stray single-column unique index on MySQL
  /// that duplicates a defined unique index). Stops at the first failing statement.
  errors::Result<void> AutoMigrate(std::span<const Model* const> models,
                                   std::source_location loc = std::source_location::current());

  /// SELECT * FROM table WHERE <where>; `where` uses ? placeholders; empty selects all rows.
  errors::Result<std::vector<Row>> Find(std::string_view table, std::string_view where,
                                        const std::vector<Value>& params,
                                        std::source_location loc = std::source_location::current());

  /// The first matching row by ascending `id`; errors::Kind::kNotFound with the message
  /// "record not found" when there is none (logged as an error entry).
  errors::Result<Row> First(std::string_view table, std::string_view where,
                            const std::vector<Value>& params,
                            std::source_location loc = std::source_location::current());

  /// INSERT of `values` (columns of `model` only); automatic time stamps that `values` does not
  /// carry are set to now. Returns the new row's id.
  errors::Result<uint64_t> Create(const Model& model, const Values& values,
                                  std::source_location loc = std::source_location::current());

  /// UPDATE table SET <set>, <automatic update time stamp> = now WHERE <where>. `where` must not
  /// be empty. Returns the number of rows changed.
  errors::Result<int64_t> Update(const Model& model, const Values& set, std::string_view where,
                                 const std::vector<Value>& params,
                                 std::source_location loc = std::source_location::current());

  /// Find or create: reads the first row matching `where` by ascending `id`. Found: that row,
  /// matched by `where` and its id, is updated with `assign` (and the update time stamp). None:
  /// a row with `assign` is inserted. The read failed: its error, nothing written. Returns the
  /// row's id.
  errors::Result<uint64_t> FirstOrCreate(
      const Model& model, std::string_view where, const std::vector<Value>& params,
      const Values& assign, std::source_location loc = std::source_location::current());

  /// A raw statement (for tests and tools); returns the rows changed (or read).
  errors::Result<int64_t> Exec(std::string_view sql, const std::vector<Value>& params = {},
                               std::source_location loc = std::source_location::current());
  /// A raw query (for tests and tools).
  errors::Result<std::vector<Row>> Query(
      std::string_view sql, const std::vector<Value>& params = {},
      std::source_location loc = std::source_location::current());

  struct Impl;

 private:
  explicit DB(std::unique_ptr<Impl> impl);
  static errors::Result<std::unique_ptr<DB>> finishOpen(std::unique_ptr<Impl> impl,
                                                        std::source_location loc);
  std::unique_ptr<Impl> impl_;
};

/// The current local time as stored in automatic time stamps: on MySQL
/// "YYYY-MM-DD HH:MM:SS.mmm", on SQLite "YYYY-MM-DD HH:MM:SS[.fraction]+HH:MM" (fraction up to
/// nanoseconds without trailing zeros, then the UTC offset).
std::string TimeStamp(Dialect dialect, std::chrono::system_clock::time_point when);

}  // namespace orm

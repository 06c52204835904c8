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
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "lib/errors/errors.hpp"

namespace orm {

/// One column value; std::monostate is SQL NULL.
using Value = std::variant<std::monostate, int64_t, uint64_t, double, std::string>;
/// Column name -> value, in order.
using Values = std::vector<std::pair<std::string, Value>>;

/// A date and time column as the database hands it out: text such as "2024-01-02 03:04:05.123"
/// (MySQL) or the stored text (SQLite). Read it with Row::Get<DateTime>.
struct DateTime {
  std::string text;
  bool operator==(const DateTime&) const = default;
};

namespace detail {
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

/// "<column>: <what>".
errors::Error ColumnError(std::string_view column, std::string_view what);
/// One non-optional column value converted to T, or the error that names the column and the
/// kind of value expected.
template <typename T>
errors::Result<T> ConvertValue(const Value& v, std::string_view column);
}  // namespace detail

/// One result row; columns by name.
///
/// Typed reads, in the manner of SQLiteCpp's Column: Get<T>("column") for T = std::string (text
/// only), DateTime (text), any integer type (an integer value within T's range: width and sign
/// are checked), double (a number), or std::optional of one of them (SQL NULL gives nullopt).
/// A missing column or a value of another kind is one clear error naming the column, e.g.
/// "chain_id: expected a signed 64-bit integer".
class Row {
 public:
  Row() = default;
  /// A row over the shared column names of its result; `values` has one entry per column.
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values);

  /// The raw value of `column`, or nullptr when the result has no such column.
  const Value* Find(std::string_view column) const;

  /// The value of `column` as T (see the class comment).
  template <typename T>
  errors::Result<T> Get(std::string_view column) const {
    const Value* v = Find(column);
    if (v == nullptr) return std::unexpected(detail::ColumnError(column, "missing"));
    if constexpr (detail::IsOptional<T>::value) {
      if (std::holds_alternative<std::monostate>(*v)) return T{};
      auto inner = detail::ConvertValue<typename T::value_type>(*v, column);
      if (!inner) return std::unexpected(inner.error());
      return T(std::move(*inner));
    } else {
      return detail::ConvertValue<T>(*v, column);
    }
  }

  /// The value of `column` as text, whatever its kind: text unchanged, integers and floating
  /// point numbers in decimal; SQL NULL gives nullopt. The one error is a missing column. For
  /// tables whose column types another application chooses.
  errors::Result<std::optional<std::string>> Text(std::string_view column) const;

  /// The result's column names, in order.
  const std::vector<std::string>& Columns() const;
  /// The values, in column order.
  const std::vector<Value>& Values() const { return values_; }

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Value> values_;
};

namespace detail {
template <typename T>
errors::Result<T> ConvertValue(const Value& v, std::string_view column) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    return std::unexpected(ColumnError(column, "expected text"));
  } else if constexpr (std::is_same_v<T, DateTime>) {
    if (const auto* s = std::get_if<std::string>(&v)) return DateTime{*s};
    return std::unexpected(ColumnError(column, "expected a date and time"));
  } else if constexpr (std::is_same_v<T, double>) {
    if (const auto* d = std::get_if<double>(&v)) return *d;
    if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
    if (const auto* u = std::get_if<uint64_t>(&v)) return static_cast<double>(*u);
    return std::unexpected(ColumnError(column, "expected a number"));
  } else {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>,
                  "Row::Get reads text, DateTime, integers, double and optionals of them");
    if (const auto* i = std::get_if<int64_t>(&v); i != nullptr && std::in_range<T>(*i)) {
      return static_cast<T>(*i);
    }
    if (const auto* u = std::get_if<uint64_t>(&v); u != nullptr && std::in_range<T>(*u)) {
      return static_cast<T>(*u);
    }
    return std::unexpected(ColumnError(
        column, std::string(std::is_signed_v<T> ? "expected a signed " : "expected an unsigned ") +
                    std::to_string(sizeof(T) * 8) + "-bit integer"));
  }
}
}  // namespace detail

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
  std::function<void(std::string_view)> sink{};
  /// Told of every statement whatever the level: its first keyword in lower case ("select",
  /// "insert", "update", ...) and whether it succeeded. For figures; must be cheap.
  std::function<void(std::string_view verb, bool ok)> observer{};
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

/// One MySQL server of a host list.
struct MysqlHost {
  std::string host;  ///< name or address (an IPv6 literal without brackets); empty: the default
  unsigned port = 0;
  /// host:port ([host]:port for an IPv6 literal).
  std::string Describe() const;
  bool operator==(const MysqlHost&) const = default;
};

/// Reads a host setting: one host, or a comma-separated list of `host[:port]` entries
/// (`[IPv6]:port` for IPv6 literals; a text with several colons and no brackets is an IPv6
/// literal without a port). Entries without a port take `defaultPort`. Blanks around entries
/// are ignored; an empty entry, an empty host name or a port outside 1..65535 is an error.
errors::Result<std::vector<MysqlHost>> ParseMysqlHosts(std::string_view list,
                                                       std::string_view defaultPort);

/// How to reach a MySQL server over TCP. Each part goes to the client library separately, so
/// no character needs escaping.
///
/// `host` may list several servers ("db1:3306,db2:3306,db3"; see ParseMysqlHosts), as with the
/// sequential failover of other languages' MySQL and MariaDB connectors: every new connection
/// tries them in order, a host that failed in the last 30 s after the others. A connection on
/// which the server showed that it is gone or cannot take writes (a Galera node that is not
/// ready, a read-only server) is not used again, so that the next one can go elsewhere.
///
/// The password never goes out in clear text, nor encrypted to a key the server chose: unless
/// the server's certificate is verified (Tls::kVerify), authentication methods that would hand
/// it over (mysql_clear_password, the dialog used for PAM, caching_sha2_password,
/// sha256_password) are refused before any of it is sent, whatever the server asks for, since
/// a connection without a checked certificate may run through someone in the middle; the
/// first login packet then carries nothing computed from the password. Tls::kRequired refuses
/// a server that offers no TLS before the login packet.
struct MysqlOptions {
  std::string host;  ///< one host or a list (see above)
  std::string port;  ///< decimal text 1..65535 for hosts without their own; validated on open
  std::string user;
  std::string password;
  std::string database;
  /// How the connection uses TLS.
  enum class Tls {
    kOff,        ///< plain connection
    kPreferred,  ///< TLS when the server offers it, else plain
    kRequired,   ///< TLS or no connection; the server's certificate is not checked
    kVerify,     ///< TLS with the certificate checked against tlsCA and the host name
  } tls = Tls::kPreferred;
  /// The CA certificate file (PEM) for Tls::kVerify.
  std::string tlsCA{};
};

namespace detail {
class Executor;
}

/// The statements of the layer. A DB runs each on a connection leased from its pool; a
/// Transaction runs them all on its own connection.
class Session {
 public:
  /// The database behind this session.
  virtual Dialect dialect() const = 0;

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

  /// A raw statement (for tests and tools); returns the rows changed (or read).
  errors::Result<int64_t> Exec(std::string_view sql, const std::vector<Value>& params = {},
                               std::source_location loc = std::source_location::current());
  /// A raw query (for tests and tools).
  errors::Result<std::vector<Row>> Query(
      std::string_view sql, const std::vector<Value>& params = {},
      std::source_location loc = std::source_location::current());

 protected:
  Session() = default;
  ~Session() = default;
  Session(const Session&) = default;
  Session& operator=(const Session&) = default;

 private:
  /// The runner of one statement issued at `loc`.
  virtual detail::Executor runner(std::source_location loc) = 0;
};

/// A database handle with its connection pool. Safe for use from several threads.
class DB final : public Session {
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

  Dialect dialect() const override;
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

  struct Impl;

 private:
  friend class Transaction;
  explicit DB(std::unique_ptr<Impl> impl);
  static errors::Result<std::unique_ptr<DB>> finishOpen(std::unique_ptr<Impl> impl,
                                                        std::source_location loc);
  detail::Executor runner(std::source_location loc) override;
  std::unique_ptr<Impl> impl_;
};

class Transaction;
namespace detail {
/// Begins a transaction on a connection of `db` (Transaction::Begin, and the migrator).
errors::Result<Transaction> BeginTransaction(DB::Impl& db, std::source_location loc);
/// The runner of one statement issued at `loc` inside `tx`.
Executor TransactionRunner(Transaction& tx, std::source_location loc);
}  // namespace detail

/// A transaction on one connection of a DB's pool, in the manner of SQLiteCpp's Transaction:
/// begun by Begin, made durable by Commit, and rolled back by the destructor when it was
/// neither committed nor rolled back. Every statement run through it uses its connection; the
/// DB must outlive it. Not thread-safe.
class Transaction final : public Session {
 public:
  /// Takes a connection and begins. SQLite: BEGIN IMMEDIATE, so that the write lock is taken
  /// (or waited for, up to the busy timeout) at the start and never fails half-way; MySQL:
  /// START TRANSACTION.
  static errors::Result<Transaction> Begin(
      DB& db, std::source_location loc = std::source_location::current());

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  Dialect dialect() const override;
  /// Ends the transaction with COMMIT. When that fails the transaction is rolled back (nothing
  /// of it is kept) and the error returned. A second call fails.
  errors::Result<void> Commit(std::source_location loc = std::source_location::current());
  /// Ends the transaction with ROLLBACK. A second call fails.
  errors::Result<void> Rollback(std::source_location loc = std::source_location::current());
  /// True until Commit or Rollback ran.
  bool Active() const;

  struct State;

 private:
  friend errors::Result<Transaction> detail::BeginTransaction(DB::Impl&, std::source_location);
  friend detail::Executor detail::TransactionRunner(Transaction&, std::source_location);
  explicit Transaction(std::unique_ptr<State> state);
  detail::Executor runner(std::source_location loc) override;
  std::unique_ptr<State> state_;
};

/// How RunTransaction runs a transaction again.
struct RetryPolicy {
  int attempts = 5;  ///< tries in all, the first included
  /// Waits before the second try and at most before any: a random time up to
  /// min(maxWait, firstWait * 2^(try - 2)) ("full jitter").
  std::chrono::milliseconds firstWait{100};
  std::chrono::milliseconds maxWait{2000};
  /// Waits for the given time; false ends the tries (the service is stopping). Empty: sleeps.
  std::function<bool(std::chrono::milliseconds)> wait{};
  /// Told of each failure that will be tried again, with the number of the try that failed.
  std::function<void(const errors::Error&, int)> onRetry{};
};

/// True for a failure after which the whole transaction may succeed when run again on a fresh
/// connection: a conflict the database reports (errors::Kind::kConflict: a deadlock or Galera
/// certification conflict, a lock wait timeout, a node that is not ready, a read-only server, a
/// busy SQLite file) or a connection lost (errors::Kind::kTransport), also one lost before a
/// COMMIT was confirmed.
bool Retryable(const errors::Error& e);

namespace detail {
/// Waits before try `nextTry` (2, 3, ...) as `policy` says; false when the wait was cut short.
bool WaitBeforeRetry(const RetryPolicy& policy, int nextTry);
}  // namespace detail

/// Runs `body` in a transaction of its own and commits it. When the body, the BEGIN or the
/// COMMIT fails in a Retryable way, the transaction (rolled back, or lost with its connection)
/// is run again from the start, up to policy.attempts tries in all. `body` must therefore read
/// what it needs before it writes, so that running it twice writes once (a commit whose
/// confirmation was lost is then found by the second run). Returns the body's value, or the
/// last failure.
template <typename T>
errors::Result<T> RunTransaction(DB& db, const std::function<errors::Result<T>(Transaction&)>& body,
                                 const RetryPolicy& policy = {}) {
  for (int attempt = 1;; ++attempt) {
    errors::Error failure("transaction not run");
    {
      // The transaction ends (rolled back unless committed) before any wait, so that its locks
      // are not held through the back-off.
      auto tx = Transaction::Begin(db);
      if (tx) {
        auto value = body(*tx);
        if (value) {
          auto committed = tx->Commit();
          if (committed) return value;
          failure = committed.error();
        } else {
          failure = value.error();
        }
      } else {
        failure = tx.error();
      }
    }
    if (!Retryable(failure) || attempt >= policy.attempts) return std::unexpected(failure);
    if (policy.onRetry) policy.onRetry(failure, attempt);
    if (!detail::WaitBeforeRetry(policy, attempt + 1)) return std::unexpected(failure);
  }
}

/// The current local time as stored in automatic time stamps: on MySQL
/// "YYYY-MM-DD HH:MM:SS.mmm", on SQLite "YYYY-MM-DD HH:MM:SS[.fraction]+HH:MM" (fraction up to
/// nanoseconds without trailing zeros, then the UTC offset).
std::string TimeStamp(Dialect dialect, std::chrono::system_clock::time_point when);

}  // namespace orm

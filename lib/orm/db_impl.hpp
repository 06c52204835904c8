#pragma once
// Internal: the state behind a DB and a Transaction, and the statement runner shared by their
// operations and by the migrator.

#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "lib/orm/driver.hpp"
#include "lib/orm/orm.hpp"
#include "lib/orm/pool.hpp"
#include "lib/orm/statement_log.hpp"

namespace orm {

struct DB::Impl {
  Impl(Dialect d, detail::Pool::Connector connect, LogOptions logOptions)
      : dialect(d),
        observer(logOptions.observer),
        pool(std::move(connect)),
        log(std::move(logOptions)) {}
  Dialect dialect;
  std::function<void(std::string_view, bool)> observer;
  detail::Pool pool;
  detail::StatementLog log;
  /// False on MySQL servers without fractional seconds in datetime columns.
  bool datetimePrecision = true;
};

struct Transaction::State {
  DB::Impl& db;
  detail::Pool::Lease lease;
  bool active = true;
};

namespace detail {

/// `name` as a quoted identifier: `name`, with backticks inside doubled.
std::string Quote(std::string_view name);

/// Runs statements for one caller location and logs each one. Each statement leases its own
/// connection of the pool, unless the runner belongs to a transaction (then all use its
/// connection).
class Executor {
 public:
  Executor(DB::Impl& db, std::source_location loc, Pool::Lease* pinned = nullptr)
      : db_(db), loc_(loc), pinned_(pinned) {}

  /// Runs one statement. With `keep`, the connection that ran it successfully is handed over
  /// there instead of going back to the pool (how a transaction takes its connection).
  errors::Result<ExecResult> Exec(std::string_view sql, const std::vector<Value>& params = {},
                                  std::optional<Pool::Lease>* keep = nullptr);
  errors::Result<QueryResult> Query(std::string_view sql, const std::vector<Value>& params = {});
  /// The first row of the result; errors::Kind::kNotFound "record not found" when none.
  errors::Result<Row> First(std::string_view sql, const std::vector<Value>& params);
  /// Checks that a connection works (not logged).
  errors::Result<void> Ping();

  DB::Impl& db() const { return db_; }
  Dialect dialect() const { return db_.dialect; }
  std::source_location location() const { return loc_; }

 private:
  // Runs `fn` on a connection. Outside a transaction, a failure that shows that the server
  // dropped a reused idle connection before anything ran on it is tried once more on a new
  // connection; this is the layer's one reconnect path.
  template <typename T, typename Fn>
  StmtResult<T> attempt(Fn&& fn, std::optional<Pool::Lease>* keep);
  // Runs one statement through attempt(), measures it and logs it when it fails; the caller
  // logs the success, whose row count and kind differ per statement.
  template <typename T, typename Fn>
  errors::Result<T> timed(std::string_view sql, const std::vector<Value>& params, Fn&& fn,
                          std::chrono::nanoseconds& elapsed, std::optional<Pool::Lease>* keep);

  DB::Impl& db_;
  std::source_location loc_;
  Pool::Lease* pinned_;
};

/// Brings the tables of `models` in line with their definitions.
errors::Result<void> Migrate(Executor& ex, std::span<const Model* const> models);

}  // namespace detail
}  // namespace orm

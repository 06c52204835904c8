#pragma once
// Internal: the state behind a DB and the statement runner shared by its operations and by the
// migrator.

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
      : dialect(d), pool(std::move(connect)), log(std::move(logOptions)) {}
  Dialect dialect;
  detail::Pool pool;
  detail::StatementLog log;
  /// False on MySQL servers without fractional seconds in datetime columns.
  bool datetimePrecision = true;
};

namespace detail {

/// `name` as a quoted identifier: `name`, with backticks inside doubled.
std::string Quote(std::string_view name);

/// Runs statements for one caller location and logs each one. Each statement leases its own
/// connection unless Pin() bound the runner to one (needed for transactions).
class Executor {
 public:
  Executor(DB::Impl& db, std::source_location loc) : db_(db), loc_(loc) {}

  /// Binds every later statement to one connection until Unpin().
  errors::Result<void> Pin();
  void Unpin() { pinned_.reset(); }

  errors::Result<ExecResult> Exec(std::string_view sql, const std::vector<Value>& params = {});
  errors::Result<QueryResult> Query(std::string_view sql, const std::vector<Value>& params = {});
  /// The first row of the result; errors::Kind::kNotFound "record not found" when none.
  errors::Result<Row> First(std::string_view sql, const std::vector<Value>& params);

  DB::Impl& db() const { return db_; }
  Dialect dialect() const { return db_.dialect; }

 private:
  template <typename T, typename Fn>
  StmtResult<T> attempt(Fn&& fn);
  // Runs one statement through attempt(), measures it and logs it when it fails; the caller
  // logs the success, whose row count and kind differ per statement.
  template <typename T, typename Fn>
  errors::Result<T> timed(std::string_view sql, const std::vector<Value>& params, Fn&& fn,
                          std::chrono::nanoseconds& elapsed);

  DB::Impl& db_;
  std::source_location loc_;
  std::optional<Pool::Lease> pinned_;
};

/// Brings the tables of `models` in line with their definitions.
errors::Result<void> Migrate(Executor& ex, std::span<const Model* const> models);

}  // namespace detail
}  // namespace orm

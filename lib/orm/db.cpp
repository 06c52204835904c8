#include <ctime>

#include <fmt/format.h>

#include "lib/orm/db_impl.hpp"

namespace orm {

// ---------------------------------------------------------------------------------------------
// Row

Row::Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values)
    : columns_(std::move(columns)), values_(std::move(values)) {}

const Value* Row::Get(std::string_view column) const {
  if (!columns_) return nullptr;
  for (size_t i = 0; i < columns_->size() && i < values_.size(); ++i) {
    if ((*columns_)[i] == column) return &values_[i];
  }
  return nullptr;
}

const std::vector<std::string>& Row::Columns() const {
  static const std::vector<std::string> kNone;
  return columns_ ? *columns_ : kNone;
}

// ---------------------------------------------------------------------------------------------
// Time stamps

std::string TimeStamp(Dialect dialect, std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto sinceEpoch = when.time_since_epoch();
  auto secs = duration_cast<seconds>(sinceEpoch);
  auto nanos = duration_cast<nanoseconds>(sinceEpoch - secs).count();
  if (nanos < 0) {
    nanos += 1000000000;
    secs -= seconds(1);
  }
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (dialect == Dialect::kMysql) {
    out += fmt::format(".{:03}", nanos / 1000000);
    return out;
  }
  if (nanos != 0) {
    std::string frac = fmt::format("{:09}", nanos);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  const long offset = tm.tm_gmtoff;
  const long magnitude = offset < 0 ? -offset : offset;
  out +=
      fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', magnitude / 3600, magnitude % 3600 / 60);
  return out;
}

namespace detail {

std::string Quote(std::string_view name) {
  std::string out = "`";
  for (const char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

// ---------------------------------------------------------------------------------------------
// Executor

template <typename T, typename Fn>
StmtResult<T> Executor::attempt(Fn&& fn) {
  if (pinned_) return fn(**pinned_);
  auto lease = db_.pool.Acquire();
  if (!lease) return std::unexpected(StmtError{lease.error(), false, false});
  StmtResult<T> r = fn(**lease);
  if (!r && r.error().connectionLost && !r.error().executed && !lease->fresh()) {
    // The server dropped this idle connection before anything ran on it: give it back (it is
    // closed as broken) and prepare the statement once more on a new connection.
    { Pool::Lease dropped = std::move(*lease); }
    auto again = db_.pool.Acquire(true);
    if (!again) return std::unexpected(StmtError{again.error(), false, false});
    r = fn(**again);
  }
  return r;
}

errors::Result<void> Executor::Pin() {
  if (pinned_) return {};
  auto lease = db_.pool.Acquire();
  if (!lease) return std::unexpected(lease.error());
  pinned_.emplace(std::move(*lease));
  return {};
}

namespace {

using Clock = std::chrono::steady_clock;

// Rows of a failed statement: unknown ("-") when it never ran.
int64_t failedRows(const StmtError& e) {
  return e.executed ? 0 : -1;
}

}  // namespace

template <typename T, typename Fn>
errors::Result<T> Executor::timed(std::string_view sql, const std::vector<Value>& params, Fn&& fn,
                                  std::chrono::nanoseconds& elapsed) {
  const auto start = Clock::now();
  auto r = attempt<T>(std::forward<Fn>(fn));
  elapsed = Clock::now() - start;
  if (!r) {
    db_.log.Trace(loc_, elapsed, sql, params, failedRows(r.error()), &r.error().error);
    return std::unexpected(r.error().error);
  }
  return std::move(*r);
}

errors::Result<ExecResult> Executor::Exec(std::string_view sql, const std::vector<Value>& params) {
  std::chrono::nanoseconds elapsed{};
  auto r = timed<ExecResult>(
      sql, params, [&](Conn& c) { return c.Exec(sql, params); }, elapsed);
  if (r) db_.log.Trace(loc_, elapsed, sql, params, r->affected, nullptr);
  return r;
}

errors::Result<QueryResult> Executor::Query(std::string_view sql,
                                            const std::vector<Value>& params) {
  std::chrono::nanoseconds elapsed{};
  auto r = timed<QueryResult>(
      sql, params, [&](Conn& c) { return c.Query(sql, params); }, elapsed);
  if (r) db_.log.Trace(loc_, elapsed, sql, params, static_cast<int64_t>(r->rows.size()), nullptr);
  return r;
}

errors::Result<Row> Executor::First(std::string_view sql, const std::vector<Value>& params) {
  std::chrono::nanoseconds elapsed{};
  auto r = timed<QueryResult>(
      sql, params, [&](Conn& c) { return c.Query(sql, params); }, elapsed);
  if (!r) return std::unexpected(r.error());
  if (r->rows.empty()) {
    errors::Error notFound("record not found", errors::Kind::kNotFound);
    db_.log.Trace(loc_, elapsed, sql, params, 0, &notFound);
    return std::unexpected(std::move(notFound));
  }
  db_.log.Trace(loc_, elapsed, sql, params, static_cast<int64_t>(r->rows.size()), nullptr);
  return std::move(r->rows.front());
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// DB

namespace {

using detail::Executor;
using detail::Quote;

const Column* findColumn(const Model& model, std::string_view name) {
  for (const Column& c : model.columns) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Every column of `values` belongs to `model`, once.
errors::Result<void> checkColumns(const Model& model, const Values& values) {
  for (size_t i = 0; i < values.size(); ++i) {
    if (findColumn(model, values[i].first) == nullptr) {
      return errors::Fail(fmt::format("table {} has no column {}", model.table, values[i].first));
    }
    for (size_t j = 0; j < i; ++j) {
      if (values[j].first == values[i].first) {
        return errors::Fail(fmt::format("column {} given twice", values[i].first));
      }
    }
  }
  return {};
}

const Value* findValue(const Values& values, std::string_view column) {
  for (const auto& [name, value] : values) {
    if (name == column) return &value;
  }
  return nullptr;
}

bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

errors::Result<uint64_t> rowId(const Row& row) {
  const Value* v = row.Get("id");
  if (v != nullptr) {
    if (const auto* u = std::get_if<uint64_t>(v)) return *u;
    if (const auto* i = std::get_if<int64_t>(v); i != nullptr && *i >= 0) {
      return static_cast<uint64_t>(*i);
    }
  }
  return errors::Fail("row has no valid id");
}

std::string selectSql(std::string_view table, std::string_view where) {
  std::string sql = "SELECT * FROM " + Quote(table);
  if (!blank(where)) {
    sql += " WHERE ";
    sql += where;
  }
  return sql;
}

errors::Result<uint64_t> insert(Executor& ex, const Model& model, const Values& values) {
  if (auto ok = checkColumns(model, values); !ok) return std::unexpected(ok.error());
  std::string now;
  std::string names, marks;
  std::vector<Value> params;
  for (const Column& c : model.columns) {
    const Value* v = findValue(values, c.name);
    if (v == nullptr && c.autoTime == Column::AutoTime::kNone) continue;
    if (!names.empty()) {
      names += ',';
      marks += ',';
    }
    names += Quote(c.name);
    marks += '?';
    if (v != nullptr) {
      params.push_back(*v);
    } else {
      if (now.empty()) now = TimeStamp(ex.dialect(), std::chrono::system_clock::now());
      params.emplace_back(now);
    }
  }
  std::string sql = "INSERT INTO " + Quote(model.table);
  if (names.empty()) {
    sql += ex.dialect() == Dialect::kSqlite ? " DEFAULT VALUES" : " () VALUES ()";
  } else {
    sql += " (" + names + ") VALUES (" + marks + ")";
  }
  auto r = ex.Exec(sql, params);
  if (!r) return std::unexpected(r.error());
  return r->insertId;
}

errors::Result<int64_t> update(Executor& ex, const Model& model, const Values& set,
                               std::string_view where, const std::vector<Value>& whereParams) {
  if (blank(where)) return errors::Fail("refusing to update without a condition");
  if (auto ok = checkColumns(model, set); !ok) return std::unexpected(ok.error());
  std::string assignments;
  std::vector<Value> params;
  auto add = [&](const std::string& column, Value v) {
    if (!assignments.empty()) assignments += ',';
    assignments += Quote(column) + "=?";
    params.push_back(std::move(v));
  };
  for (const auto& [column, value] : set) add(column, value);
  for (const Column& c : model.columns) {
    if (c.autoTime == Column::AutoTime::kUpdate && findValue(set, c.name) == nullptr) {
      add(c.name, TimeStamp(ex.dialect(), std::chrono::system_clock::now()));
    }
  }
  if (assignments.empty()) return errors::Fail("nothing to update");
  params.insert(params.end(), whereParams.begin(), whereParams.end());
  const std::string sql =
      "UPDATE " + Quote(model.table) + " SET " + assignments + " WHERE " + std::string(where);
  auto r = ex.Exec(sql, params);
  if (!r) return std::unexpected(r.error());
  return r->affected;
}

}  // namespace

DB::DB(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DB::~DB() = default;

// The connectivity check right after opening; its failure is also written to the statement log.
errors::Result<std::unique_ptr<DB>> DB::finishOpen(std::unique_ptr<Impl> impl,
                                                   std::source_location loc) {
  std::unique_ptr<DB> db(new DB(std::move(impl)));
  if (auto ping = db->Ping(); !ping) {
    db->impl_->log.Error(
        loc, fmt::format("failed to initialize database, got error {}", ping.error().Message()));
    return std::unexpected(ping.error());
  }
  return db;
}

errors::Result<std::unique_ptr<DB>> DB::OpenSqlite(const SqliteOptions& options, LogOptions log,
                                                   std::source_location loc) {
  auto first = detail::ConnectSqlite(options);
  if (!first) return std::unexpected(first.error());
  auto impl = std::make_unique<Impl>(
      Dialect::kSqlite, [options] { return detail::ConnectSqlite(options); }, std::move(log));
  impl->pool.AddIdle(std::move(*first));
  return finishOpen(std::move(impl), loc);
}

errors::Result<std::unique_ptr<DB>> DB::OpenMysql(const MysqlOptions& options, LogOptions log,
                                                  std::source_location loc) {
  auto first = detail::ConnectMysql(options);
  if (!first) return std::unexpected(first.error());
  auto impl = std::make_unique<Impl>(
      Dialect::kMysql, [options] { return detail::ConnectMysql(options); }, std::move(log));
  // Old MySQL servers (5.x before 5.6) have no fractional seconds; MariaDB always has them.
  const std::string version = (*first)->ServerVersion();
  const bool old = version.starts_with("5.") && !version.starts_with("5.6") &&
                   !version.starts_with("5.7") && version.find("MariaDB") == std::string::npos;
  impl->datetimePrecision = !old;
  impl->pool.AddIdle(std::move(*first));
  return finishOpen(std::move(impl), loc);
}

Dialect DB::dialect() const {
  return impl_->dialect;
}

void DB::SetMaxIdleConns(int n) {
  impl_->pool.SetMaxIdle(n);
}

void DB::SetMaxOpenConns(int n) {
  impl_->pool.SetMaxOpen(n);
}

void DB::SetConnMaxLifetime(std::chrono::nanoseconds d) {
  impl_->pool.SetMaxLifetime(d);
}

errors::Result<void> DB::Ping() {
  auto lease = impl_->pool.Acquire();
  if (!lease) return std::unexpected(lease.error());
  auto r = (*lease)->Ping();
  if (!r && !lease->fresh()) {
    // A reused connection may have been dropped by the server; a new one tells the truth.
    { detail::Pool::Lease dropped = std::move(*lease); }
    auto again = impl_->pool.Acquire(true);
    if (!again) return std::unexpected(again.error());
    r = (*again)->Ping();
  }
  if (!r) return std::unexpected(r.error().error);
  return {};
}

errors::Result<void> DB::AutoMigrate(std::span<const Model* const> models,
                                     std::source_location loc) {
  Executor ex(*impl_, loc);
  return detail::Migrate(ex, models);
}

errors::Result<std::vector<Row>> DB::Find(std::string_view table, std::string_view where,
                                          const std::vector<Value>& params,
                                          std::source_location loc) {
  Executor ex(*impl_, loc);
  auto r = ex.Query(selectSql(table, where), params);
  if (!r) return std::unexpected(r.error());
  return std::move(r->rows);
}

errors::Result<Row> DB::First(std::string_view table, std::string_view where,
                              const std::vector<Value>& params, std::source_location loc) {
  Executor ex(*impl_, loc);
  const std::string sql =
      selectSql(table, where) + " ORDER BY " + Quote(table) + "." + Quote("id") + " LIMIT 1";
  return ex.First(sql, params);
}

errors::Result<uint64_t> DB::Create(const Model& model, const Values& values,
                                    std::source_location loc) {
  Executor ex(*impl_, loc);
  return insert(ex, model, values);
}

errors::Result<int64_t> DB::Update(const Model& model, const Values& set, std::string_view where,
                                   const std::vector<Value>& params, std::source_location loc) {
  Executor ex(*impl_, loc);
  return update(ex, model, set, where, params);
}

errors::Result<uint64_t> DB::FirstOrCreate(const Model& model, std::string_view where,
                                           const std::vector<Value>& params, const Values& assign,
                                           std::source_location loc) {
  Executor ex(*impl_, loc);
  const std::string sql = selectSql(model.table, where) + " ORDER BY " + Quote(model.table) + "." +
                          Quote("id") + " LIMIT 1";
  auto found = ex.First(sql, params);
  if (!found) {
    if (!found.error().Is(errors::Kind::kNotFound)) return std::unexpected(found.error());
    return insert(ex, model, assign);
  }
  auto id = rowId(*found);
  if (!id) return std::unexpected(id.error());
  std::vector<Value> matchParams = params;
  matchParams.emplace_back(*id);
  std::string match = blank(where) ? std::string() : "(" + std::string(where) + ") AND ";
  match += Quote("id") + " = ?";
  auto changed = update(ex, model, assign, match, matchParams);
  if (!changed) return std::unexpected(changed.error());
  return *id;
}

errors::Result<int64_t> DB::Exec(std::string_view sql, const std::vector<Value>& params,
                                 std::source_location loc) {
  Executor ex(*impl_, loc);
  auto r = ex.Exec(sql, params);
  if (!r) return std::unexpected(r.error());
  return r->affected;
}

errors::Result<std::vector<Row>> DB::Query(std::string_view sql, const std::vector<Value>& params,
                                           std::source_location loc) {
  Executor ex(*impl_, loc);
  auto r = ex.Query(sql, params);
  if (!r) return std::unexpected(r.error());
  return std::move(r->rows);
}

}  // namespace orm

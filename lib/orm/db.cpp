// The database handle: opening either database, pool settings, the connectivity check, and the
// statements of a session (find, first, create, update, raw statements) built from record
// definitions.

#include <fmt/format.h>

#include "lib/orm/db_impl.hpp"

namespace orm {

// ---------------------------------------------------------------------------------------------
// DB

namespace {

using detail::Executor;
using detail::Quote;

// Compares names exactly, including case. The pointer refers into model.columns and is valid only
// as long as that vector is unchanged.
const Column* findColumn(const Model& model, std::string_view name) {
  for (const Column& c : model.columns) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Every column of `values` belongs to `model`, once.
errors::Result<void> checkColumns(const Model& model, const Values& values) {
  for (size_t i = 0; i < values.size(); ++i) {
    // insert walks the model's columns, not the given values, so an unknown name would be silently
    // dropped there without this check.
    if (findColumn(model, values[i].first) == nullptr) {
      return errors::Fail(fmt::format("table {} has no column {}", model.table, values[i].first));
    }
    // Comparing with the earlier entries is enough to meet each pair once; the quadratic cost is
    // small for the width of a table.
    for (size_t j = 0; j < i; ++j) {
      if (values[j].first == values[i].first) {
        return errors::Fail(fmt::format("column {} given twice", values[i].first));
      }
    }
  }
  return {};
}

// Returns a pointer so that a column left out (nullptr) can be told from one that was given,
// whatever value it holds.
const Value* findValue(const Values& values, std::string_view column) {
  for (const auto& [name, value] : values) {
    if (name == column) return &value;
  }
  return nullptr;
}

bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Only the table name is quoted. The condition goes in as written, so values belong in its ?
// marks; a blank condition selects the whole table.
std::string selectSql(std::string_view table, std::string_view where) {
  std::string sql = "SELECT * FROM " + Quote(table);
  if (!blank(where)) {
    sql += " WHERE ";
    sql += where;
  }
  return sql;
}

// Builds the column list, the marks and the parameters in one pass over the model, so the three
// stay in the same order. Returns the insert id that the executor reports.
errors::Result<uint64_t> insert(Executor& ex, const Model& model, const Values& values) {
  if (auto ok = checkColumns(model, values); !ok) return std::unexpected(ok.error());
  // Filled at the first automatic time column and reused, so all such columns of one new row carry
  // the same time.
  std::string now;
  std::string names, marks;
  std::vector<Value> params;
  for (const Column& c : model.columns) {
    const Value* v = findValue(values, c.name);
    // A column neither given nor automatic is left out of the statement, so the database applies
    // its own default. A given value takes precedence over the automatic time.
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
  // With no columns at all the two dialects need different forms: SQLite takes DEFAULT VALUES,
  // MySQL an empty column list with an empty value list.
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
  // Checked first, since a blank condition would otherwise touch every row. A caller who means all
  // rows has to say so with a condition that is always true.
  if (blank(where)) return errors::Fail("refusing to update without a condition");
  if (auto ok = checkColumns(model, set); !ok) return std::unexpected(ok.error());
  std::string assignments;
  std::vector<Value> params;
  // Adds the assignment and its parameter together, so marks and values cannot drift apart.
  auto add = [&](const std::string& column, Value v) {
    if (!assignments.empty()) assignments += ',';
    assignments += Quote(column) + "=?";
    params.push_back(std::move(v));
  };
  for (const auto& [column, value] : set) add(column, value);
  for (const Column& c : model.columns) {
    // Update-time columns are refreshed unless the caller set them. They are added even when `set`
    // is empty, so such a model then gets a statement changing only its times.
    if (c.autoTime == Column::AutoTime::kUpdate && findValue(set, c.name) == nullptr) {
      add(c.name, TimeStamp(ex.dialect(), std::chrono::system_clock::now()));
    }
  }
  if (assignments.empty()) return errors::Fail("nothing to update");
  // Marks are filled from left to right and SET precedes WHERE, so the condition's values must
  // come last: setting a and b where id=? gives the parameters a, b, id.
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
    // The log is reached through db, as impl was moved from above. On this path the handle is
    // destroyed on return, and the caller gets only the error.
    db->impl_->log.Error(
        loc, fmt::format("failed to initialize database, got error {}", ping.error().Message()));
    return std::unexpected(ping.error());
  }
  return db;
}

errors::Result<std::unique_ptr<DB>> DB::OpenSqlite(const SqliteOptions& options, LogOptions log,
                                                   std::source_location loc) {
  // Connecting before anything else is built reports unusable options at once.
  auto first = detail::ConnectSqlite(options);
  if (!first) return std::unexpected(first.error());
  // The pool's connect function outlives this call, so it holds its own copy of the options.
  auto impl = std::make_unique<Impl>(
      Dialect::kSqlite, [options] { return detail::ConnectSqlite(options); }, std::move(log));
  impl->pool.AddIdle(std::move(*first));
  return finishOpen(std::move(impl), loc);
}

errors::Result<std::unique_ptr<DB>> DB::OpenMysql(const MysqlOptions& options, LogOptions log,
                                                  std::source_location loc) {
  auto connector = detail::MysqlConnector::Make(options);
  if (!connector) return std::unexpected(connector.error());
  auto first = (*connector)->Connect();
  if (!first) return std::unexpected(first.error());
  // The lambda copies *connector, since the local result ends with this function while the pool
  // may still connect later.
  auto impl = std::make_unique<Impl>(
      Dialect::kMysql, [connector = *connector] { return connector->Connect(); }, std::move(log));
  // Old MySQL servers (5.x before 5.6) have no fractional seconds; MariaDB always has them.
  const std::string version = (*first)->ServerVersion();
  // "5.5.62" counts as old; "5.7.30" and "8.0.36" do not. "5.5.5-10.6.12-MariaDB" starts like an
  // old server, so the name has to be looked for as well.
  const bool old = version.starts_with("5.") && !version.starts_with("5.6") &&
                   !version.starts_with("5.7") && version.find("MariaDB") == std::string::npos;
  impl->datetimePrecision = !old;
  // Must follow the version query above, because the connection is moved away here.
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
  // Ping takes no location from its caller, so its statements are attributed to this line.
  return runner(std::source_location::current()).Ping();
}

// Ties an executor to this handle's Impl and to the source location it is to report.
Executor DB::runner(std::source_location loc) {
  return Executor(*impl_, loc);
}

errors::Result<void> DB::AutoMigrate(std::span<const Model* const> models,
                                     std::source_location loc) {
  Executor ex(*impl_, loc);
  return detail::Migrate(ex, models);
}

errors::Result<std::vector<Row>> Session::Find(std::string_view table, std::string_view where,
                                               const std::vector<Value>& params,
                                               std::source_location loc) {
  Executor ex = runner(loc);
  auto r = ex.Query(selectSql(table, where), params);
  if (!r) return std::unexpected(r.error());
  // The rows are a member of a local result, so without the move they would be copied.
  return std::move(r->rows);
}

errors::Result<Row> Session::First(std::string_view table, std::string_view where,
                                   const std::vector<Value>& params, std::source_location loc) {
  Executor ex = runner(loc);
  // Sorting by id makes "first" mean the lowest id, so the table must have a column of that name.
  // The table prefix keeps the sort column unambiguous.
  const std::string sql =
      selectSql(table, where) + " ORDER BY " + Quote(table) + "." + Quote("id") + " LIMIT 1";
  return ex.First(sql, params);
}

errors::Result<uint64_t> Session::Create(const Model& model, const Values& values,
                                         std::source_location loc) {
  Executor ex = runner(loc);
  return insert(ex, model, values);
}

// `params` fill only the marks in `where`; the values of `set` get marks of their own. Returns the
// number of rows affected.
errors::Result<int64_t> Session::Update(const Model& model, const Values& set,
                                        std::string_view where, const std::vector<Value>& params,
                                        std::source_location loc) {
  Executor ex = runner(loc);
  return update(ex, model, set, where, params);
}

// Runs the statement as given, without the column checks of Create and Update or their automatic
// times. Only the affected count is returned, not an insert id.
errors::Result<int64_t> Session::Exec(std::string_view sql, const std::vector<Value>& params,
                                      std::source_location loc) {
  Executor ex = runner(loc);
  auto r = ex.Exec(sql, params);
  if (!r) return std::unexpected(r.error());
  return r->affected;
}

// Like Find, but for a complete statement of the caller, such as a join or an aggregate.
errors::Result<std::vector<Row>> Session::Query(std::string_view sql,
                                                const std::vector<Value>& params,
                                                std::source_location loc) {
  Executor ex = runner(loc);
  auto r = ex.Query(sql, params);
  if (!r) return std::unexpected(r.error());
  return std::move(r->rows);
}

}  // namespace orm

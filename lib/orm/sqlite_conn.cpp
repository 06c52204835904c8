/*
 * Runs SQL on one SQLite database file and turns results and errors into the driver's types.
 * ConnectSqlite opens the file and gives the handle to a SqliteConn. Exec, Query and Ping go
 * through prepare, which takes a statement from the cache, binds the parameters and wraps it in a
 * Lent; they then step it to the end, and the Lent resets it for the next run. The handle is
 * opened without SQLite's own mutex, so a connection must not be used by two threads at once.
 */
#include <sqlite3.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "lib/orm/driver.hpp"

namespace orm::detail {
namespace {

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using DbHandle = std::unique_ptr<sqlite3, DbCloser>;
using StmtHandle = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// A failed statement. A busy or locked database (another connection holds the write lock past
// the busy timeout) is a conflict: the transaction may be run again.
StmtError failure(std::string message, bool executed, int rc = SQLITE_ERROR) {
  // Extended codes keep the primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
  // 0xff is 5, SQLITE_BUSY.
  const int primary = rc & 0xff;
  const bool conflict = primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
  return StmtError{errors::Error(std::move(message),
                                 conflict ? errors::Kind::kConflict : errors::Kind::kOther, rc),
                   false, executed};
}

// A comment after the closing semicolon counts as more text, so it makes the result false, while
// further semicolons pass.
bool onlyBlanks(const char* p, const char* end) {
  for (; p < end; ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != ';') return false;
  }
  return true;
}

// A prepared statement lent out of the connection's cache for one run: reset (which also ends
// any read it holds open) and cleared when the run is over.
class Lent {
 public:
  explicit Lent(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Lent(Lent&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
  Lent& operator=(Lent&&) = delete;
  ~Lent() {
    if (stmt_ != nullptr) {
      sqlite3_reset(stmt_);
      // sqlite3_reset keeps the bindings, so without this the cached statement would hold on to
      // its last parameters.
      sqlite3_clear_bindings(stmt_);
    }
  }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_;
};

// Statements kept prepared per connection, so that a pass that runs the same statement for
// every holder prepares it once. Bounded: past the limit the cache starts afresh.
constexpr size_t kCachedStatements = 64;

class SqliteConn final : public Conn {
 public:
  explicit SqliteConn(DbHandle db) : db_(std::move(db)) {}
  ~SqliteConn() override {
    cache_.clear();  // statements are finalized before the connection closes
  }

  StmtResult<ExecResult> Exec(std::string_view sql, const std::vector<Value>& params) override {
    auto stmt = prepare(sql, params);
    if (!stmt) return std::unexpected(stmt.error());
    // Taken before the run because SQLite's counter is a running total: 10 before and 13 after
    // means 3 changed rows, including those changed by triggers.
    const int64_t before = sqlite3_total_changes64(db_.get());
    int64_t rowsRead = 0;
    int rc;
    while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) ++rowsRead;
    if (rc != SQLITE_DONE) return std::unexpected(failure(sqlite3_errmsg(db_.get()), true, rc));
    ExecResult out;
    // A statement that returns rows, such as SELECT or INSERT with RETURNING, reports how many it
    // returned.
    out.affected = sqlite3_column_count(stmt->get()) > 0
                       ? rowsRead
                       : sqlite3_total_changes64(db_.get()) - before;
    // This is the last rowid inserted on the connection, so a statement that inserts nothing still
    // reports an earlier one.
    out.insertId = static_cast<uint64_t>(sqlite3_last_insert_rowid(db_.get()));
    return out;
  }

  StmtResult<QueryResult> Query(std::string_view sql, const std::vector<Value>& params) override {
    auto stmt = prepare(sql, params);
    if (!stmt) return std::unexpected(stmt.error());
    sqlite3_stmt* s = stmt->get();
    const int n = sqlite3_column_count(s);
    auto columns = std::make_shared<std::vector<std::string>>();
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(s, i);
      columns->emplace_back(name != nullptr ? name : "");
    }
    QueryResult out;
    out.columns = columns;
    int rc;
    // Every row is copied out before returning, because the statement is reset when stmt goes out
    // of scope.
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      std::vector<Value> values;
      values.reserve(static_cast<size_t>(n));
      for (int i = 0; i < n; ++i) values.push_back(read(s, i));
      out.rows.emplace_back(columns, std::move(values));
    }
    if (rc != SQLITE_DONE) return std::unexpected(failure(sqlite3_errmsg(db_.get()), true, rc));
    return out;
  }

  StmtResult<void> Ping() override {
    // Reading the schema version touches the file header, so a file that is not a database
    // fails here rather than at the first real statement.
    auto stmt = prepare("PRAGMA schema_version", {});
    if (!stmt) return std::unexpected(stmt.error());
    int rc;
    while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return std::unexpected(failure(sqlite3_errmsg(db_.get()), true, rc));
    return {};
  }

  bool Broken() const override { return false; }
  std::string ServerVersion() const override { return {}; }

 private:
  // The cached statement for `sql`, prepared now when it is not cached yet.
  StmtResult<sqlite3_stmt*> cached(std::string_view sql) {
    // The key is the exact SQL text; the cache stays the owner of the returned pointer.
    if (auto it = cache_.find(sql); it != cache_.end()) return it->second.get();
    if (sql.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
      return std::unexpected(failure("statement too long", false));
    }
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc =
        sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, &tail);
    StmtHandle stmt(raw);
    if (rc != SQLITE_OK) return std::unexpected(failure(sqlite3_errmsg(db_.get()), false, rc));
    // Blank or comment-only text prepares without error but yields no statement.
    if (!stmt) return std::unexpected(failure("empty statement", false));
    if (tail != nullptr && !onlyBlanks(tail, sql.data() + sql.size())) {
      return std::unexpected(failure("only one statement may be run at a time", false));
    }
    // Clearing finalizes all cached statements. None is in use here, since Exec, Query and Ping
    // each end their Lent before returning, and prepare borrows only after this call.
    if (cache_.size() >= kCachedStatements) cache_.clear();
    return cache_.emplace(std::string(sql), std::move(stmt)).first->second.get();
  }

  StmtResult<Lent> prepare(std::string_view sql, const std::vector<Value>& params) {
    auto raw = cached(sql);
    if (!raw) return std::unexpected(raw.error());
    // Wrapped before the checks below so that an early return also resets the statement and drops
    // the parameters bound so far.
    Lent stmt(*raw);
    const int expected = sqlite3_bind_parameter_count(stmt.get());
    if (static_cast<size_t>(expected) != params.size()) {
      return std::unexpected(failure(
          fmt::format("statement expects {} parameters, got {}", expected, params.size()), false));
    }
    for (size_t i = 0; i < params.size(); ++i) {
      const int index = static_cast<int>(i) + 1;
      int brc = SQLITE_OK;
      const Value& v = params[i];
      if (std::holds_alternative<std::monostate>(v)) {
        brc = sqlite3_bind_null(stmt.get(), index);
      } else if (const auto* i64 = std::get_if<int64_t>(&v)) {
        brc = sqlite3_bind_int64(stmt.get(), index, *i64);
      } else if (const auto* u64 = std::get_if<uint64_t>(&v)) {
        // 9223372036854775807 is the largest value that fits; one more would turn negative in the
        // cast, so it is refused.
        if (*u64 > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          return std::unexpected(
              failure(fmt::format("value {} does not fit an SQLite integer", *u64), false));
        }
        brc = sqlite3_bind_int64(stmt.get(), index, static_cast<int64_t>(*u64));
      } else if (const auto* d = std::get_if<double>(&v)) {
        brc = sqlite3_bind_double(stmt.get(), index, *d);
      } else {
        const std::string& s = std::get<std::string>(v);
        // The explicit length keeps NUL bytes inside the string, and SQLITE_TRANSIENT makes SQLite
        // take its own copy.
        brc = sqlite3_bind_text64(stmt.get(), index, s.data(), s.size(), SQLITE_TRANSIENT,
                                  SQLITE_UTF8);
      }
      if (brc != SQLITE_OK) return std::unexpected(failure(sqlite3_errmsg(db_.get()), false));
    }
    return stmt;
  }

  // The stored type of this cell decides, not the declared column type, so one column may give
  // different types from row to row. Strings are copied because SQLite's pointers do not outlast
  // the next step or reset.
  static Value read(sqlite3_stmt* s, int i) {
    switch (sqlite3_column_type(s, i)) {
      case SQLITE_INTEGER:
        return static_cast<int64_t>(sqlite3_column_int64(s, i));
      case SQLITE_FLOAT:
        return sqlite3_column_double(s, i);
      case SQLITE_TEXT: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
        // Asked after sqlite3_column_text, which may convert the value and so change its byte
        // length.
        const int bytes = sqlite3_column_bytes(s, i);
        return std::string(text != nullptr ? text : "", static_cast<size_t>(bytes));
      }
      case SQLITE_BLOB: {
        const auto* blob = static_cast<const char*>(sqlite3_column_blob(s, i));
        const int bytes = sqlite3_column_bytes(s, i);
        return blob != nullptr ? std::string(blob, static_cast<size_t>(bytes)) : std::string();
      }
      default:
        return std::monostate{};
    }
  }

  // Transparent lookup by string_view.
  struct Hash : std::hash<std::string_view> {
    using is_transparent = void;
  };
  DbHandle db_;
  std::unordered_map<std::string, StmtHandle, Hash, std::equal_to<>> cache_;
};

}  // namespace

errors::Result<std::unique_ptr<Conn>> ConnectSqlite(const SqliteOptions& options) {
  if (options.path.empty()) return errors::Fail("no database file path given");
  // c_str() would end at the NUL for SQLite, which would then open a different, shorter path.
  if (options.path.find('\0') != std::string::npos) {
    return errors::Fail("database file path contains a NUL byte");
  }
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(options.path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // A failed open can still leave a handle that must be closed, so it is owned before rc is
  // checked; it is null only when SQLite could not allocate it.
  DbHandle db(raw);
  if (rc != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc);
    if (db) {
      const int sysErr = sqlite3_system_errno(db.get());
      if (sysErr != 0) {
        char buf[256];
        message += fmt::format(": {}", strerror_r(sysErr, buf, sizeof buf));
      }
    }
    return errors::Fail(std::move(message));
  }
  sqlite3_extended_result_codes(db.get(), 1);
  // Clamped to the int SQLite takes: -5 becomes 0, which means no waiting, and values above the
  // int maximum become that maximum.
  const auto timeout = options.busyTimeout.count();
  sqlite3_busy_timeout(db.get(), timeout > std::numeric_limits<int>::max()
                                     ? std::numeric_limits<int>::max()
                                     : static_cast<int>(timeout < 0 ? 0 : timeout));
  return std::make_unique<SqliteConn>(std::move(db));
}

}  // namespace orm::detail

// The statement runner: leases a connection (or uses the transaction's), reconnects once when
// the server dropped an idle connection, measures each statement and writes it to the
// statement log.

#include "lib/orm/db_impl.hpp"

namespace orm::detail {

std::string Quote(std::string_view name) {
  std::string out = "`";
  for (const char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

template <typename T, typename Fn>
StmtResult<T> Executor::attempt(Fn&& fn, std::optional<Pool::Lease>* keep) {
  if (pinned_ != nullptr) return fn(**pinned_);
  auto lease = db_.pool.Acquire();
  if (!lease) return std::unexpected(StmtError{lease.error(), false, false});
  StmtResult<T> r = fn(**lease);
  if (!r && r.error().connectionLost && !r.error().executed && !lease->fresh()) {
    // The server dropped this idle connection before anything ran on it: give it back (it is
    // closed as broken) and run the statement once more on a new connection.
    { Pool::Lease dropped = std::move(*lease); }
    lease = db_.pool.Acquire(true);
    if (!lease) return std::unexpected(StmtError{lease.error(), false, false});
    r = fn(**lease);
  }
  if (r && keep != nullptr) keep->emplace(std::move(*lease));
  return r;
}

namespace {

using Clock = std::chrono::steady_clock;

// The statement's first keyword in lower case, for the observer ("select", "insert", ...).
std::string verbOf(std::string_view sql) {
  const auto start = sql.find_first_not_of(" \t\r\n(");
  std::string verb;
  for (size_t i = start; i < sql.size() && verb.size() < 16; ++i) {
    const char c = sql[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) break;
    verb += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return verb;
}

// Rows of a failed statement: unknown ("-") when it never ran.
int64_t failedRows(const StmtError& e) {
  return e.executed ? 0 : -1;
}

}  // namespace

template <typename T, typename Fn>
errors::Result<T> Executor::timed(std::string_view sql, const std::vector<Value>& params, Fn&& fn,
                                  std::chrono::nanoseconds& elapsed,
                                  std::optional<Pool::Lease>* keep) {
  const auto start = Clock::now();
  auto r = attempt<T>(std::forward<Fn>(fn), keep);
  elapsed = Clock::now() - start;
  if (db_.observer) db_.observer(verbOf(sql), r.has_value());
  if (!r) {
    db_.log.Trace(loc_, elapsed, sql, params, failedRows(r.error()), &r.error().error);
    return std::unexpected(r.error().error);
  }
  return std::move(*r);
}

errors::Result<ExecResult> Executor::Exec(std::string_view sql, const std::vector<Value>& params,
                                          std::optional<Pool::Lease>* keep) {
  std::chrono::nanoseconds elapsed{};
  auto r = timed<ExecResult>(
      sql, params, [&](Conn& c) { return c.Exec(sql, params); }, elapsed, keep);
  if (r) db_.log.Trace(loc_, elapsed, sql, params, r->affected, nullptr);
  return r;
}

errors::Result<QueryResult> Executor::Query(std::string_view sql,
                                            const std::vector<Value>& params) {
  std::chrono::nanoseconds elapsed{};
  auto r = timed<QueryResult>(
      sql, params, [&](Conn& c) { return c.Query(sql, params); }, elapsed, nullptr);
  if (r) db_.log.Trace(loc_, elapsed, sql, params, static_cast<int64_t>(r->rows.size()), nullptr);
  return r;
}

errors::Result<Row> Executor::First(std::string_view sql, const std::vector<Value>& params) {
  std::chrono::nanoseconds elapsed{};
  auto r = timed<QueryResult>(
      sql, params, [&](Conn& c) { return c.Query(sql, params); }, elapsed, nullptr);
  if (!r) return std::unexpected(r.error());
  if (r->rows.empty()) {
    errors::Error notFound("record not found", errors::Kind::kNotFound);
    db_.log.Trace(loc_, elapsed, sql, params, 0, &notFound);
    return std::unexpected(std::move(notFound));
  }
  db_.log.Trace(loc_, elapsed, sql, params, static_cast<int64_t>(r->rows.size()), nullptr);
  return std::move(r->rows.front());
}

errors::Result<void> Executor::Ping() {
  auto r = attempt<void>([](Conn& c) { return c.Ping(); }, nullptr);
  if (!r) return std::unexpected(r.error().error);
  return {};
}

}  // namespace orm::detail

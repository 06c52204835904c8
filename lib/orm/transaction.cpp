// Transactions: one connection of the pool held from BEGIN to COMMIT or ROLLBACK, rolled back
// when the guard goes away unfinished.

#include <algorithm>
#include <random>
#include <thread>

#include "lib/orm/db_impl.hpp"

namespace orm {

namespace detail {

errors::Result<Transaction> BeginTransaction(DB::Impl& db, std::source_location loc) {
  std::optional<Pool::Lease> lease;
  auto begun = Executor(db, loc).Exec(
      db.dialect == Dialect::kSqlite ? "BEGIN IMMEDIATE" : "START TRANSACTION", {}, &lease);
  if (!begun) return std::unexpected(begun.error());
  return Transaction(
      std::make_unique<Transaction::State>(Transaction::State{db, std::move(*lease)}));
}

Executor TransactionRunner(Transaction& tx, std::source_location loc) {
  return tx.runner(loc);
}

bool WaitBeforeRetry(const RetryPolicy& policy, int nextTry) {
  using std::chrono::milliseconds;
  const int doublings = std::clamp(nextTry - 2, 0, 20);
  const int64_t ceiling =
      std::min(policy.maxWait.count(), policy.firstWait.count() * (int64_t{1} << doublings));
  thread_local std::mt19937_64 random{std::random_device{}()};
  const milliseconds wait{
      std::uniform_int_distribution<int64_t>(0, std::max<int64_t>(ceiling, 0))(random)};
  if (policy.wait) return policy.wait(wait);
  std::this_thread::sleep_for(wait);
  return true;
}

}  // namespace detail

Transaction::Transaction(std::unique_ptr<State> state) : state_(std::move(state)) {}

Transaction::Transaction(Transaction&& other) noexcept = default;

Transaction::~Transaction() {
  if (state_ && state_->active) (void)Rollback();
}

bool Retryable(const errors::Error& e) {
  return e.Is(errors::Kind::kConflict) || e.Is(errors::Kind::kTransport);
}

errors::Result<Transaction> Transaction::Begin(DB& db, std::source_location loc) {
  return detail::BeginTransaction(*db.impl_, loc);
}

Dialect Transaction::dialect() const {
  return state_->db.dialect;
}

bool Transaction::Active() const {
  return state_ && state_->active;
}

detail::Executor Transaction::runner(std::source_location loc) {
  return detail::Executor(state_->db, loc, &state_->lease);
}

errors::Result<void> Transaction::Commit(std::source_location loc) {
  if (!Active()) return errors::Fail("transaction already ended");
  auto r = runner(loc).Exec("COMMIT");
  if (!r) {
    // SQLite keeps a transaction open after a failed COMMIT (SQLITE_BUSY); end it so that
    // nothing of it survives and the connection goes back clean.
    (void)Rollback(loc);
    return std::unexpected(r.error());
  }
  state_->active = false;
  return {};
}

errors::Result<void> Transaction::Rollback(std::source_location loc) {
  if (!Active()) return errors::Fail("transaction already ended");
  state_->active = false;
  // A connection that the server dropped has lost the transaction with it; there is nothing to
  // roll back, and the pool closes the connection.
  if (state_->lease->Broken()) return {};
  auto r = runner(loc).Exec("ROLLBACK");
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace orm

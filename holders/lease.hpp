#pragma once
// One writer per chain: the lease in `scanner_leases`.
//
// Several instances of the service may run for one chain on one database (a rolling deploy, a
// second replica, a restart before the old process is gone). Only the instance that holds the
// chain's lease scans and writes; the others wait as standbys and take the lease over when it
// runs out (the holder died) or is released (the holder stopped gracefully).
//
// The lease is a plain row, so that it works alike on SQLite, one MariaDB server and a Galera
// cluster (whose named locks are local to one node):
// - taking it is a compare-and-set on the row's renewal counter, so two standbys never both
//   take an expired lease;
// - the holder renews it from a thread of its own (LeaseKeeper), so a long scan keeps it;
// - a standby takes it over only when it has seen no renewal for a whole lease period on its own
//   monotonic clock (or the lease was released, or its holder's process is gone from this host),
//   whatever the wall clocks say;
// - fencing: every write transaction last updates the holder's own lease row and needs that
//   update to touch one row (Fence); last, so that a long transaction never holds the row's lock
//   while the keeper renews the lease. An instance that lost the lease (paused longer than the
//   lease, cut off from the database) finds the row in another's name, rolls back and never
//   writes again until it holds the lease once more. On Galera the two updates of the row
//   conflict at certification, so one of the two transactions is refused.
//
// Expiry times are the instances' wall clocks in Unix milliseconds, for people reading the row;
// the take-over does not depend on them.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "lib/errors/errors.hpp"

namespace orm {
class DB;
class Session;
}  // namespace orm

namespace models {
struct ScannerLease;
}  // namespace models

namespace holders {

/// An instance of the service as a lease row names it.
struct LeaseHolder {
  std::string instance;  ///< random id, new for every start
  std::string host;      ///< host name
  int64_t pid = 0;       ///< process id on that host
  /// The boot id and PID namespace the pid belongs to: two holders with the same host name are
  /// the same host's processes only where these match (containers that share the host's
  /// network share its name, not its processes).
  std::string ns;
  /// "host <host>, pid <pid>, instance <first 8 characters of the id>", for log lines.
  std::string Describe() const;
};

/// This process: the host's name, its pid with its boot id and PID namespace, and a new random
/// instance id.
LeaseHolder ThisInstance();

/// Whether `db`'s tables can carry a lease: `scanner_leases` has a unique index on `chain_id`
/// alone (without it two instances that start together both insert a lease row and both write)
/// and, on MySQL, the service's tables use a transactional engine (the fence and the writes
/// commit or roll back together). The error says what is missing.
errors::Result<void> CheckLeaseTables(orm::DB& db);

/// What an attempt to take the lease found.
struct LeaseState {
  bool held = false;       ///< this instance holds the lease now
  bool takenOver = false;  ///< held, after another instance had it (run out or released)
  /// takenOver from an instance that had released it before this one ever waited for it (a
  /// restart or a rolling deploy with a graceful stop), not from one that held it meanwhile.
  bool restarted = false;
  /// held and takenOver: the instance that had it before; not held: the instance that holds it.
  LeaseHolder other;
};

/// The lease of one chain for this instance.
class Lease {
 public:
  /// Milliseconds now: the wall clock (Unix milliseconds) for expiry times, the monotonic clock
  /// for how long a standby has seen no renewal, unless a test says otherwise.
  using Now = std::function<int64_t()>;

  /// The lease of `chainID` on `db` for `self`, lasting `ttl` from each renewal. `db` must
  /// outlive the lease. A test's `now` serves as both clocks.
  Lease(orm::DB& db, int64_t chainID, std::chrono::milliseconds ttl, LeaseHolder self,
        Now now = {});

  /// Takes the lease when nobody holds it, it was released, its holder ran on this host and its
  /// process is gone (a crash and a restart), or this instance has seen the row unrenewed for a
  /// whole lease period (earlier calls count: a standby calls it again and again), or renews it
  /// when this instance holds it already; otherwise says who holds it. An error: the database could
  /// not be asked (the table missing, the server gone).
  errors::Result<LeaseState> TryAcquire();
  /// Extends the lease this instance holds. errors::Kind::kLeaseLost when another instance
  /// holds it now (Held() is false from then on); other errors: the database could not be asked.
  errors::Result<void> Renew();
  /// Run last inside every write transaction (`tx`), before its commit: updates this instance's
  /// lease row (which also extends it) and fails with errors::Kind::kLeaseLost unless that
  /// touched one row.
  errors::Result<void> Fence(orm::Session& tx);
  /// Gives the lease up, so that a standby takes over at once. Failures are ignored: the lease
  /// then runs out on its own.
  void Release();

  /// False once a renewal or a fence found the lease in another instance's name, or before it
  /// was taken.
  bool Held() const { return held_.load(); }
  const LeaseHolder& Self() const { return self_; }
  std::chrono::milliseconds Ttl() const { return ttl_; }

 private:
  int64_t expiry() const;
  // The row as this standby last saw it, and when (monotonic), for the take-over rule.
  struct Seen {
    std::string instance;
    uint64_t renewals = 0;
    int64_t since = 0;
  };
  // Whether another's row has gone unrenewed for a whole lease period as this instance saw it.
  bool unrenewedForALease(const models::ScannerLease& row);
  // The row's holder ran on this host and its process no longer exists.
  bool goneFromThisHost(const models::ScannerLease& row) const;

  orm::DB& db_;
  int64_t chainID_;
  std::chrono::milliseconds ttl_;
  LeaseHolder self_;
  Now now_;
  Now monotonic_;
  std::optional<Seen> seen_;
  bool waited_ = false;  // this instance found the lease held by another at least once
  std::atomic<bool> held_{false};
};

/// Renews a lease every `every` on a thread of its own until it is destroyed or the lease is
/// lost. A renewal that fails because the database cannot be reached is tried again at the next
/// turn; the lease is given up only when the database shows it in another instance's name.
class LeaseKeeper {
 public:
  LeaseKeeper(Lease& lease, std::chrono::milliseconds every);
  /// Stops the thread and waits for it (at most one renewal in progress).
  ~LeaseKeeper();
  LeaseKeeper(const LeaseKeeper&) = delete;
  LeaseKeeper& operator=(const LeaseKeeper&) = delete;

 private:
  void run(std::chrono::milliseconds every);

  Lease& lease_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace holders

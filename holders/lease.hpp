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
// - fencing: every write transaction first updates the holder's own lease row and needs that
//   update to touch one row (Fence). An instance that lost the lease (paused longer than the
//   lease, cut off from the database) finds the row in another's name, rolls back and never
//   writes again until it holds the lease once more. On Galera the two updates of the row
//   conflict at certification, so one of the two transactions is refused.
//
// Expiry times are the instances' wall clocks in Unix milliseconds: hosts that share a database
// must keep their clocks in step (NTP), or a lease lasts longer or shorter by the difference.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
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
  /// "host <host>, pid <pid>, instance <first 8 characters of the id>", for log lines.
  std::string Describe() const;
};

/// This process: the host's name, its pid and a new random instance id.
LeaseHolder ThisInstance();

/// What an attempt to take the lease found.
struct LeaseState {
  bool held = false;       ///< this instance holds the lease now
  bool takenOver = false;  ///< held, after another instance had it (run out or released)
  /// held and takenOver: the instance that had it before; not held: the instance that holds it.
  LeaseHolder other;
};

/// The lease of one chain for this instance.
class Lease {
 public:
  /// Unix milliseconds now; the wall clock unless a test says otherwise.
  using Now = std::function<int64_t()>;

  /// The lease of `chainID` on `db` for `self`, lasting `ttl` from each renewal. `db` must
  /// outlive the lease.
  Lease(orm::DB& db, int64_t chainID, std::chrono::milliseconds ttl, LeaseHolder self,
        Now now = {});

  /// Takes the lease when nobody holds it, it has run out or it was released, or its holder ran
  /// on this host and its process is gone (a crash and a restart), or renews it when this
  /// instance holds it already; otherwise says who holds it. An error: the database could
  /// not be asked (the table missing, the server gone).
  errors::Result<LeaseState> TryAcquire();
  /// Extends the lease this instance holds. errors::Kind::kLeaseLost when another instance
  /// holds it now (Held() is false from then on); other errors: the database could not be asked.
  errors::Result<void> Renew();
  /// Run first inside every write transaction (`tx`): updates this instance's lease row (which
  /// also extends it) and fails with errors::Kind::kLeaseLost unless that touched one row.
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
  // The row's holder ran on this host and its process no longer exists.
  bool goneFromThisHost(const models::ScannerLease& row) const;

  orm::DB& db_;
  int64_t chainID_;
  std::chrono::milliseconds ttl_;
  LeaseHolder self_;
  Now now_;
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

#include "holders/lease.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <limits>
#include <random>

#include <fmt/format.h>

#include "lib/orm/orm.hpp"
#include "models/holder.hpp"

namespace holders {

namespace {

using models::ScannerLease;

int64_t wallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

LeaseHolder holderOf(const ScannerLease& row) {
  return LeaseHolder{row.InstanceID, row.HolderHost, row.HolderPID};
}

// The chain's lease row; kNotFound when there is none.
errors::Result<ScannerLease> readRow(orm::Session& db, int64_t chainID) {
  auto row = db.First(ScannerLease::TableName(), "chain_id = ?", {chainID});
  if (!row) return std::unexpected(row.error());
  return ScannerLease::FromRow(*row);
}

std::string timeStamp(orm::Session& db) {
  return orm::TimeStamp(db.dialect(), std::chrono::system_clock::now());
}

}  // namespace

bool Lease::goneFromThisHost(const models::ScannerLease& row) const {
  // A holder on this host whose process no longer exists (the service crashed and was started
  // again) cannot renew its lease: waiting for it to run out would only delay the restart.
  if (row.HolderHost != self_.host || row.HolderPID <= 0 || row.HolderPID == self_.pid) {
    return false;
  }
  if (row.HolderPID > std::numeric_limits<pid_t>::max()) return false;
  return ::kill(static_cast<pid_t>(row.HolderPID), 0) != 0 && errno == ESRCH;
}

std::string LeaseHolder::Describe() const {
  return fmt::format("host {}, pid {}, instance {}", host, pid, instance.substr(0, 8));
}

LeaseHolder ThisInstance() {
  std::array<char, HOST_NAME_MAX + 1> name{};
  std::string host = "unknown";
  if (::gethostname(name.data(), name.size() - 1) == 0 && name[0] != '\0') host = name.data();
  std::random_device random;
  std::string instance;
  for (int i = 0; i < 4; ++i) instance += fmt::format("{:08x}", random());
  return LeaseHolder{std::move(instance), std::move(host), static_cast<int64_t>(::getpid())};
}

Lease::Lease(orm::DB& db, int64_t chainID, std::chrono::milliseconds ttl, LeaseHolder self, Now now)
    : db_(db),
      chainID_(chainID),
      ttl_(ttl),
      self_(std::move(self)),
      now_(now ? std::move(now) : Now(wallClockMs)) {}

int64_t Lease::expiry() const {
  return now_() + ttl_.count();
}

errors::Result<LeaseState> Lease::TryAcquire() {
  // Two rounds at most: a row that another instance inserted or took between our read and our
  // write is read again once, and then reported as it stands.
  for (int round = 0; round < 2; ++round) {
    auto row = readRow(db_, chainID_);
    if (!row && !row.error().Is(errors::Kind::kNotFound)) return std::unexpected(row.error());
    if (!row) {
      // No lease row for the chain yet: insert ours; when another instance inserted one first,
      // the unique index keeps ours out and the next round reads theirs.
      const std::string sql = fmt::format(
          "INSERT {} INTO `scanner_leases` (`chain_id`,`instance_id`,`holder_host`,`holder_pid`,"
          "`expires_at`,`renewals`,`updated_at`) VALUES (?,?,?,?,?,0,?)",
          db_.dialect() == orm::Dialect::kSqlite ? "OR IGNORE" : "IGNORE");
      auto inserted = db_.Exec(
          sql, {chainID_, self_.instance, self_.host, self_.pid, expiry(), timeStamp(db_)});
      if (inserted && *inserted == 1) {
        held_ = true;
        return LeaseState{.held = true, .takenOver = false, .other = {}};
      }
      continue;
    }
    const bool ours = row->InstanceID == self_.instance;
    if (!ours && row->ExpiresAt > now_() && !goneFromThisHost(*row)) {
      held_ = false;
      return LeaseState{.held = false, .other = holderOf(*row)};
    }
    // Ours already, or run out or released: take it, provided that nobody renewed or took it
    // since the read (the renewal counter changes with every write of the row).
    auto taken = db_.Exec(
        "UPDATE `scanner_leases` SET `instance_id` = ?, `holder_host` = ?, `holder_pid` = ?, "
        "`expires_at` = ?, `renewals` = `renewals` + 1, `updated_at` = ? "
        "WHERE `chain_id` = ? AND `instance_id` = ? AND `renewals` = ?",
        {self_.instance, self_.host, self_.pid, expiry(), timeStamp(db_), chainID_, row->InstanceID,
         row->Renewals});
    if (!taken) return std::unexpected(taken.error());
    if (*taken == 1) {
      held_ = true;
      if (ours) return LeaseState{.held = true, .takenOver = false, .other = {}};
      return LeaseState{.held = true, .takenOver = true, .other = holderOf(*row)};
    }
  }
  auto row = readRow(db_, chainID_);
  if (!row) return std::unexpected(row.error());
  held_ = row->InstanceID == self_.instance;
  return LeaseState{.held = held_.load(), .other = holderOf(*row)};
}

errors::Result<void> Lease::Renew() {
  return Fence(db_);
}

errors::Result<void> Lease::Fence(orm::Session& tx) {
  auto renewed = tx.Exec(
      "UPDATE `scanner_leases` SET `expires_at` = ?, `renewals` = `renewals` + 1, "
      "`updated_at` = ? WHERE `chain_id` = ? AND `instance_id` = ?",
      {expiry(), timeStamp(tx), chainID_, self_.instance});
  if (!renewed) return std::unexpected(renewed.error());
  if (*renewed != 1) {
    held_ = false;
    return errors::Fail(fmt::format("another instance holds the lease of chain {}", chainID_),
                        errors::Kind::kLeaseLost);
  }
  return {};
}

void Lease::Release() {
  held_ = false;
  (void)db_.Exec(
      "UPDATE `scanner_leases` SET `expires_at` = 0, `renewals` = `renewals` + 1, "
      "`updated_at` = ? WHERE `chain_id` = ? AND `instance_id` = ?",
      {timeStamp(db_), chainID_, self_.instance});
}

LeaseKeeper::LeaseKeeper(Lease& lease, std::chrono::milliseconds every)
    : lease_(lease), thread_([this, every] { run(every); }) {}

LeaseKeeper::~LeaseKeeper() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void LeaseKeeper::run(std::chrono::milliseconds every) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (wake_.wait_for(lock, every, [this] { return stop_; })) return;
    lock.unlock();
    auto renewed = lease_.Renew();
    lock.lock();
    if (!renewed && renewed.error().Is(errors::Kind::kLeaseLost)) return;
  }
}

}  // namespace holders

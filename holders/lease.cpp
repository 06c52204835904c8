#include "holders/lease.hpp"

#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <fstream>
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
  return LeaseHolder{row.InstanceID, row.HolderHost, row.HolderPID, row.HolderNS};
}

int64_t monotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The first line of a small file, without its line feed; empty when it cannot be read.
std::string firstLine(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// This process's boot id and PID namespace, "<boot id>/pid:[<inode>]"; empty when either cannot
// be read (then no other holder is ever judged gone from this host).
std::string namespaceOfThisProcess() {
  const std::string boot = firstLine("/proc/sys/kernel/random/boot_id");
  std::array<char, 64> link{};
  const ssize_t n = ::readlink("/proc/self/ns/pid", link.data(), link.size() - 1);
  if (boot.empty() || n <= 0) return "";
  return boot + "/" + std::string(link.data(), static_cast<size_t>(n));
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
  // Only a process of the same boot and PID namespace: the same host name may be another
  // container's, whose pids mean other processes.
  if (row.HolderHost != self_.host || row.HolderPID <= 0 || row.HolderPID == self_.pid ||
      self_.ns.empty() || row.HolderNS != self_.ns) {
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
  return LeaseHolder{std::move(instance), std::move(host), static_cast<int64_t>(::getpid()),
                     namespaceOfThisProcess()};
}

Lease::Lease(orm::DB& db, int64_t chainID, std::chrono::milliseconds ttl, LeaseHolder self, Now now)
    : db_(db),
      chainID_(chainID),
      ttl_(ttl),
      self_(std::move(self)),
      now_(now ? now : Now(wallClockMs)),
      monotonic_(now ? std::move(now) : Now(monotonicMs)) {}

bool Lease::unrenewedForALease(const ScannerLease& row) {
  const int64_t at = monotonic_();
  if (!seen_ || seen_->instance != row.InstanceID || seen_->renewals != row.Renewals) {
    seen_ = Seen{row.InstanceID, row.Renewals, at};
    return false;
  }
  return at - seen_->since >= ttl_.count();
}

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
          "`holder_ns`,`expires_at`,`renewals`,`updated_at`) VALUES (?,?,?,?,?,?,0,?)",
          db_.dialect() == orm::Dialect::kSqlite ? "OR IGNORE" : "IGNORE");
      auto inserted = db_.Exec(sql, {chainID_, self_.instance, self_.host, self_.pid, self_.ns,
                                     expiry(), timeStamp(db_)});
      if (inserted && *inserted == 1) {
        held_ = true;
        return LeaseState{.held = true, .takenOver = false, .other = {}};
      }
      continue;
    }
    const bool ours = row->InstanceID == self_.instance;
    const bool released = row->ExpiresAt == 0;
    // Every look counts towards the take-over rule, so it is asked before the other reasons.
    const bool unrenewed = !ours && unrenewedForALease(*row);
    if (!ours && !released && !unrenewed && !goneFromThisHost(*row)) {
      waited_ = true;
      held_ = false;
      return LeaseState{.held = false, .other = holderOf(*row)};
    }
    // Ours already, or run out or released: take it, provided that nobody renewed or took it
    // since the read (the renewal counter changes with every write of the row).
    auto taken = db_.Exec(
        "UPDATE `scanner_leases` SET `instance_id` = ?, `holder_host` = ?, `holder_pid` = ?, "
        "`holder_ns` = ?, `expires_at` = ?, `renewals` = `renewals` + 1, `updated_at` = ? "
        "WHERE `chain_id` = ? AND `instance_id` = ? AND `renewals` = ?",
        {self_.instance, self_.host, self_.pid, self_.ns, expiry(), timeStamp(db_), chainID_,
         row->InstanceID, row->Renewals});
    if (!taken) return std::unexpected(taken.error());
    if (*taken == 1) {
      held_ = true;
      seen_.reset();
      if (ours) return LeaseState{.held = true, .takenOver = false, .other = {}};
      // Found released without having waited for it: the instance before stopped gracefully
      // and this one took its place (a restart, a rolling deploy), not a take-over.
      const bool restarted = released && !waited_;
      return LeaseState{
          .held = true, .takenOver = true, .restarted = restarted, .other = holderOf(*row)};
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

errors::Result<void> CheckLeaseTables(orm::DB& db) {
  // A unique index on chain_id alone.
  bool unique = false;
  if (db.dialect() == orm::Dialect::kSqlite) {
    auto indexes = db.Query("SELECT `name`, `unique` FROM pragma_index_list('scanner_leases')");
    if (!indexes) {
      return errors::Wrap("cannot read the indexes of scanner_leases: ", indexes.error());
    }
    for (const orm::Row& index : *indexes) {
      if (index.Get<int64_t>("unique").value_or(0) != 1) continue;
      auto name = index.Get<std::string>("name");
      if (!name) continue;
      auto columns = db.Query("SELECT `name` FROM pragma_index_info(?)", {*name});
      if (columns && columns->size() == 1 &&
          columns->front().Get<std::string>("name").value_or("") == "chain_id") {
        unique = true;
      }
    }
  } else {
    const auto text = [](const orm::Row& row, std::string_view column) {
      auto v = row.Text(column);
      return v && *v ? **v : std::string();
    };
    auto indexes = db.Query(
        "SELECT `INDEX_NAME` AS `name`, MIN(`NON_UNIQUE`) AS `non_unique`, COUNT(*) AS `columns`, "
        "MAX(`COLUMN_NAME`) AS `column_name` FROM information_schema.`STATISTICS` "
        "WHERE `TABLE_SCHEMA` = DATABASE() AND `TABLE_NAME` = 'scanner_leases' "
        "GROUP BY `INDEX_NAME`");
    if (!indexes) {
      return errors::Wrap("cannot read the indexes of scanner_leases: ", indexes.error());
    }
    for (const orm::Row& index : *indexes) {
      if (text(index, "non_unique") == "0" && text(index, "columns") == "1" &&
          text(index, "column_name") == "chain_id") {
        unique = true;
      }
    }
    // A transactional engine for every table of the service that exists.
    auto engines = db.Query(
        "SELECT `TABLE_NAME` AS `name`, `ENGINE` AS `engine` FROM information_schema.`TABLES` "
        "WHERE `TABLE_SCHEMA` = DATABASE() AND `TABLE_NAME` IN ('holder_snapshots', "
        "'scanner_state', 'scanner_leases', 'scanner_blocks', 'scanner_block_holders', "
        "'scanner_unread_holders', 'scanner_rotation')");
    if (!engines) return errors::Wrap("cannot read the engines of the tables: ", engines.error());
    for (const orm::Row& table : *engines) {
      const std::string engine = text(table, "engine");
      std::string lower = engine;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower != "innodb") {
        return errors::Fail(fmt::format(
            "table {} uses the engine {}, which has no transactions: the lease's fence could not "
            "keep another instance's writes out; convert it (ALTER TABLE ... ENGINE=InnoDB)",
            text(table, "name"), engine.empty() ? "(none)" : engine));
      }
    }
  }
  if (!unique) {
    return errors::Fail(
        "scanner_leases has no unique index on chain_id alone: two instances could both take the "
        "lease and both write; create it (CREATE UNIQUE INDEX idx_scanner_leases_chain_id ON "
        "scanner_leases (chain_id)) with a user that may");
  }
  return {};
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

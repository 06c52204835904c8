#pragma once
// What the scanner keeps in the database, on the database the caller hands in: the chain's
// progress record in `scanner_state` and the holders' rows in `holder_snapshots`.
//
// Failures are never fatal here: the progress record is best effort (the scan goes on and the
// next scan writes it again), and a refresh pass reports how many of its rows it saved.
//
// Rows belong to their chain: several services (one per chain) may share the tables, and a
// store reads, updates and counts only the rows of its own chain. Every write transaction runs
// the fence last (the proof that this instance still holds the chain's lease), and is run
// again from its lookup when the database asks for that (a deadlock, a Galera certification
// conflict, a failover).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "holders/chain_state.hpp"
#include "lib/errors/errors.hpp"
#include "lib/eth/eth.hpp"
#include "lib/orm/orm.hpp"
#include "models/holder.hpp"

namespace holders {

/// One holder's balance, to be saved by a refresh pass: a holder's row gets it, zero included;
/// a holder without a row gets one only for a balance that is not zero. Compact, since a pass may
/// write a million of them: the texts of the row are made as its statement is.
struct SnapshotWrite {
  eth::Address holder{};
  /// The holder's registry text when that is not the checksum text of `holder` (a row that
  /// another writer stored); null otherwise. Must outlive the write.
  const std::string* text = nullptr;
  eth::Hash balance{};    ///< the balance, a 256-bit big-endian number
  int64_t firstSeen = 0;  ///< Unix seconds, used when the row is new

  /// The holder_address text: `*text`, else the checksum text of `holder`.
  std::string HolderText() const;
};

/// The writes of a refresh pass, handed to its save while later ones may still be coming: the
/// save writes them in order and waits for more until the feed is closed. One thread adds,
/// another saves.
class SnapshotFeed {
 public:
  /// An open feed. With its transaction open, a save waits at most `patience` at a time for
  /// more writes; then it gives up (kTimeout, nothing kept) and WaitedTooLong() tells, so that a
  /// transaction never stays open for long on a pass whose reads are slow.
  explicit SnapshotFeed(std::chrono::milliseconds patience = std::chrono::milliseconds::max());
  /// A closed feed of `writes`.
  explicit SnapshotFeed(std::span<const SnapshotWrite> writes);

  /// Appends writes; nothing once the feed is closed or abandoned.
  void Add(std::span<const SnapshotWrite> writes);
  /// No more writes come: the save writes what it has and commits.
  void Close();
  /// The pass is given up: a save waiting for writes, or asking later, fails as cancelled, and
  /// nothing of it is kept. Does nothing to a closed feed.
  void Abandon();
  /// Waits, however long, until the feed holds a write (true) or is closed without one
  /// (false); an error once it is abandoned. No transaction is open while a save waits here.
  errors::Result<bool> AnyWrite();
  /// The writes [from, from + most) into `out` (replacing its contents), waiting until they are
  /// all there or the feed is closed (then fewer, none at its end); an error once the feed is
  /// abandoned.
  errors::Result<void> Take(size_t from, size_t most, std::vector<SnapshotWrite>& out);
  /// A save gave up waiting for writes (see the constructor).
  bool WaitedTooLong();

 private:
  std::chrono::milliseconds patience_ = std::chrono::milliseconds::max();
  bool waitedTooLong_ = false;
  std::mutex mu_;
  std::condition_variable more_;
  std::deque<SnapshotWrite> writes_;
  bool closed_ = false;
  bool abandoned_ = false;
};

/// The token of a refresh pass, as stored in each row.
struct SnapshotToken {
  std::string tokenType;     ///< "YT-A", "YT-B", "YT-C" or "ytLP"
  std::string tokenAddress;  ///< the contract address text as configured
};

/// What a refresh pass wrote.
struct SavedRows {
  size_t inserted = 0;
  size_t updated = 0;
  size_t Total() const { return inserted + updated; }
};

/// What a store adds to each write transaction.
struct StoreOptions {
  /// Runs last in every write transaction, just before its commit; its failure
  /// (errors::Kind::kLeaseLost: another instance writes this chain now) rolls the transaction
  /// back. Last, so that the lease row is locked only for the commit: a pass that writes for
  /// longer than the lease never keeps the lease's renewal waiting. Empty: no fence.
  std::function<errors::Result<void>(orm::Session&)> fence{};
  /// How a write transaction that the database asks to run again is retried.
  orm::RetryPolicy retry{};
};

/// The scanner's two tables for one chain.
class Store {
 public:
  Store(orm::DB& db, int64_t chainID, StoreOptions options = {})
      : db_(db), chainID_(chainID), options_(std::move(options)) {}

  /// The stored progress of the chain; 0 when there is none or it cannot be read.
  uint64_t LoadProgress();
  /// The stored progress of the chain, 0 when there is none; the failure of a read that failed
  /// (so that a passing database error is not taken for "no progress").
  errors::Result<uint64_t> ReadProgress();
  /// What the chain keeps beside its progress (chain_state.hpp); rows that cannot be read are
  /// left out. The failure of a read that failed.
  errors::Result<ChainState> LoadChainState();
  /// Writes the progress as SaveProgress(block) does, and in the same fenced transaction what is
  /// kept beside it. Unlike the progress row's own statements, a statement of the rest that
  /// fails rolls the whole transaction back: the error (nothing was written), so that the
  /// progress never moves past something that was not kept.
  errors::Result<void> SaveProgress(const ProgressWrite& write);

  /// Makes the chain's `scanner_state` row hold `block`, creating the row when missing: the
  /// first row of the chain (by id) is updated in place (chain_id, and last_scanned_block
  /// unless `block` is 0) or a row is inserted; then the row, by its id, gets `block`. The
  /// second step is sent whenever the id is known, also when the first step's update failed;
  /// without an id nothing is sent, so no update ever goes out without a condition. The steps
  /// run in one fenced transaction. Failures show only in the statement log; the one error
  /// returned is errors::Kind::kLeaseLost (nothing was written).
  errors::Result<void> SaveProgress(uint64_t block);

  /// Hands every `holder_snapshots` row of the chain that can be read to `each`, in the order
  /// of their ids, a page of rows at a time (a chain may have millions); returns how many rows
  /// were read, readable or not, or the failure of a read (`each` may then have seen some).
  errors::Result<size_t> LoadHolders(
      const std::function<void(const models::HolderSnapshot&)>& each);

  /// Writes one refresh pass in one fenced transaction: for each holder the first row (by id)
  /// of that holder, token type and chain gets the balance and `now` as last_updated; without
  /// such a row one is inserted (rows of other chains are never touched). The rows of many
  /// holders are looked up with one query, and the writes go out many rows per statement. When a
  /// lookup fails nothing of the pass is written, so that a broken connection or a missing
  /// privilege can never multiply rows. A conflict or a lost connection runs the pass again from
  /// the lookup (StoreOptions::retry), which finds what a commit that did land wrote. Returns how
  /// many rows were written; an error (the transaction could not begin or commit, the fence failed,
  /// or `cancelled` said so between two statements: the service is stopping) means that nothing of
  /// the pass was kept.
  errors::Result<SavedRows> SaveSnapshots(const SnapshotToken& token, int64_t now,
                                          std::span<const SnapshotWrite> writes,
                                          const std::function<bool()>& cancelled = {});
  /// The same for writes that may still be coming: the transaction begins once the feed holds a
  /// write (none at all: nothing is written) and commits once it is closed; an abandoned feed
  /// rolls it back.
  errors::Result<SavedRows> SaveSnapshots(const SnapshotToken& token, int64_t now,
                                          SnapshotFeed& feed,
                                          const std::function<bool()>& cancelled = {});

 private:
  orm::DB& db_;
  int64_t chainID_;
  StoreOptions options_;
};

}  // namespace holders

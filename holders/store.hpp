#pragma once
// What the scanner keeps in the database, on the database the caller hands in: the chain's
// progress record in `scanner_state` and the holders' rows in `holder_snapshots`.
//
// Failures are never fatal here: the progress record is best effort (the scan goes on and the
// next scan writes it again), and a refresh pass reports how many of its rows it saved.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "lib/errors/errors.hpp"
#include "models/holder.hpp"

namespace orm {
class DB;
}

namespace holders {

/// One holder's non-zero balance, to be saved by a refresh pass.
struct SnapshotWrite {
  std::string holder;     ///< holder address text, the registry key
  std::string balance;    ///< decimal digits
  int64_t firstSeen = 0;  ///< Unix seconds, used when the row is new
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

/// The rows of `holder_snapshots` of one chain as read at start-up.
struct StoredHolders {
  size_t rowsRead = 0;                            ///< every row read, readable or not
  std::vector<models::HolderSnapshot> snapshots;  ///< the rows that could be read
};

/// The scanner's two tables for one chain.
class Store {
 public:
  Store(orm::DB& db, int64_t chainID) : db_(db), chainID_(chainID) {}

  /// The stored progress of the chain; 0 when there is none or it cannot be read.
  uint64_t LoadProgress();

  /// Makes the chain's `scanner_state` row hold `block`, creating the row when missing: the
  /// first row of the chain (by id) is updated in place (chain_id, and last_scanned_block
  /// unless `block` is 0) or a row is inserted; then the row, by its id, gets `block`. The
  /// second step is sent whenever the id is known, also when the first step's update failed;
  /// without an id nothing is sent, so no update ever goes out without a condition. Failures
  /// show only in the statement log.
  void SaveProgress(uint64_t block);

  /// Every `holder_snapshots` row of the chain. A failed read gives no rows.
  StoredHolders LoadHolders();

  /// Writes one refresh pass in one transaction: for each holder the first row (by id) of that
  /// holder and token type gets the balance and `now` as last_updated; without such a row one
  /// is inserted. The token's rows are looked up with one query, and the writes go out many
  /// rows per statement. When the lookup fails nothing of the pass is written, so that a
  /// broken connection or a missing privilege can never multiply rows.
  /// Returns how many rows were written; an error (the transaction could not begin or commit,
  /// or `cancelled` said so between two statements: the service is stopping) means that
  /// nothing of the pass was kept.
  errors::Result<SavedRows> SaveSnapshots(const SnapshotToken& token, int64_t now,
                                          std::span<const SnapshotWrite> writes,
                                          const std::function<bool()>& cancelled = {});

 private:
  orm::DB& db_;
  int64_t chainID_;
};

}  // namespace holders

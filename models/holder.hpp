#pragma once
// The service's own tables: `holder_snapshots` (one row per holder and token with the latest
// balance), `scanner_state` (one row per chain with the scan progress) and `scanner_leases`
// (one row per chain naming the instance that writes it), as record definitions of the mapping
// layer with their row mapping.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/errors/errors.hpp"
#include "lib/orm/orm.hpp"

namespace models {

/// A holder's latest non-zero balance of one token.
struct HolderSnapshot {
  uint64_t ID = 0;            ///< assigned by the database
  std::string HolderAddress;  ///< EIP-55 checksummed, 42 characters
  std::string TokenType;      ///< "YT-A", "YT-B", "YT-C" or "ytLP"
  std::string TokenAddress;   ///< the token contract as configured
  std::string Balance;        ///< decimal digits, no sign or leading zeros, at most 78
  int64_t ChainID = 0;
  int64_t FirstSeen = 0;    ///< Unix seconds of the block where the holder was first seen
  int64_t LastUpdated = 0;  ///< Unix seconds of the refresh that last wrote the row
  std::optional<std::string> CreatedAt;  ///< automatic
  std::optional<std::string> UpdatedAt;  ///< automatic

  /// "holder_snapshots".
  static std::string_view TableName();
  /// Columns, types per database and indexes of the table.
  static const orm::Model& Schema();
  /// Reads a row, checking that each column holds a value of its type.
  static errors::Result<HolderSnapshot> FromRow(const orm::Row& row);
  /// Column values for an insert: the id only when set, time stamps only when set.
  orm::Values ToValues() const;
};

/// The scan progress of one chain.
struct ScannerState {
  uint64_t ID = 0;  ///< assigned by the database
  int64_t ChainID = 0;
  uint64_t LastScannedBlock = 0;         ///< highest block fully scanned
  std::optional<std::string> UpdatedAt;  ///< automatic

  /// "scanner_state".
  static std::string_view TableName();
  /// Columns, types per database and the unique index on chain_id.
  static const orm::Model& Schema();
  /// Reads a row, checking that each column holds a value of its type.
  static errors::Result<ScannerState> FromRow(const orm::Row& row);
  /// Column values for an insert: the id only when set, the time stamp only when set.
  orm::Values ToValues() const;
};

/// Which instance of the service writes a chain's rows: one row per chain, naming the holder of
/// the lease and when it runs out. An instance writes only while it holds the lease, and proves
/// it inside every write transaction by updating this row.
struct ScannerLease {
  uint64_t ID = 0;  ///< assigned by the database
  int64_t ChainID = 0;
  std::string InstanceID;  ///< random, new for every start of the service
  std::string HolderHost;  ///< host name of the holder
  int64_t HolderPID = 0;   ///< process id of the holder on that host
  /// The holder's boot id and PID namespace ("<boot id>/<pid:[inode]>"): a pid names the same
  /// process only where both match. Empty in rows that older versions wrote.
  std::string HolderNS;
  int64_t ExpiresAt = 0;  ///< Unix milliseconds; 0 after a release
  uint64_t Renewals = 0;  ///< grows with every renewal, so that each one changes the row
  std::optional<std::string> UpdatedAt;  ///< automatic

  /// "scanner_leases".
  static std::string_view TableName();
  /// Columns, types per database and the unique index on chain_id.
  static const orm::Model& Schema();
  /// Reads a row, checking that each column holds a value of its type.
  static errors::Result<ScannerLease> FromRow(const orm::Row& row);
};

/// What a chain's scan keeps beside its progress, written in the same transaction as the
/// progress. Rows are read and written by the store with plain statements; these are their
/// table definitions.
struct ChainTables {
  /// "scanner_blocks": the hash of each block where a scan ended (chain_id, block_number,
  /// block_hash), the recent ones only, so that a tick can tell whether the chain it scanned is
  /// still the node's chain. Unique on (chain_id, block_number).
  static const orm::Model& Blocks();
  /// "scanner_block_holders": for the recent blocks, the holders that their Transfer logs named
  /// (chain_id, block_number, token_address, holder_address, first_seen), read again when a
  /// reorganisation drops those blocks.
  static const orm::Model& BlockHolders();
  /// "scanner_unread_holders": holders whose balance could not be read or whose row could not be
  /// written, kept until a pass reads and writes them (chain_id, token_type, token_address,
  /// holder_address, first_seen, failed_since, attempts, next_attempt, last_error). Unique on
  /// (chain_id, token_address, holder_address).
  static const orm::Model& UnreadHolders();
  /// "scanner_rotation": where the rotation of the changes mode stands (chain_id, position,
  /// total, moved_at in Unix milliseconds, and the token and holder at that position). Unique on
  /// chain_id.
  static const orm::Model& Rotation();
};

/// Every table the service creates, in the order they are created.
std::span<const orm::Model* const> AllModels();

}  // namespace models

#pragma once
// The service's own tables: `holder_snapshots` (one row per holder and token with the latest
// balance), `scanner_state` (one row per chain with the scan progress) and `scanner_leases`
// (one row per chain naming the instance that writes it), as record definitions of the mapping
// layer with their row mapping.

#include <cstdint>
#include <optional>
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
  int64_t ExpiresAt = 0;   ///< Unix milliseconds; 0 after a release
  uint64_t Renewals = 0;   ///< grows with every renewal, so that each one changes the row
  std::optional<std::string> UpdatedAt;  ///< automatic

  /// "scanner_leases".
  static std::string_view TableName();
  /// Columns, types per database and the unique index on chain_id.
  static const orm::Model& Schema();
  /// Reads a row, checking that each column holds a value of its type.
  static errors::Result<ScannerLease> FromRow(const orm::Row& row);
};

}  // namespace models

#pragma once
// The scan configuration, read once at start-up from the contract registry that another
// application keeps in the shared database (tables `assets` and `alp_pools`).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.hpp"

namespace orm {
class Row;
class Session;
}  // namespace orm

namespace holders {

/// One YT vault token to scan.
struct VaultConfig {
  std::string Name;          ///< the asset code ("YT-A", ...); also the stored token type
  std::string Address;       ///< the registry's address text, unchanged; the holder registry key
  uint64_t DeployBlock = 0;  ///< first block scanned for the vault
};

/// Deployment blocks of the tokens that are not vaults.
struct DeploymentBlocks {
  uint64_t YTLP = 0;  ///< ytLP deployment block; 0 when ytLP is not configured
};

/// Which holders an incremental scan reads the balances of.
enum class RefreshMode {
  kAll,      ///< every registered holder of every token, on every tick
  kChanges,  ///< those the tick's logs move tokens from or to, and a slice of a rotation
};

/// The scan configuration: built once, copied into the scanner, never changed.
struct Config {
  int64_t ChainID = 0;
  std::string RPCURL;
  std::vector<VaultConfig> YTVaults;
  std::string YTLPAddress;  ///< empty when ytLP is not configured
  holders::DeploymentBlocks DeploymentBlocks;
  std::chrono::nanoseconds PollInterval{0};
  int64_t BatchSize = 0;
  /// Blocks below the node's head that a scan leaves for later (0: scan up to the head).
  uint64_t Confirmations = 0;
  RefreshMode Refresh = RefreshMode::kAll;
  /// With RefreshMode::kChanges: every registered holder is read at least once in this time
  /// (a rotation over all of them), so that a balance that changes without a Transfer event is
  /// corrected.
  std::chrono::seconds Reconcile{3600};
};

/// The zero address as the registry writes an unset address (compared byte for byte).
inline constexpr std::string_view kZeroAddress = "0x0000000000000000000000000000000000000000";
/// The token type of the pool token's rows and log lines.
inline constexpr std::string_view kYTLP = "ytLP";

/// Period of the incremental scans.
inline constexpr std::chrono::seconds kPollInterval{10};
/// Blocks that a log query window reaches beyond its first block (windows of 10,000 blocks).
inline constexpr int64_t kBatchSize = 9999;

/// A registry entry's address text and deployment block on one chain.
struct ChainEntry {
  const std::string& address;
  const std::optional<uint64_t>& block;
};

/// A row of the registry table `assets`.
struct Asset {
  std::string AssetCode;
  std::string ContractAddressArb;
  std::string ContractAddressBsc;
  std::optional<uint64_t> DeployBlockArb;
  std::optional<uint64_t> DeployBlockBsc;

  static constexpr const char* TableName() { return "assets"; }
  /// Columns are matched by name; a missing column or NULL reads as empty text or no block.
  static Asset FromRow(const orm::Row& row);
  /// The `_bsc` columns on chain 97, the `_arb` columns otherwise.
  ChainEntry OnChain(int64_t chainID) const;
};

/// A row of the registry table `alp_pools` (`is_active` is only a filter).
struct ALPPool {
  std::string PoolName;
  std::string PoolAddressArb;
  std::string PoolAddressBsc;
  std::optional<uint64_t> DeployBlockArb;
  std::optional<uint64_t> DeployBlockBsc;

  static constexpr const char* TableName() { return "alp_pools"; }
  /// Columns are matched by name; a missing column or NULL reads as empty text or no block.
  static ALPPool FromRow(const orm::Row& row);
  /// The `_bsc` columns on chain 97, the `_arb` columns otherwise.
  ChainEntry OnChain(int64_t chainID) const;
};

/// Reads the registry for `chainID` (421614 or 97) from `db` and builds the scan configuration
/// for the node at `rpcURL`, logging every vault and the ytLP token it accepts or skips.
/// Errors: "unsupported chain ID: N", "failed to load assets: ...", "failed to load alp_pools:
/// ...".
errors::Result<Config> LoadConfigFromDB(orm::Session& db, int64_t chainID, std::string rpcURL);

}  // namespace holders

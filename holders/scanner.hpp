#pragma once
// The holder scanner: discovers every recipient of the configured tokens from their Transfer
// logs (discovery.cpp), refreshes each known holder's balance (refresh.cpp), and keeps
// `holder_snapshots` and `scanner_state` current (store.hpp); scanner.cpp holds the scan driver.
//
// Everything runs on one thread. The lock `mu` guards only `isScanning` and
// `lastScannedBlock` and is never held across a node request, a database statement or a log
// line; the holder registry is touched only by the scanning thread and has no lock.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "holders/lease.hpp"
#include "holders/registry.hpp"
#include "holders/store.hpp"
#include "lib/clock/clock.hpp"
#include "lib/errors/errors.hpp"
#include "lib/eth/chunk_size.hpp"
#include "lib/eth/eth.hpp"
#include "lib/eth/node.hpp"

namespace metrics {
class Metrics;
}

namespace holders {

/// Holder address text -> Unix seconds of the block in which it was first seen receiving.
using HolderMap = std::unordered_map<std::string, int64_t>;

/// The one long-lived scanner object.
class Scanner {
 public:
  /// A scanner that talks to `client` (the service passes the node for config.RPCURL; tests
  /// pass a scripted node), keeps its tables in `db`, waits on `clock` and, when `figures` is
  /// given, records what it does there. A stopped clock means the service is stopping: the
  /// scan in progress ends at the next step without saving anything more. With a `lease`, every
  /// write is fenced by it and a lost lease ends the scan in progress the same way (with an
  /// error of kind kLeaseLost). `db`, `clock`, `figures` and `lease` must outlive the scanner.
  Scanner(Config config, std::unique_ptr<eth::Node> client, orm::DB& db,
          clocks::Clock& clock = clocks::Steady(), metrics::Metrics* figures = nullptr,
          Lease* lease = nullptr);

  /// Stored progress of the configured chain; 0 when there is none or it cannot be read.
  uint64_t loadStateFromDB();
  /// Makes the chain's `scanner_state` row hold `block`; failures show only in the SQL log. The
  /// one error: the lease was lost (kLeaseLost), and nothing was written.
  errors::Result<void> saveStateToDB(uint64_t block);
  /// Rebuilds the holder registry from the chain's `holder_snapshots` rows; the error of a read
  /// that failed (the registry is then unchanged).
  errors::Result<void> loadAddressesFromDB();

  /// Full scan: every vault from its deployment block and ytLP from its own, up to the head.
  errors::Result<void> scanAll();
  /// Scan of the blocks after the progress up to the head; succeeds without scanning when
  /// another scan runs or there is no new block.
  errors::Result<void> incrementalScan();

  /// Vault pass: discovery then balance refresh, vault after vault.
  errors::Result<void> scanYTVaults(uint64_t toBlock, bool isInitialScan);
  /// ytLP pass; does nothing when no ytLP token is configured.
  errors::Result<void> scanYTLP(uint64_t fromBlock, uint64_t toBlock);
  /// Every log of `contractAddr` with first topic `topic` in [fromBlock, toBlock], fetched in
  /// windows of at most BatchSize + 1 blocks with a pause between requests. A window that the
  /// node refuses for its size is asked again from the same block, smaller (the size the node
  /// suggests, else half); later windows keep the smaller size and grow back after successes.
  errors::Result<std::vector<eth::Log>> queryLogsInBatches(const eth::Address& contractAddr,
                                                           const eth::Hash& topic,
                                                           uint64_t fromBlock, uint64_t toBlock);
  /// Balance refresh of one vault's registered holders. Failed reads and a failed save are
  /// logged and do not fail it; only a stop of the service does.
  errors::Result<void> saveYTHolders(const VaultConfig& vault);
  /// Balance refresh of the ytLP holders, as saveYTHolders.
  errors::Result<void> saveYTLPHolders();

  /// Sets the progress, as a resume does after loading the stored block.
  void setLastScannedBlock(uint64_t block);
  uint64_t lastScanned();
  const std::unordered_map<std::string, HolderMap>& ytHolders() const { return ytAddresses; }
  const HolderMap& lpHolders() const { return lpAddresses; }

 private:
  // What differs between the vault and the ytLP passes: the label in the log lines and stored
  // token type, and the contract.
  struct TokenRef {
    std::string tokenType;  // the log label and the stored token type ("YT-A" ... or "ytLP")
    std::string address;    // the contract address text exactly as configured
  };
  class ScanFlag;
  // Registers new recipients of `logs` in `holders`; returns how many were added, or the
  // failure of a header that could not be read.
  errors::Result<int64_t> discover(const std::vector<eth::Log>& logs, HolderMap& holders);
  // Asks again, with growing waits, for the headers of `blocks` that `stamps` (their answers)
  // holds as unknown; an error when one stays unknown.
  errors::Result<void> headersOfLoggedBlocks(const std::vector<uint64_t>& blocks,
                                             std::vector<errors::Result<eth::Timestamp>>& stamps);
  errors::Result<void> refresh(const TokenRef& token, const HolderMap& holders);
  // Marks the scan as running; false when another scan already runs.
  bool beginScan(uint64_t* lastBlock);
  void endScan();
  // An error of kind kCancelled once the service is stopping, of kind kLeaseLost once the
  // lease is lost; success otherwise.
  errors::Result<void> stopping() const;
  class ScanRecord;

  Config config;
  std::unique_ptr<eth::Node> client;
  Store store;
  clocks::Clock& clock;
  metrics::Metrics* figures;
  Lease* lease;
  uint64_t lastScannedBlock = 0;
  bool isScanning = false;
  std::mutex mu;
  std::unordered_map<std::string, HolderMap> ytAddresses;
  HolderMap lpAddresses;
  // Blocks of the next log window.
  eth::ChunkSize window;
  // Block timestamps (Unix seconds) read during the current scan, so that each block is asked
  // for at most once per scan.
  std::unordered_map<uint64_t, int64_t> headers;
};

/// Reads a token contract address text of the registry as 20 bytes. The text is used
/// unchanged everywhere else; blanks around it are not part of the address and are ignored
/// here. "0x"/"0X" or no prefix; the empty text is the zero address.
errors::Result<eth::Address> ContractAddress(std::string_view registryText);

/// A holder address as the per-address line shows it: its first 10 characters and "...";
/// a text shorter than 10 characters (possible only for a row another writer stored) whole.
std::string ShortAddress(std::string_view address);

/// What the service hands the scanner beyond its configuration and database.
struct Runtime {
  clocks::Clock* clock = nullptr;       ///< null: the steady clock
  metrics::Metrics* figures = nullptr;  ///< null: no figures kept
  eth::NodeOptions node;                ///< limits, retries and hooks of the node connection
  /// How long a node that cannot be reached at start is waited for (retried with back-off)
  /// before the start fails; 0: not at all.
  std::chrono::seconds startupRetry{0};
  /// The chain's lease: only its holder scans and writes, other instances wait as standbys.
  /// Null: this instance writes without one.
  Lease* lease = nullptr;
  /// How often a standby looks whether the lease is free.
  std::chrono::milliseconds standbyCheck{3000};
};

/// Opens the chain node connection for config.RPCURL and builds the scanner over `db`.
/// Error: "failed to connect to Ethereum client: ..." with the connection's error.
errors::Result<std::unique_ptr<Scanner>> NewScanner(const Config& config, orm::DB& db,
                                                    const Runtime& runtime = {});

/// Runs the scanner for the life of the process on `db`: resume or initial full scan, then an
/// incremental scan on every tick of config.PollInterval. With a lease (runtime.lease), waits as
/// a standby while another instance holds it, takes it over when it runs out or is released,
/// goes back to waiting when it is lost, and releases it when the clock is stopped. Returns
/// only on failure to build the scanner, of the initial scan ("initial scan failed: ...") or of
/// the read of the stored holders ("failed to load stored holders: ..."), or with success when
/// the clock is stopped.
errors::Result<void> Start(Config config, orm::DB& db, const Runtime& runtime = {});

}  // namespace holders

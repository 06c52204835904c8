#pragma once
// The holder scanner's scan loop: the initial full scan or the resume from the stored
// progress, then an incremental scan on every poll tick, each scan running discovery
// (discovery.hpp) and the balance refresh (refresh.hpp) token after token, and saving its
// progress (store.hpp) when it succeeds; with a lease, only while this instance holds it.
//
// Everything here runs on one thread, and nothing calls back into a scan: the poll ticker waits
// on the same thread, the lease keeper's thread only renews the lease (its state is an atomic
// read through Lease::Held), and the signal thread only stops the clock. The figures, read by
// the listener's thread, guard themselves.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "holders/chain_state.hpp"
#include "holders/discovery.hpp"
#include "holders/lease.hpp"
#include "holders/pass.hpp"
#include "holders/refresh.hpp"
#include "holders/registry.hpp"
#include "holders/store.hpp"
#include "lib/clock/clock.hpp"
#include "lib/errors/errors.hpp"
#include "lib/eth/node.hpp"

namespace holders {

class Figures;

/// What the service hands the scanner beyond its configuration and database.
struct Runtime {
  clocks::Clock* clock = nullptr;  ///< null: the steady clock
  Figures* figures = nullptr;      ///< null: no figures kept
  /// Limits, retries and hooks of the node connection. NewScanner adds the log line that says
  /// the node refuses JSON-RPC batches (and then calls batchesRefused, if set).
  eth::NodeOptions node;
  /// How long a node that cannot be reached at start is waited for (retried with back-off)
  /// before the start fails; 0: not at all.
  std::chrono::seconds startupRetry{0};
  /// The chain's lease: only its holder scans and writes, other instances wait as standbys.
  /// Null: this instance writes without one.
  Lease* lease = nullptr;
  /// How often a standby looks whether the lease is free.
  std::chrono::milliseconds standbyCheck{3000};
  /// Called as a sign of life (the service feeds systemd's watchdog with it): when polling
  /// starts, after every tick (successful or not), after each token's pass of a scan once
  /// polling has started, and on every look of a standby. Not during the first resume or
  /// initial scan, whose length has no bound. Null: none.
  std::function<void()> alive;
};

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
          clocks::Clock& clock = clocks::Steady(), Figures* figures = nullptr,
          Lease* lease = nullptr);
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  /// Rebuilds the holder registry from the chain's `holder_snapshots` rows; the error of a read
  /// that failed (the registry is then unchanged).
  errors::Result<void> loadAddressesFromDB();

  /// Full scan: every vault from its deployment block and ytLP from its own, up to the head.
  errors::Result<void> scanAll();
  /// Scan of the blocks after the progress up to the head; succeeds without scanning when
  /// there is no new block.
  errors::Result<void> incrementalScan();

  /// Vault pass: discovery then balance refresh, vault after vault.
  errors::Result<void> scanYTVaults(uint64_t toBlock, bool isInitialScan);
  /// ytLP pass; does nothing when no ytLP token is configured.
  errors::Result<void> scanYTLP(uint64_t fromBlock, uint64_t toBlock);
  /// Balance refresh of one vault's registered holders (none registered: an empty pass);
  /// `next`: the pass that follows in this scan (its first holders may be read early), or null.
  errors::Result<void> saveYTHolders(const VaultConfig& vault, const NextPass* next = nullptr);

  /// Reads what the chain keeps beside its progress (the recent blocks, the holders they named,
  /// the unread holders, the rotation's place) and registers the holders it names; the error of
  /// a read that failed (nothing changed then).
  errors::Result<void> loadChainState();

  /// Sets the progress, as a resume does after loading the stored block.
  void setLastScannedBlock(uint64_t block);
  uint64_t lastScanned() const { return lastScannedBlock; }
  const std::unordered_map<std::string, HolderSet>& ytHolders() const { return ytAddresses; }
  const HolderSet& lpHolders() const { return lpAddresses; }

  /// Resume from the stored progress (with the stored holders), or the initial full scan when
  /// there is none; then incremental scans on every tick until the clock is stopped (success)
  /// or the lease is lost (an error of kind kLeaseLost). The errors of Start.
  errors::Result<void> Run(const Runtime& runtime);

 private:
  class ScanRecord;
  errors::Result<void> takeUp(const Runtime& runtime);
  errors::Result<void> poll();
  // Reads the head and returns the block a scan runs up to (the head less the confirmations).
  errors::Result<uint64_t> confirmedHead();
  // Saves `block` as the progress, with what the scan keeps beside it, and takes both up; the
  // error of a pass whose rows were not saved, or of the save (nothing of the scan is kept).
  errors::Result<void> finish(uint64_t block);
  // After a block where a scan ended was found replaced: the newest kept block that the node
  // still has, the line that says how far the scan goes back, and what the tick reads again.
  // `last` is the replaced block; `toBlock` the block the tick runs up to.
  errors::Result<void> rewind(const KeptBlock& last, uint64_t toBlock);
  // The registry of the token at `address` (a vault's, or ytLP's); null for another address.
  HolderSet* registryOf(const std::string& address);
  // The position of a stored holder in its token's registry, registering it when missing; null
  // for a text that is not an address or a token that is not configured.
  std::optional<uint32_t> place(const TokenHolder& holder);
  // The positions the tick reads in changes mode beyond its logs and slice: unread holders whose
  // time has come, and the holders a reorganisation's dropped blocks named.
  void planExtra(bool dropped, uint64_t droppedAbove);
  // Takes what a pass reported: failed reads become unread holders; unread ones read now are done.
  void takeReport(const TokenRef& token, const HolderSet& holders, const PassReport& report,
                  const std::vector<uint32_t>* read);
  // The rotation's mark as stored: its place, when it moved, and the holder there.
  RotationMark rotationMark() const;
  // Publishes the unread holders' figures.
  void showUnread();
  // Discovery of one token over [fromBlock, toBlock], with the line that counts the new
  // holders (`indent` before it); the positions of the holders its logs name go to `touched`.
  errors::Result<void> discover(const std::string& name, const eth::Address& contract,
                                std::string_view address, uint64_t fromBlock, uint64_t toBlock,
                                HolderSet& holders, std::string_view indent);
  // The balance refresh of one token's holders, as the tick in progress selects them.
  // `next`: the pass that follows in this scan (its first holders may be read early), or null.
  errors::Result<void> refreshPass(const TokenRef& token, const HolderSet& holders,
                                   const NextPass* next = nullptr);
  // The pass that follows vault `index`'s in a scan: the next vault's, else ytLP's, else none.
  std::optional<NextPass> passAfterVault(size_t index) const;
  // The registered holders of the vault at `address` (an empty registry when it has none).
  const HolderSet& vaultHolders(const std::string& address) const;
  // Starts the rotation's slice for the tick in progress (changes mode).
  void planRotation();
  // Says, at most once an hour, that a tick of the all mode outlasted the poll interval.
  void adviseChanges(std::chrono::nanoseconds took);

  // The tick in progress in changes mode: the rotation's slice [start, start + count) over the
  // holders of every pass as they were at the tick's start (`sizes`, pass by pass, modulo their
  // sum `total`), the pass being walked, and the positions of the holders the logs of the
  // current token named.
  struct TickPlan {
    clocks::Clock::time_point at;  // when the tick planned it
    uint64_t start = 0;
    uint64_t count = 0;
    uint64_t total = 0;
    std::vector<uint64_t> sizes;
    size_t pass = 0;
    uint64_t base = 0;
    std::vector<uint32_t> touched;
  };

  Config config;
  std::unique_ptr<eth::Node> client;
  Store store;
  clocks::Clock& clock;
  Figures* figures;
  Lease* lease;
  Stopping stopping;
  Discovery discovery;
  Refresh refresh;
  uint64_t lastScannedBlock = 0;
  std::unordered_map<std::string, HolderSet> ytAddresses;
  HolderSet lpAddresses;
  // The rotation of the changes mode: the next holder it reads (over the passes' holders in
  // order) and when it last moved; and the plan of the tick in progress.
  uint64_t rotationAt = 0;
  std::optional<clocks::Clock::time_point> rotationMoved;
  std::optional<TickPlan> plan;

  // Kept beside the progress (chain_state.hpp): the blocks where recent scans ended (ascending),
  // the holders the logs of recent blocks named, and the holders not read yet by (token
  // address, holder text).
  std::vector<KeptBlock> kept;
  std::vector<NamedHolder> named;
  std::map<std::pair<std::string, std::string>, UnreadHolder> unread;
  // The scan in progress: where its logs start, the hash of the block it ends at, the kept
  // block a reorganisation went back to (the blocks above it were dropped), whether it reads
  // everyone (a reorganisation deeper than the kept blocks), the positions it reads beyond its
  // logs and slice (changes mode), by token address, the holders the logs of its recent blocks
  // named, by token address, and what it changes of the unread holders.
  struct Tick {
    uint64_t from = 0;
    std::optional<eth::Hash> endHash;
    std::optional<uint64_t> rewoundTo;
    bool readEveryone = false;
    std::map<std::string, std::vector<uint32_t>> extra;
    std::map<std::string, std::vector<std::pair<uint64_t, uint32_t>>> named;
    uint64_t namedFrom = 0;
    std::vector<UnreadHolder> unreadPut;
    std::vector<TokenHolder> unreadDone;
    std::vector<std::string> notSaved;
  };
  Tick tick;
  // The sign of life of Runtime::alive, set once polling first starts; empty until then.
  std::function<void()> alive;
  // Holders the tick in progress read, and when the all mode last said that changes would help.
  uint64_t holdersRead = 0;
  std::optional<clocks::Clock::time_point> advised;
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

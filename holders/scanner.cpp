// The scan loop: building the scanner, resume or initial full scan, the poll loop with its
// lease, the two scans and the passes of each, and the registry kept in storage.

#include "holders/scanner.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "holders/figures.hpp"
#include "holders/ticker.hpp"
#include "lib/log/log.hpp"
#include "lib/rpc/rpc.hpp"

namespace holders {

namespace {

const std::string kSeparator(60, '=');

// Blocks of a full log window: the first block and BatchSize more.
size_t windowBlocks(const Config& config) {
  return config.BatchSize > 0 ? static_cast<size_t>(config.BatchSize) + 1 : 1;
}

// The block a scan runs up to: the head, less the blocks left for confirmations.
uint64_t confirmed(uint64_t head, uint64_t confirmations) {
  return head > confirmations ? head - confirmations : 0;
}

// What the store adds to each write: the lease's fence, and waits between runs of a
// transaction on the scanner's clock, cut short when the service stops.
StoreOptions storeOptions(clocks::Clock& clock, Lease* lease) {
  StoreOptions options;
  if (lease != nullptr) options.fence = [lease](orm::Session& tx) { return lease->Fence(tx); };
  options.retry.wait = [&clock](std::chrono::milliseconds d) { return clock.sleep_for(d); };
  return options;
}

// Waits for a node that cannot be reached at start (up to `patience`; 0: not at all): runs
// `attempt` again while it fails for a passing reason, with a line (and an error on the status
// page) before each wait.
template <typename Attempt>
auto untilReachable(clocks::Clock& clock, std::chrono::seconds patience, Figures* figures,
                    Attempt attempt) -> decltype(attempt()) {
  return clocks::RetryWithin(
      clock, patience, attempt,
      [](const errors::Error& e) { return rpc::Classify(e) == rpc::ErrorClass::kTransient; },
      [figures](const errors::Error& e, std::chrono::seconds wait) {
        const std::string error = logging::Outside(e.Message());
        logging::Printf(logging::Warn({{"error", error}, {"retry_in_seconds", wait}}),
                        "⏳ 节点暂不可用 ({})，{} 后重试", error, logging::Duration(wait));
        if (figures != nullptr) {
          figures->RecordError(fmt::format("node not reachable, retrying in {}: {}",
                                           logging::Duration(wait), error));
        }
      });
}

}  // namespace

Scanner::Scanner(Config cfg, std::unique_ptr<eth::Node> node, orm::DB& db, clocks::Clock& c,
                 Figures* f, Lease* l)
    : config(std::move(cfg)),
      client(std::move(node)),
      store(db, config.ChainID, storeOptions(c, l)),
      clock(c),
      figures(f),
      lease(l),
      stopping(c, l, config.ChainID),
      discovery(*client, c, stopping, windowBlocks(config)),
      refresh(*client, store, c, stopping, f) {}

errors::Result<std::unique_ptr<Scanner>> NewScanner(const Config& config, orm::DB& db,
                                                    const Runtime& runtime) {
  eth::NodeOptions options = runtime.node;
  // The node connection only reports that batches are refused; the service says it.
  options.batchesRefused = [next = runtime.node.batchesRefused](const errors::Error& why) {
    logging::Printf(logging::Warn(),
                    "⚠️  节点不接受 JSON-RPC 批量请求 ({})，之后逐个请求",
                    logging::Outside(why.Message()));
    if (next) next(why);
  };
  auto node = eth::RpcNode::Dial(config.RPCURL, options);
  if (!node) return errors::Wrap("failed to connect to Ethereum client: ", node.error());
  clocks::Clock& clock = runtime.clock != nullptr ? *runtime.clock : clocks::Steady();
  return std::make_unique<Scanner>(config, std::move(*node), db, clock, runtime.figures,
                                   runtime.lease);
}

void Scanner::setLastScannedBlock(uint64_t block) {
  lastScannedBlock = block;
  if (figures != nullptr) figures->SetLastScanned(block);
}

// ---------------------------------------------------------------------------------------------
// The stored holders

errors::Result<void> Scanner::loadAddressesFromDB() {
  auto read = store.LoadHolders();
  if (!read) return std::unexpected(read.error());
  const StoredHolders& stored = *read;
  for (const models::HolderSnapshot& snap : stored.snapshots) {
    if (snap.TokenType == kYTLP) {
      lpAddresses[snap.HolderAddress] = snap.FirstSeen;
      continue;
    }
    // Every vault of that name, not only the first.
    for (const VaultConfig& vault : config.YTVaults) {
      if (vault.Name == snap.TokenType) {
        ytAddresses[vault.Address][snap.HolderAddress] = snap.FirstSeen;
      }
    }
  }
  logging::Printf(logging::Info({{"holders", stored.rowsRead}}),
                  "▶️  从数据库加载了 {} 个历史地址", stored.rowsRead);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Scans

// The figures of one scan: its outcome (an error unless the scan says otherwise on its way
// out) and its duration, recorded when the scan ends.
class Scanner::ScanRecord {
 public:
  ScanRecord(Scanner& scanner, std::string_view kind)
      : scanner_(scanner), kind_(kind), started_(scanner.clock.now()) {}
  ~ScanRecord() {
    if (scanner_.figures == nullptr) return;
    scanner_.figures->ScanDone(kind_, outcome_, scanner_.clock.now() - started_);
    if (outcome_ == "ok") scanner_.figures->ScanSucceeded(std::chrono::system_clock::now());
  }
  ScanRecord(const ScanRecord&) = delete;
  ScanRecord& operator=(const ScanRecord&) = delete;
  void Done() { outcome_ = "ok"; }

 private:
  Scanner& scanner_;
  std::string_view kind_;
  std::string_view outcome_ = "error";
  clocks::Clock::time_point started_;
};

errors::Result<uint64_t> Scanner::confirmedHead() {
  auto latest = client->BlockNumber();
  if (!latest) return std::unexpected(latest.error());
  if (figures != nullptr) figures->SetHead(*latest);
  return confirmed(*latest, config.Confirmations);
}

errors::Result<void> Scanner::finish(uint64_t block) {
  if (auto stop = stopping.Check(); !stop) return stop;
  if (auto saved = store.SaveProgress(block); !saved) return saved;  // the lease was lost
  setLastScannedBlock(block);
  return {};
}

errors::Result<void> Scanner::scanAll() {
  ScanRecord record(*this, "initial");
  discovery.NewScan();

  auto head = confirmedHead();
  if (!head) return std::unexpected(head.error());
  const uint64_t latestBlock = *head;
  logging::Printf(logging::Info({{"block", latestBlock}}), "Current block: {}\n", latestBlock);

  if (auto r = scanYTVaults(latestBlock, true); !r) return r;
  if (auto r = scanYTLP(config.DeploymentBlocks.YTLP, latestBlock); !r) return r;

  if (auto r = finish(latestBlock); !r) return r;
  logging::Printf(logging::Info({{"block", latestBlock}}), "📌 Last scanned block: {}\n",
                  latestBlock);
  record.Done();
  return {};
}

errors::Result<void> Scanner::incrementalScan() {
  ScanRecord record(*this, "incremental");
  const uint64_t lastBlock = lastScannedBlock;
  discovery.NewScan();

  auto head = confirmedHead();
  if (!head) return std::unexpected(head.error());
  const uint64_t latestBlock = *head;
  if (latestBlock <= lastBlock) {
    logging::Printf(logging::Info({{"block", latestBlock}}), "⏰ [{}] No new blocks (current: {})\n",
                    logging::TimeOfDay(std::chrono::system_clock::now()), latestBlock);
    record.Done();
    return {};
  }

  logging::Printf("\n{}\n", kSeparator);
  logging::Printf(logging::Info({{"from_block", lastBlock + 1}, {"to_block", latestBlock}}),
                  "⏰ [{}] Found new blocks\n",
                  logging::TimeOfDay(std::chrono::system_clock::now()));
  logging::Printf("{}\n", kSeparator);
  const auto started = clock.now();

  if (auto r = scanYTVaults(latestBlock, false); !r) return r;
  if (auto r = scanYTLP(lastBlock + 1, latestBlock); !r) return r;

  if (auto r = finish(latestBlock); !r) return r;
  const auto took = clock.now() - started;
  logging::Printf(logging::Info({{"block", latestBlock}, {"took_seconds", took}}),
                  "✓ Incremental scan completed in {}\n", logging::Duration(took));
  record.Done();
  return {};
}

// ---------------------------------------------------------------------------------------------
// Passes: each token's discovery, then its balance refresh

errors::Result<void> Scanner::scanYTVaults(uint64_t toBlock, bool isInitialScan) {
  logging::Print("1. Scanning YT Vaults...");
  for (const VaultConfig& vault : config.YTVaults) {
    if (auto stop = stopping.Check(); !stop) return stop;
    const uint64_t startBlock = isInitialScan ? vault.DeployBlock : lastScannedBlock + 1;
    const std::string name = logging::Outside(vault.Name);
    const std::string address = logging::Outside(vault.Address);
    logging::Printf(logging::Info({{"token", name}, {"contract", address}}),
                    "  Scanning {} ({})...\n", name, address);
    logging::Printf(
        logging::Info({{"token", name}, {"from_block", startBlock}, {"to_block", toBlock}}),
        "    Block range: {} -> {}\n", startBlock, toBlock);

    // A contract address that cannot be read has no logs to ask for; its stored holders are
    // still refreshed (each of them fails with the reason, and the summary shows the pass).
    if (auto contract = ContractAddress(vault.Address); !contract) {
      const std::string error = logging::Outside(contract.error().Message());
      logging::Printf(logging::Error({{"token", name}, {"contract", address}, {"error", error}}),
                      "❌ [{}] 合约地址无效: {} - {}", name, address, error);
    } else {
      auto logs = discovery.Logs(*contract, eth::transferEventTopic, startBlock, toBlock);
      if (!logs) return std::unexpected(logs.error());
      HolderMap& holders = ytAddresses[vault.Address];
      auto found = discovery.Register(*logs, holders);
      if (!found) return std::unexpected(found.error());
      const int64_t added = *found;
      if (added > 0) {
        logging::Printf(
            logging::Info({{"token", name}, {"new_holders", added}, {"holders", holders.size()}}),
            "    Found {} new addresses, total tracking: {}\n", added, holders.size());
      }
    }
    if (auto r = saveYTHolders(vault); !r) return r;
  }
  return {};
}

errors::Result<void> Scanner::scanYTLP(uint64_t fromBlock, uint64_t toBlock) {
  if (config.YTLPAddress.empty()) return {};
  if (auto stop = stopping.Check(); !stop) return stop;
  logging::Print("2. Scanning ytLP...");
  const std::string address = logging::Outside(config.YTLPAddress);
  logging::Printf(logging::Info({{"token", kYTLP}, {"contract", address}}),
                  "  Scanning ytLP ({})...\n", address);
  if (auto contract = ContractAddress(config.YTLPAddress); !contract) {
    const std::string error = logging::Outside(contract.error().Message());
    logging::Printf(logging::Error({{"token", kYTLP}, {"contract", address}, {"error", error}}),
                    "❌ [ytLP] 合约地址无效: {} - {}", address, error);
  } else {
    auto logs = discovery.Logs(*contract, eth::transferEventTopic, fromBlock, toBlock);
    if (!logs) return std::unexpected(logs.error());
    auto found = discovery.Register(*logs, lpAddresses);
    if (!found) return std::unexpected(found.error());
    const int64_t added = *found;
    if (added > 0) {
      logging::Printf(
          logging::Info(
              {{"token", kYTLP}, {"new_holders", added}, {"holders", lpAddresses.size()}}),
          "  Found {} new addresses, total tracking: {}\n", added, lpAddresses.size());
    }
  }
  return refresh.Pass(TokenRef{std::string(kYTLP), config.YTLPAddress}, lpAddresses);
}

errors::Result<void> Scanner::saveYTHolders(const VaultConfig& vault) {
  static const HolderMap kNoHolders;
  auto it = ytAddresses.find(vault.Address);
  return refresh.Pass(TokenRef{vault.Name, vault.Address},
                      it == ytAddresses.end() ? kNoHolders : it->second);
}

// ---------------------------------------------------------------------------------------------
// The loop

namespace {

// Waits until this instance holds the chain's lease: at once when it is free, or as a standby
// that looks again every runtime.standbyCheck. False when the clock was stopped first.
bool awaitLease(Lease& lease, int64_t chainID, clocks::Clock& clock, const Runtime& runtime) {
  bool waiting = false;
  std::string lastProblem;
  for (;;) {
    auto state = lease.TryAcquire();
    if (state && state->held) {
      if (state->takenOver) {
        const std::string before = logging::Outside(state->other.Describe());
        logging::Printf(logging::Warn({{"chain_id", chainID}, {"previous_holder", before}}),
                        "▶️  链 {} 由本实例接管扫描 (此前: {})", chainID, before);
      }
      if (runtime.figures != nullptr) runtime.figures->SetLeader(true);
      return true;
    }
    if (state && !waiting) {
      const std::string holder = logging::Outside(state->other.Describe());
      logging::Printf(logging::Info({{"chain_id", chainID}, {"lease_holder", holder}}),
                      "⏸️  链 {} 正由另一实例扫描 ({})，本实例待命...", chainID,
                      holder);
      if (runtime.figures != nullptr) runtime.figures->SetLeader(false);
      waiting = true;
    }
    if (!state && state.error().Message() != lastProblem) {
      // Said once per distinct failure, so that an outage does not flood the log.
      lastProblem = state.error().Message();
      const std::string error = logging::Outside(lastProblem);
      logging::Printf(logging::Warn({{"chain_id", chainID}, {"error", error}}),
                      "⚠️  无法检查链 {} 的扫描租约: {}", chainID, error);
      if (runtime.figures != nullptr) {
        runtime.figures->RecordError(
            fmt::format("cannot check the lease of chain {}: {}", chainID, error));
      }
    }
    if (!clock.sleep_for(runtime.standbyCheck)) return false;
  }
}

}  // namespace

// Resume from the stored progress, or run the initial full scan when there is none.
errors::Result<void> Scanner::takeUp(const Runtime& runtime) {
  const uint64_t lastBlock = store.LoadProgress();
  if (lastBlock > 0) {
    logging::Printf(logging::Info({{"block", lastBlock}}),
                    "▶️  发现上次扫描记录，从区块 {} 续扫...", lastBlock);
    // Without the stored holders every one of them would go unrefreshed until its next
    // transfer: a read that keeps failing ends the start instead (the supervisor restarts).
    auto loaded = clocks::RetryWithin(
        clock, std::max(runtime.startupRetry, std::chrono::seconds(15)),
        [&] { return loadAddressesFromDB(); }, [](const errors::Error&) { return true; },
        [&runtime](const errors::Error& e, std::chrono::seconds wait) {
          const std::string error = logging::Outside(e.Message());
          logging::Printf(logging::Warn({{"error", error}, {"retry_in_seconds", wait}}),
                          "⏳ 无法从数据库加载历史地址 ({})，{} 后重试", error,
                          logging::Duration(wait));
          if (runtime.figures != nullptr) {
            runtime.figures->RecordError(
                fmt::format("cannot load the stored holders, retrying in {}: {}",
                            logging::Duration(wait), error));
          }
        });
    if (!loaded) {
      if (clock.stopped()) return errors::Fail("stopping", errors::Kind::kCancelled);
      return errors::Wrap("failed to load stored holders: ", loaded.error());
    }
    setLastScannedBlock(lastBlock);
    return {};
  }
  logging::Print("📊 首次扫描，从部署区块开始...");
  const auto started = clock.now();
  if (auto r =
          untilReachable(clock, runtime.startupRetry, runtime.figures, [&] { return scanAll(); });
      !r) {
    if (r.error().Is(errors::Kind::kLeaseLost) || clock.stopped()) return r;
    return errors::Wrap("initial scan failed: ", r.error());
  }
  const auto took = clock.now() - started;
  logging::Printf(logging::Info({{"took_seconds", took}}), "✓ 初始扫描完成，耗时 {}\n",
                  logging::Duration(took));
  return {};
}

// Incremental scans on every tick until the clock is stopped (success) or the lease is lost
// (an error of kind kLeaseLost).
errors::Result<void> Scanner::poll() {
  Ticker ticker(clock, config.PollInterval);
  logging::Printf(logging::Info({{"poll_interval_seconds", config.PollInterval}}),
                  "⏰ 开始轮询，每 {} 扫一次新区块...\n", logging::Duration(config.PollInterval));
  while (ticker.Wait()) {
    if (lease != nullptr && !lease->Held()) {
      return errors::Fail("another instance holds the lease", errors::Kind::kLeaseLost);
    }
    auto r = incrementalScan();
    if (clock.stopped()) break;  // what is left of the tick was skipped, nothing saved
    if (!r && r.error().Is(errors::Kind::kLeaseLost)) return r;
    if (!r) {
      const std::string error = logging::Outside(r.error().Message());
      logging::Printf(logging::Error({{"error", error}}), "✗ Incremental scan error: {}\n", error);
      if (figures != nullptr) figures->RecordError("incremental scan failed: " + error);
    }
  }
  return {};
}

errors::Result<void> Scanner::Run(const Runtime& runtime) {
  if (auto r = takeUp(runtime); !r) return r;
  return poll();
}

errors::Result<void> Start(Config config, orm::DB& db, const Runtime& runtime) {
  clocks::Clock& clock = runtime.clock != nullptr ? *runtime.clock : clocks::Steady();
  auto built = untilReachable(clock, runtime.startupRetry, runtime.figures,
                              [&] { return NewScanner(config, db, runtime); });
  if (!built) return std::unexpected(built.error());
  Scanner& scanner = **built;
  if (runtime.figures != nullptr) runtime.figures->SetPollPeriod(config.PollInterval);

  logging::Print("=== Holder Scanner Started ===");
  const std::string endpoint = rpc::RedactURL(config.RPCURL);
  logging::Printf(logging::Info({{"rpc", endpoint}}), "RPC: {}\n", endpoint);
  logging::Printf(logging::Info({{"poll_interval_seconds", config.PollInterval}}),
                  "Poll Interval: {}\n", logging::Duration(config.PollInterval));

  Lease* lease = runtime.lease;
  for (;;) {
    // The lease is renewed on a thread of its own while this instance writes, so that a long
    // scan keeps it; every write proves it anyway (the fence).
    std::optional<LeaseKeeper> keeper;
    if (lease != nullptr) {
      if (!awaitLease(*lease, config.ChainID, clock, runtime)) return {};
      keeper.emplace(*lease, std::max(lease->Ttl() / 3, std::chrono::milliseconds(100)));
    }
    if (runtime.figures != nullptr) runtime.figures->InitialScanStarted();
    auto r = scanner.Run(runtime);
    keeper.reset();
    if (clock.stopped()) break;
    if (!r && r.error().Is(errors::Kind::kLeaseLost)) {
      // Paused or cut off for longer than the lease: another instance writes this chain now.
      // Nothing more is written here; wait as a standby and take up its progress later.
      logging::Printf(
          logging::Warn({{"chain_id", config.ChainID}}),
          "⚠️  本实例已失去链 {} 的扫描租约，本轮未保存，转为待命",
          config.ChainID);
      if (runtime.figures != nullptr) {
        runtime.figures->RecordError(fmt::format(
            "lost the lease of chain {}: this pass was not saved, standing by", config.ChainID));
        runtime.figures->SetLeader(false);
      }
      continue;
    }
    // Stopped, or failed for good: hand the chain over at once rather than when the lease runs
    // out.
    if (lease != nullptr && lease->Held()) lease->Release();
    return r;
  }
  if (lease != nullptr && lease->Held()) lease->Release();
  return {};
}

}  // namespace holders

// The scan driver: building the scanner, resume or initial full scan, the poll loop, the two
// scans with their scan flag, and the progress and registry kept in storage.

#include "holders/scanner.hpp"

#include <utility>

#include "holders/ticker.hpp"
#include "lib/log/log.hpp"
#include "lib/rpc/rpc.hpp"

namespace holders {

namespace {

constexpr std::string_view kYTLP = "ytLP";
const std::string kSeparator(60, '=');

}  // namespace

errors::Result<eth::Address> ContractAddress(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return eth::ParseAddress("");
  const auto last = text.find_last_not_of(kBlanks);
  return eth::ParseAddress(text.substr(first, last - first + 1));
}

Scanner::Scanner(Config cfg, std::unique_ptr<eth::Node> node, orm::DB& db, clocks::Clock& c)
    : config(std::move(cfg)), client(std::move(node)), store(db, config.ChainID), clock(c) {}

errors::Result<std::unique_ptr<Scanner>> NewScanner(const Config& config, orm::DB& db,
                                                    clocks::Clock& clock) {
  auto node = eth::RpcNode::Dial(config.RPCURL);
  if (!node) return errors::Wrap("failed to connect to Ethereum client: ", node.error());
  return std::make_unique<Scanner>(config, std::move(*node), db, clock);
}

void Scanner::setLastScannedBlock(uint64_t block) {
  std::lock_guard lock(mu);
  lastScannedBlock = block;
}

uint64_t Scanner::lastScanned() {
  std::lock_guard lock(mu);
  return lastScannedBlock;
}

bool Scanner::beginScan(uint64_t* lastBlock) {
  std::lock_guard lock(mu);
  if (isScanning) return false;
  isScanning = true;
  if (lastBlock != nullptr) *lastBlock = lastScannedBlock;
  return true;
}

void Scanner::endScan() {
  std::lock_guard lock(mu);
  isScanning = false;
}

// ---------------------------------------------------------------------------------------------
// Progress and registry storage

uint64_t Scanner::loadStateFromDB() {
  return store.LoadProgress();
}

void Scanner::saveStateToDB(uint64_t block) {
  store.SaveProgress(block);
}

void Scanner::loadAddressesFromDB() {
  const StoredHolders stored = store.LoadHolders();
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
  logging::Printf("▶️  从数据库加载了 {} 个历史地址", stored.rowsRead);
}

// ---------------------------------------------------------------------------------------------
// Scan driver

// The scan flag for one scan: taken (test-and-set under `mu`) on construction when no other
// scan runs, and cleared on every way out of the scan that took it.
class Scanner::ScanFlag {
 public:
  ScanFlag(Scanner& scanner, uint64_t* lastBlock)
      : scanner_(scanner), taken_(scanner.beginScan(lastBlock)) {}
  ~ScanFlag() {
    if (taken_) scanner_.endScan();
  }
  ScanFlag(const ScanFlag&) = delete;
  ScanFlag& operator=(const ScanFlag&) = delete;
  bool taken() const { return taken_; }

 private:
  Scanner& scanner_;
  const bool taken_;
};

errors::Result<void> Scanner::scanAll() {
  const ScanFlag flag(*this, nullptr);
  if (!flag.taken()) return errors::Fail("scan already in progress");
  headers.clear();

  auto latest = client->BlockNumber();
  if (!latest) return std::unexpected(latest.error());
  const uint64_t latestBlock = *latest;
  logging::Printf("Current block: {}\n", latestBlock);

  if (auto r = scanYTVaults(latestBlock, true); !r) return r;
  if (auto r = scanYTLP(config.DeploymentBlocks.YTLP, latestBlock); !r) return r;

  setLastScannedBlock(latestBlock);
  saveStateToDB(latestBlock);
  logging::Printf("📌 Last scanned block: {}\n", latestBlock);
  return {};
}

errors::Result<void> Scanner::incrementalScan() {
  uint64_t lastBlock = 0;
  const ScanFlag flag(*this, &lastBlock);
  if (!flag.taken()) {
    logging::Print("⏰ Skipping scan (previous scan still running)");
    return {};
  }
  headers.clear();

  auto latest = client->BlockNumber();
  if (!latest) return std::unexpected(latest.error());
  const uint64_t latestBlock = *latest;
  if (latestBlock <= lastBlock) {
    logging::Printf("⏰ [{}] No new blocks (current: {})\n",
                    logging::TimeOfDay(std::chrono::system_clock::now()), latestBlock);
    return {};
  }

  logging::Printf("\n{}\n", kSeparator);
  logging::Printf("⏰ [{}] Found new blocks\n",
                  logging::TimeOfDay(std::chrono::system_clock::now()));
  logging::Printf("{}\n", kSeparator);
  const auto started = clock.now();

  if (auto r = scanYTVaults(latestBlock, false); !r) return r;
  if (auto r = scanYTLP(lastBlock + 1, latestBlock); !r) return r;

  setLastScannedBlock(latestBlock);
  saveStateToDB(latestBlock);
  logging::Printf("✓ Incremental scan completed in {}\n", logging::Duration(clock.now() - started));
  return {};
}

errors::Result<void> Start(Config config, orm::DB& db, clocks::Clock& clock) {
  auto built = NewScanner(config, db, clock);
  if (!built) return std::unexpected(built.error());
  Scanner& scanner = **built;

  logging::Print("=== Holder Scanner Started ===");
  logging::Printf("RPC: {}\n", rpc::RedactURL(config.RPCURL));
  logging::Printf("Poll Interval: {}\n", logging::Duration(config.PollInterval));

  const uint64_t lastBlock = scanner.loadStateFromDB();
  if (lastBlock > 0) {
    logging::Printf("▶️  发现上次扫描记录，从区块 {} 续扫...", lastBlock);
    scanner.loadAddressesFromDB();
    scanner.setLastScannedBlock(lastBlock);
  } else {
    logging::Print("📊 首次扫描，从部署区块开始...");
    const auto started = clock.now();
    if (auto r = scanner.scanAll(); !r) return errors::Wrap("initial scan failed: ", r.error());
    logging::Printf("✓ 初始扫描完成，耗时 {}\n", logging::Duration(clock.now() - started));
  }

  Ticker ticker(clock, config.PollInterval);
  logging::Printf("⏰ 开始轮询，每 {} 扫一次新区块...\n", logging::Duration(config.PollInterval));
  while (ticker.Wait()) {
    if (auto r = scanner.incrementalScan(); !r) {
      logging::Printf("✗ Incremental scan error: {}\n", r.error().Message());
    }
  }
  return {};
}

}  // namespace holders

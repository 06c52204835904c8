#include "holders/scanner.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "common/database.hpp"
#include "lib/log/log.hpp"
#include "lib/orm/orm.hpp"
#include "lib/rpc/rpc.hpp"
#include "models/holder.hpp"

namespace holders {

namespace {

constexpr std::string_view kZeroAddress = "0x0000000000000000000000000000000000000000";
constexpr std::string_view kYTLP = "ytLP";
const std::string kSeparator(60, '=');
constexpr std::string_view kRule = "━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━";

// Token contract addresses come from the registry unchanged; blanks around them are not part
// of the address, so they are ignored when the text is read as 20 bytes.
errors::Result<eth::Address> tokenAddress(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return eth::ParseAddress("");
  const auto last = text.find_last_not_of(kBlanks);
  return eth::ParseAddress(text.substr(first, last - first + 1));
}

// The first 10 characters of an address for the per-address line; shorter texts whole.
std::string shortAddress(const std::string& address) {
  return address.size() > 10 ? address.substr(0, 10) + "..." : address;
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<uint64_t> rowID(const orm::Row& row) {
  const orm::Value* v = row.Get("id");
  if (v == nullptr) return std::nullopt;
  if (const auto* u = std::get_if<uint64_t>(v)) return *u;
  if (const auto* i = std::get_if<int64_t>(v); i && *i >= 0) return static_cast<uint64_t>(*i);
  return std::nullopt;
}

const HolderMap kNoHolders;

}  // namespace

// What differs between the vault and the ytLP refresh and discovery: the label in the log
// lines, the stored token type, and the contract.
struct Scanner::TokenRef {
  std::string tokenType;  // the log label and the stored token type ("YT-A" ... or "ytLP")
  std::string address;    // the contract address text exactly as configured
};

Scanner::Scanner(Config cfg, std::unique_ptr<eth::Node> node)
    : config(std::move(cfg)), client(std::move(node)) {}

errors::Result<std::unique_ptr<Scanner>> NewScanner(const Config& config) {
  auto node = eth::RpcNode::Dial(config.RPCURL);
  if (!node) return errors::Wrap("failed to connect to Ethereum client: ", node.error());
  return std::make_unique<Scanner>(config, std::move(*node));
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
  if (common::DB == nullptr) return 0;
  auto row = common::DB->First(models::ScannerState::TableName(), "chain_id = ?", {config.ChainID});
  if (!row) return 0;
  auto state = models::ScannerState::FromRow(*row);
  return state ? state->LastScannedBlock : 0;
}

void Scanner::saveStateToDB(uint64_t block) {
  if (common::DB == nullptr) return;
  const orm::Model& schema = models::ScannerState::Schema();
  // Find or create the chain's row; when found, it is updated in place (matched by chain and
  // id), leaving last_scanned_block alone for block 0.
  orm::Values assign{{"chain_id", config.ChainID}};
  if (block != 0) assign.emplace_back("last_scanned_block", block);
  auto id = common::DB->FirstOrCreate(schema, "chain_id = ?", {config.ChainID}, assign);
  // Then the row, by its id, gets the block. Without an id nothing is sent: no update of
  // scanner_state ever goes out without a condition.
  if (!id) return;
  (void)common::DB->Update(schema, {{"last_scanned_block", block}}, "id = ?", {*id});
}

void Scanner::loadAddressesFromDB() {
  std::vector<orm::Row> rows;
  if (common::DB != nullptr) {
    auto found =
        common::DB->Find(models::HolderSnapshot::TableName(), "chain_id = ?", {config.ChainID});
    if (found) rows = std::move(*found);
  }
  for (const orm::Row& row : rows) {
    auto snap = models::HolderSnapshot::FromRow(row);
    if (!snap) continue;
    if (snap->TokenType == kYTLP) {
      lpAddresses[snap->HolderAddress] = snap->FirstSeen;
      continue;
    }
    // Every vault of that name, not only the first.
    for (const VaultConfig& vault : config.YTVaults) {
      if (vault.Name == snap->TokenType) {
        ytAddresses[vault.Address][snap->HolderAddress] = snap->FirstSeen;
      }
    }
  }
  logging::Printf("▶️  从数据库加载了 {} 个历史地址", rows.size());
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
  const auto started = std::chrono::steady_clock::now();

  if (auto r = scanYTVaults(latestBlock, false); !r) return r;
  if (auto r = scanYTLP(lastBlock + 1, latestBlock); !r) return r;

  setLastScannedBlock(latestBlock);
  saveStateToDB(latestBlock);
  logging::Printf("✓ Incremental scan completed in {}\n",
                  logging::Duration(std::chrono::steady_clock::now() - started));
  return {};
}

Ticker::Ticker(std::chrono::nanoseconds p)
    : period(std::max(p, std::chrono::nanoseconds(1))),
      next(std::chrono::steady_clock::now() + period) {}

void Ticker::Wait() {
  auto now = std::chrono::steady_clock::now();
  if (now < next) {
    std::this_thread::sleep_until(next);
    now = std::chrono::steady_clock::now();
  }
  // The tick that was due is consumed; ticks missed meanwhile are dropped, keeping the phase.
  next += period;
  if (next <= now) next += period * ((now - next) / period + 1);
}

errors::Result<void> Start(Config config) {
  auto built = NewScanner(config);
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
    const auto started = std::chrono::steady_clock::now();
    if (auto r = scanner.scanAll(); !r) return errors::Wrap("initial scan failed: ", r.error());
    logging::Printf("✓ 初始扫描完成，耗时 {}\n",
                    logging::Duration(std::chrono::steady_clock::now() - started));
  }

  Ticker ticker(config.PollInterval);
  logging::Printf("⏰ 开始轮询，每 {} 扫一次新区块...\n", logging::Duration(config.PollInterval));
  for (;;) {
    ticker.Wait();
    if (auto r = scanner.incrementalScan(); !r) {
      logging::Printf("✗ Incremental scan error: {}\n", r.error().Message());
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Discovery

errors::Result<std::vector<eth::Log>> Scanner::queryLogsInBatches(const eth::Address& contractAddr,
                                                                  const eth::Hash& topic,
                                                                  uint64_t fromBlock,
                                                                  uint64_t toBlock) {
  const uint64_t total = fromBlock > toBlock ? 0 : toBlock - fromBlock + 1;
  logging::Printf("    Querying blocks {} -> {} (total: {} blocks)\n", fromBlock, toBlock, total);
  const uint64_t batch = config.BatchSize > 0 ? static_cast<uint64_t>(config.BatchSize) : 0;

  std::vector<eth::Log> allLogs;
  uint64_t currentBlock = fromBlock;
  while (currentBlock <= toBlock) {
    // toBlock - currentBlock cannot overflow; currentBlock + batch could near 2^64.
    const uint64_t endBlock = toBlock - currentBlock > batch ? currentBlock + batch : toBlock;
    logging::Printf("    Querying blocks {} - {}...\n", currentBlock, endBlock);
    eth::LogFilter filter{.fromBlock = currentBlock,
                          .toBlock = endBlock,
                          .addresses = {contractAddr},
                          .topics = {{topic}}};
    auto logs = client->FilterLogs(filter);
    if (!logs) return errors::Wrap("failed to query logs: ", logs.error());
    logging::Printf("    ✓ Got {} events\n", logs->size());
    if (allLogs.empty()) {
      allLogs = std::move(*logs);
    } else {
      allLogs.insert(allLogs.end(), std::make_move_iterator(logs->begin()),
                     std::make_move_iterator(logs->end()));
    }
    if (endBlock == toBlock) break;  // also ends the loop when toBlock is 2^64-1
    currentBlock = endBlock + 1;
    std::this_thread::sleep_for(windowPause);
  }
  logging::Printf("    Total: {} events\n\n", allLogs.size());
  return allLogs;
}

int64_t Scanner::discover(const std::vector<eth::Log>& logs, HolderMap& holders) {
  int64_t added = 0;
  int64_t withoutRecipient = 0;
  for (const eth::Log& log : logs) {
    // A Transfer log names its recipient in the third topic; a log without one (a contract
    // that emits the same signature with fewer indexed fields) cannot be read and is skipped.
    if (log.topics.size() < 3) {
      ++withoutRecipient;
      continue;
    }
    std::string to = eth::ChecksumAddress(eth::AddressFromTopic(log.topics[2]));
    if (to == kZeroAddress) continue;  // a burn
    if (holders.contains(to)) continue;
    // A header that cannot be read leaves the address for a later log to register.
    auto timestamp = client->BlockTimestamp(log.blockNumber);
    if (!timestamp) continue;
    holders.emplace(std::move(to), *timestamp);
    ++added;
  }
  if (withoutRecipient > 0) {
    logging::Printf("    ⚠️  Skipped {} logs without a recipient topic\n", withoutRecipient);
  }
  return added;
}

errors::Result<void> Scanner::scanYTVaults(uint64_t toBlock, bool isInitialScan) {
  logging::Print("1. Scanning YT Vaults...");
  for (const VaultConfig& vault : config.YTVaults) {
    const uint64_t startBlock = isInitialScan ? vault.DeployBlock : lastScanned() + 1;
    logging::Printf("  Scanning {} ({})...\n", vault.Name, vault.Address);
    logging::Printf("    Block range: {} -> {}\n", startBlock, toBlock);

    auto contract = tokenAddress(vault.Address);
    if (!contract) {
      logging::Printf("❌ [{}] 合约地址无效: {} - {}", vault.Name, vault.Address,
                      contract.error().Message());
      continue;
    }
    auto logs = queryLogsInBatches(*contract, eth::transferEventTopic, startBlock, toBlock);
    if (!logs) return std::unexpected(logs.error());

    HolderMap& holders = ytAddresses[vault.Address];
    const int64_t added = discover(*logs, holders);
    if (added > 0) {
      logging::Printf("    Found {} new addresses, total tracking: {}\n", added, holders.size());
    }
    if (auto r = saveYTHolders(vault); !r) return r;
  }
  return {};
}

errors::Result<void> Scanner::scanYTLP(uint64_t fromBlock, uint64_t toBlock) {
  if (config.YTLPAddress.empty()) return {};
  logging::Print("2. Scanning ytLP...");
  logging::Printf("  Scanning ytLP ({})...\n", config.YTLPAddress);
  auto contract = tokenAddress(config.YTLPAddress);
  if (!contract) {
    logging::Printf("❌ [ytLP] 合约地址无效: {} - {}", config.YTLPAddress,
                    contract.error().Message());
    return {};
  }
  auto logs = queryLogsInBatches(*contract, eth::transferEventTopic, fromBlock, toBlock);
  if (!logs) return std::unexpected(logs.error());
  const int64_t added = discover(*logs, lpAddresses);
  if (added > 0) {
    logging::Printf("  Found {} new addresses, total tracking: {}\n", added, lpAddresses.size());
  }
  return saveYTLPHolders();
}

// ---------------------------------------------------------------------------------------------
// Balance refresh

errors::Result<void> Scanner::saveYTHolders(const VaultConfig& vault) {
  auto it = ytAddresses.find(vault.Address);
  refresh(TokenRef{vault.Name, vault.Address}, it == ytAddresses.end() ? kNoHolders : it->second);
  return {};
}

errors::Result<void> Scanner::saveYTLPHolders() {
  refresh(TokenRef{std::string(kYTLP), config.YTLPAddress}, lpAddresses);
  return {};
}

void Scanner::refresh(const TokenRef& token, const HolderMap& holders) {
  const int64_t now = unixNow();
  const int64_t totalAddresses = static_cast<int64_t>(holders.size());
  int64_t processedCount = 0, holderCount = 0, zeroBalanceCount = 0, errorCount = 0;
  int64_t savedCount = 0;
  const std::string& name = token.tokenType;
  orm::DB* db = common::DB;

  logging::Printf("📞 [{}] 开始查询 {} 个地址的余额", name, totalAddresses);
  logging::Printf("📍 [{}] 合约地址: {}", name, token.address);
  auto contract = tokenAddress(token.address);

  for (const auto& [address, firstSeen] : holders) {
    ++processedCount;
    auto holder = eth::ParseAddress(address);
    if (!holder) {
      logging::Printf("❌ [{}] Pack balanceOf 失败: {} - {}", name, address,
                      holder.error().Message());
      ++errorCount;
      continue;
    }
    if (!contract) {
      logging::Printf("❌ [{}] CallContract 失败: {} - {}", name, address,
                      contract.error().Message());
      ++errorCount;
      continue;
    }
    auto reply = client->CallContract(*contract, eth::BalanceOfCallData(*holder));
    if (!reply) {
      logging::Printf("❌ [{}] CallContract 失败: {} - {}", name, address, reply.error().Message());
      ++errorCount;
      continue;
    }
    const std::string balance = eth::BigEndianToDecimal(*reply);
    const bool zero = balance == "0";
    if (processedCount <= 5 || !zero) {
      logging::Printf("   [{}] 地址: {}, 余额: {}", name, shortAddress(address), balance);
    }
    if (zero) {
      ++zeroBalanceCount;
      continue;
    }
    ++holderCount;
    if (db == nullptr) continue;

    // Upsert: the first row of this holder and token type by id is updated; otherwise (no row,
    // or the lookup failed) a row is inserted.
    const orm::Model& schema = models::HolderSnapshot::Schema();
    auto existing = db->First(models::HolderSnapshot::TableName(),
                              "holder_address = ? AND token_type = ?", {address, token.tokenType});
    std::optional<uint64_t> id = existing ? rowID(*existing) : std::nullopt;
    bool written = false;
    if (id) {
      written = db->Update(schema, {{"balance", balance}, {"last_updated", now}}, "id = ?", {*id})
                    .has_value();
    } else {
      models::HolderSnapshot snap;
      snap.HolderAddress = address;
      snap.TokenType = token.tokenType;
      snap.TokenAddress = token.address;
      snap.Balance = balance;
      snap.ChainID = config.ChainID;
      snap.FirstSeen = firstSeen;
      snap.LastUpdated = now;
      written = db->Create(schema, snap.ToValues()).has_value();
    }
    if (written) ++savedCount;
  }

  logging::Print(kRule);
  logging::Printf("📊 [{}] 查询完成统计:", name);
  logging::Printf("   • 总地址数: {}", totalAddresses);
  logging::Printf("   • 已处理: {}", processedCount);
  logging::Printf("   • 余额>0: {} ✅", holderCount);
  logging::Printf("   • 余额=0: {}", zeroBalanceCount);
  logging::Printf("   • 错误数: {}", errorCount);
  logging::Printf("   • 已保存到数据库: {}", savedCount);
  logging::Printf("{}\n", kRule);
}

}  // namespace holders

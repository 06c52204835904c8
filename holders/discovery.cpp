// Holder discovery: the Transfer logs of each token over a block range, fetched in windows,
// and every new recipient registered with the time of the block it was first seen in. Each
// token's discovery is followed by its balance refresh.

#include <iterator>
#include <utility>

#include "holders/scanner.hpp"
#include "lib/log/log.hpp"

namespace holders {

namespace {

// Pause between two log windows, which keeps the rate at ten requests per second at most.
constexpr std::chrono::milliseconds kWindowPause{100};

}  // namespace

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
    clock.sleep_for(kWindowPause);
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

    // A contract address that cannot be read has no logs to ask for; its stored holders are
    // still refreshed (each of them fails with the reason, and the summary shows the pass).
    if (auto contract = ContractAddress(vault.Address); !contract) {
      logging::Printf("❌ [{}] 合约地址无效: {} - {}", vault.Name, vault.Address,
                      contract.error().Message());
    } else {
      auto logs = queryLogsInBatches(*contract, eth::transferEventTopic, startBlock, toBlock);
      if (!logs) return std::unexpected(logs.error());
      HolderMap& holders = ytAddresses[vault.Address];
      const int64_t added = discover(*logs, holders);
      if (added > 0) {
        logging::Printf("    Found {} new addresses, total tracking: {}\n", added, holders.size());
      }
    }
    if (auto r = saveYTHolders(vault); !r) return r;
  }
  return {};
}

errors::Result<void> Scanner::scanYTLP(uint64_t fromBlock, uint64_t toBlock) {
  if (config.YTLPAddress.empty()) return {};
  logging::Print("2. Scanning ytLP...");
  logging::Printf("  Scanning ytLP ({})...\n", config.YTLPAddress);
  if (auto contract = ContractAddress(config.YTLPAddress); !contract) {
    logging::Printf("❌ [ytLP] 合约地址无效: {} - {}", config.YTLPAddress,
                    contract.error().Message());
  } else {
    auto logs = queryLogsInBatches(*contract, eth::transferEventTopic, fromBlock, toBlock);
    if (!logs) return std::unexpected(logs.error());
    const int64_t added = discover(*logs, lpAddresses);
    if (added > 0) {
      logging::Printf("  Found {} new addresses, total tracking: {}\n", added, lpAddresses.size());
    }
  }
  return saveYTLPHolders();
}

}  // namespace holders

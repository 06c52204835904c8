// Holder discovery: log windows, recipients and the header stamps of their blocks.

#include "holders/discovery.hpp"

#include <algorithm>
#include <iterator>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "holders/registry.hpp"
#include "lib/log/log.hpp"
#include "lib/rpc/rpc.hpp"

namespace holders {

namespace {

// Pause between two log windows, which keeps the rate at ten requests per second at most.
constexpr std::chrono::milliseconds kWindowPause{100};

}  // namespace

Discovery::Discovery(eth::Node& n, clocks::Clock& c, const Stopping& s, size_t windowBlocks)
    : node(n), clock(c), stopping(s), window(windowBlocks, windowBlocks) {}

errors::Result<std::vector<eth::Log>> Discovery::Logs(const eth::Address& contractAddr,
                                                      const eth::Hash& topic, uint64_t fromBlock,
                                                      uint64_t toBlock) {
  const uint64_t total = fromBlock > toBlock ? 0 : toBlock - fromBlock + 1;
  logging::Printf(
      logging::Info({{"from_block", fromBlock}, {"to_block", toBlock}, {"blocks", total}}),
      "    Querying blocks {} -> {} (total: {} blocks)\n", fromBlock, toBlock, total);

  std::vector<eth::Log> allLogs;
  uint64_t currentBlock = fromBlock;
  while (currentBlock <= toBlock) {
    // toBlock - currentBlock cannot overflow; currentBlock + span could near 2^64.
    const uint64_t span = window.Current() - 1;
    const uint64_t endBlock = toBlock - currentBlock > span ? currentBlock + span : toBlock;
    logging::Printf(logging::Info({{"from_block", currentBlock}, {"to_block", endBlock}}),
                    "    Querying blocks {} - {}...\n", currentBlock, endBlock);
    eth::LogFilter filter{.fromBlock = currentBlock,
                          .toBlock = endBlock,
                          .addresses = {contractAddr},
                          .topics = {{topic}}};
    auto logs = node.FilterLogs(filter);
    if (!logs && endBlock > currentBlock &&
        rpc::Classify(logs.error()) == rpc::ErrorClass::kTooLarge) {
      // Refused for its size: the same start again with the range the node suggests, or half.
      const uint64_t tried = endBlock - currentBlock + 1;
      std::optional<size_t> suggested;
      if (auto range = rpc::SuggestedRange(logs.error().Message());
          range && range->from == currentBlock && range->to >= range->from) {
        suggested = static_cast<size_t>(range->to - range->from + 1);
      }
      window.Refused(static_cast<size_t>(tried), suggested);
      const std::string error = logging::Outside(logs.error().Message());
      logging::Printf(logging::Warn({{"from_block", currentBlock},
                                     {"to_block", endBlock},
                                     {"error", error},
                                     {"window_blocks", window.Current()}}),
                      "    ↘ 区块范围被节点拒绝 ({})，改为 {} 个区块重试", error, window.Current());
      if (!clock.sleep_for(kWindowPause))
        return errors::Wrap("failed to query logs: ", logs.error());
      continue;
    }
    if (!logs) return errors::Wrap("failed to query logs: ", logs.error());
    window.Succeeded();
    logging::Printf(
        logging::Info(
            {{"from_block", currentBlock}, {"to_block", endBlock}, {"events", logs->size()}}),
        "    ✓ Got {} events\n", logs->size());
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
  logging::Printf(
      logging::Info({{"from_block", fromBlock}, {"to_block", toBlock}, {"events", allLogs.size()}}),
      "    Total: {} events\n\n", allLogs.size());
  return allLogs;
}

errors::Result<int64_t> Discovery::Register(const std::vector<eth::Log>& logs, HolderMap& holders) {
  // Every recipient that is not registered yet, in order of first appearance, with the block of
  // its first log: it is stamped with that block's time.
  std::vector<std::pair<std::string, uint64_t>> recipients;
  std::unordered_set<std::string> seen;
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
    if (holders.contains(to) || !seen.insert(to).second) continue;
    recipients.emplace_back(std::move(to), log.blockNumber);
  }
  if (withoutRecipient > 0) {
    logging::Printf(logging::Warn({{"logs", withoutRecipient}}),
                    "    ⚠️  Skipped {} logs without a recipient topic\n", withoutRecipient);
  }

  // The headers not read yet in this scan, each block asked once, in batches. A header that
  // cannot be read, or that stays unknown (see headersOfLoggedBlocks), fails the scan, so that
  // no recipient is lost.
  std::vector<uint64_t> wanted;
  for (const auto& [address, block] : recipients) {
    if (!headers.contains(block)) wanted.push_back(block);
  }
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  if (!wanted.empty()) {
    auto stamps = node.BlockTimestamps(wanted);
    for (size_t i = 0; i < wanted.size(); ++i) {
      if (i >= stamps.size()) return errors::Fail(fmt::format("no answer for block {}", wanted[i]));
      if (!stamps[i]) {
        return errors::Wrap(fmt::format("failed to get block {}: ", wanted[i]), stamps[i].error());
      }
    }
    if (auto known = headersOfLoggedBlocks(wanted, stamps); !known) {
      return std::unexpected(known.error());
    }
    for (size_t i = 0; i < wanted.size(); ++i) headers.emplace(wanted[i], **stamps[i]);
  }
  for (const auto& [address, block] : recipients) holders.emplace(address, headers.at(block));
  return static_cast<int64_t>(recipients.size());
}

errors::Result<void> Discovery::headersOfLoggedBlocks(
    const std::vector<uint64_t>& blocks, std::vector<errors::Result<eth::Timestamp>>& stamps) {
  // A node that returned a log of a block knows that block; answering its header as null is a
  // node behind a load balancer whose replicas lag behind each other. Such headers are asked
  // again, with growing waits, and a block that stays unknown fails the scan like a header that
  // cannot be read: no progress is saved and the same blocks are scanned at the next tick, so
  // the recipient is not lost.
  constexpr int kTries = 6;
  std::chrono::milliseconds wait{250};
  for (int attempt = 1;; ++attempt) {
    std::vector<size_t> missing;
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (!*stamps[i]) missing.push_back(i);
    }
    if (missing.empty()) return {};
    if (attempt >= kTries) {
      return errors::Fail(fmt::format(
          "failed to get block {}: the node does not know a block that its own logs name",
          blocks[missing.front()]));
    }
    if (auto stop = stopping.Check(); !stop) return stop;
    if (!clock.sleep_for(wait)) return stopping.Check();
    wait = std::min(wait * 2, std::chrono::milliseconds(10'000));
    std::vector<uint64_t> again;
    again.reserve(missing.size());
    for (size_t i : missing) again.push_back(blocks[i]);
    auto answers = node.BlockTimestamps(again);
    for (size_t k = 0; k < missing.size(); ++k) {
      if (k >= answers.size()) return errors::Fail(fmt::format("no answer for block {}", again[k]));
      if (!answers[k]) {
        return errors::Wrap(fmt::format("failed to get block {}: ", again[k]), answers[k].error());
      }
      stamps[missing[k]] = std::move(answers[k]);
    }
  }
}

}  // namespace holders

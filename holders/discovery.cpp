// Holder discovery: log windows, recipients and the header stamps of their blocks.

#include "holders/discovery.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "holders/registry.hpp"
#include "lib/log/log.hpp"
#include "lib/rpc/rpc.hpp"

namespace holders {

namespace {

// Pause between two log windows, which keeps the rate at ten requests per second at most.
constexpr std::chrono::milliseconds kWindowPause{100};

// Logs in a window from which on it no longer counts towards a larger window (half of the
// 10,000 results that hosted nodes commonly allow per query).
constexpr size_t kCrowdedWindow = 5000;

// The blocks that came whole in the part of a refused log reply that was read, when the node
// layer kept them (not a range that a node's message proposes).
std::optional<std::pair<uint64_t, uint64_t>> partThatCame(const errors::Error& error) {
  for (const errors::Error* at = &error; at != nullptr; at = at->Cause()) {
    if (auto blocks = at->suggestedBlocks()) return blocks;
  }
  return std::nullopt;
}

}  // namespace

Discovery::Discovery(eth::Node& n, clocks::Clock& c, const Stopping& s, size_t windowBlocks)
    : node(n), clock(c), stopping(s), window(windowBlocks, windowBlocks) {}

errors::Result<uint64_t> Discovery::Logs(
    const eth::Address& contractAddr, const eth::Hash& topic, uint64_t fromBlock, uint64_t toBlock,
    const std::function<void(const std::vector<eth::Log>&)>& each) {
  const uint64_t total = fromBlock > toBlock ? 0 : toBlock - fromBlock + 1;
  logging::Printf(
      logging::Info({{"from_block", fromBlock}, {"to_block", toBlock}, {"blocks", total}}),
      "    Querying blocks {} -> {} (total: {} blocks)\n", fromBlock, toBlock, total);

  uint64_t events = 0;
  uint64_t currentBlock = fromBlock;
  // The block in which the part that came of the last refused reply broke off: its logs alone
  // filled much of a reply, so the window that starts there is that block alone (asking for it
  // with the refused window's other blocks would cost the node that whole reply again). 0: none
  // (it is always after a block that came whole).
  uint64_t brokeIn = 0;
  while (currentBlock <= toBlock) {
    if (brokeIn != 0 && currentBlock >= brokeIn) {
      if (currentBlock == brokeIn) window.Refused(window.Current(), 1);
      brokeIn = 0;
    }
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
      // Refused for its size: the same start again with the range the node suggests (or that
      // the part of the reply that came shows to fit), or half.
      const uint64_t tried = endBlock - currentBlock + 1;
      std::optional<size_t> suggested;
      if (auto range = rpc::SuggestedRange(logs.error());
          range && range->from == currentBlock && range->to >= range->from) {
        suggested = static_cast<size_t>(range->to - range->from + 1);
      }
      if (auto came = partThatCame(logs.error());
          came && came->first == currentBlock && came->second < endBlock) {
        brokeIn = came->second + 1;  // came->second < endBlock: no overflow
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
    // Only sparse windows count towards a larger one: after a crowded window the next is as
    // likely crowded, and a refusal costs the node the whole reply.
    if (logs->size() <= kCrowdedWindow) window.Succeeded();
    logging::Printf(
        logging::Info(
            {{"from_block", currentBlock}, {"to_block", endBlock}, {"events", logs->size()}}),
        "    ✓ Got {} events\n", logs->size());
    events += logs->size();
    each(*logs);
    if (endBlock == toBlock) break;  // also ends the loop when toBlock is 2^64-1
    currentBlock = endBlock + 1;
    clock.sleep_for(kWindowPause);
  }
  logging::Printf(
      logging::Info({{"from_block", fromBlock}, {"to_block", toBlock}, {"events", events}}),
      "    Total: {} events\n\n", events);
  return events;
}

errors::Result<int64_t> Discovery::Scan(const eth::Address& contractAddr, uint64_t fromBlock,
                                        uint64_t toBlock, HolderSet& holders,
                                        std::vector<uint32_t>* touched,
                                        std::vector<std::pair<uint64_t, uint32_t>>* named,
                                        uint64_t namedFrom) {
  // Every recipient that is not registered yet is registered as its first log comes, in order
  // of first appearance, with the block of that log standing in for its time until the headers
  // are read; a scan that fails forgets them again.
  const size_t before = holders.size();
  int64_t withoutRecipient = 0;
  const size_t namedBefore = named != nullptr ? named->size() : 0;
  const auto note = [&](const eth::Address& address, uint64_t block) {
    if (touched == nullptr && named == nullptr) return;
    auto at = holders.Find(address);
    if (!at) return;
    const auto position = static_cast<uint32_t>(*at);
    if (touched != nullptr) touched->push_back(position);
    if (named != nullptr && block >= namedFrom) named->emplace_back(block, position);
  };
  auto logs = Logs(contractAddr, eth::transferEventTopic, fromBlock, toBlock,
                   [&](const std::vector<eth::Log>& batch) {
                     for (const eth::Log& log : batch) {
                       // A Transfer log names its recipient in the third topic; a log without
                       // one (a contract that emits the same signature with fewer indexed
                       // fields) cannot be read and is skipped.
                       if (log.topics.size() < 3) {
                         ++withoutRecipient;
                         continue;
                       }
                       const eth::Address from = eth::AddressFromTopic(log.topics[1]);
                       const eth::Address to = eth::AddressFromTopic(log.topics[2]);
                       if (!eth::IsZero(from)) note(from, log.blockNumber);
                       if (eth::IsZero(to)) continue;  // a burn
                       holders.Add(to, static_cast<int64_t>(log.blockNumber));
                       note(to, log.blockNumber);
                     }
                   });
  if (logs && withoutRecipient > 0) {
    logging::Printf(logging::Warn({{"logs", withoutRecipient}}),
                    "    ⚠️  Skipped {} logs without a recipient topic\n", withoutRecipient);
  }
  if (logs) {
    if (auto stamped = stamp(holders, before); !stamped) logs = std::unexpected(stamped.error());
  }
  if (!logs) {
    holders.Truncate(before);
    if (touched != nullptr) {
      std::erase_if(*touched, [before](uint32_t at) { return at >= before; });
    }
    if (named != nullptr) named->resize(namedBefore);
    return std::unexpected(logs.error());
  }
  return static_cast<int64_t>(holders.size() - before);
}

errors::Result<void> Discovery::stamp(HolderSet& holders, size_t from) {
  // The headers not read yet in this scan, each block asked once, in batches. A header that
  // cannot be read, or that stays unknown (see headersOfLoggedBlocks), fails the scan, so that
  // no recipient is lost.
  std::vector<uint64_t> wanted;
  for (size_t at = from; at < holders.size(); ++at) {
    const auto block = static_cast<uint64_t>(holders.FirstSeen(at));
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
  for (size_t at = from; at < holders.size(); ++at) {
    holders.SetFirstSeen(at, headers.at(static_cast<uint64_t>(holders.FirstSeen(at))));
  }
  return {};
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

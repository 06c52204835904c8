#pragma once
// A chain node whose answers the test scripts: the head, the logs of each window, block
// timestamps and balanceOf replies, with failures where a test injects them. Every request is
// recorded so tests can check what the scanner asked and in which order.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/eth/abi.hpp"
#include "lib/eth/eth.hpp"
#include "lib/eth/node.hpp"

namespace holderstest {

struct ScriptedNode final : eth::Node {
  /// Head answers, used in order; the last one repeats.
  std::vector<errors::Result<uint64_t>> heads{uint64_t{0}};
  /// Logs for a window (all logs of the contract within the window by default).
  std::function<errors::Result<std::vector<eth::Log>>(const eth::LogFilter&)> onLogs;
  /// Logs per contract; the default onLogs filters them by window.
  std::map<eth::Address, std::vector<eth::Log>> logs;
  /// Block timestamps; a missing block is answered as null (a block the node does not know).
  std::map<uint64_t, int64_t> timestamps;
  /// Blocks whose header request fails.
  std::map<uint64_t, errors::Error> headerFailures;
  /// Blocks answered as null this many more times before their timestamp (a replica that lags).
  std::map<uint64_t, int> unknownFor;
  /// balanceOf replies per (contract, holder); missing means an empty reply (zero).
  std::map<std::pair<eth::Address, eth::Address>, errors::Result<eth::Bytes>> balances;

  std::vector<eth::LogFilter> logRequests;
  std::vector<uint64_t> blockRequests;
  int headRequests = 0;

  errors::Result<uint64_t> BlockNumber() override {
    const size_t i = std::min(static_cast<size_t>(headRequests), heads.size() - 1);
    ++headRequests;
    return heads[i];
  }

  errors::Result<std::vector<eth::Log>> FilterLogs(const eth::LogFilter& f) override {
    logRequests.push_back(f);
    if (onLogs) return onLogs(f);
    std::vector<eth::Log> out;
    auto it = logs.find(f.addresses.at(0));
    if (it == logs.end()) return out;
    for (const auto& l : it->second) {
      if (l.blockNumber >= f.fromBlock && l.blockNumber <= f.toBlock) out.push_back(l);
    }
    return out;
  }

  errors::Result<eth::Timestamp> BlockTimestamp(uint64_t number) override {
    blockRequests.push_back(number);
    if (auto failure = headerFailures.find(number); failure != headerFailures.end()) {
      return std::unexpected(failure->second);
    }
    if (auto lag = unknownFor.find(number); lag != unknownFor.end() && lag->second > 0) {
      --lag->second;
      return eth::Timestamp();
    }
    auto it = timestamps.find(number);
    if (it == timestamps.end()) return eth::Timestamp();
    return it->second;
  }

  /// Set: every eth_call fails so (a node that cannot be reached).
  std::optional<errors::Error> callFailure;
  /// eth_call requests seen.
  size_t calls = 0;
  /// Told the number of each eth_call as it comes (the first is 1).
  std::function<void(size_t)> onCall;

  /// Block hashes by number; a block that is missing here gets HashOf(number, 0). Blocks above
  /// the current head are unknown (null).
  std::map<uint64_t, eth::Hash> hashes;
  /// Blocks whose hash was asked, in order.
  std::vector<uint64_t> hashRequests;
  /// The block each eth_call named (nullopt: "latest").
  std::vector<eth::BlockTag> callBlocks;

  /// A made-up hash of block `number` on fork `fork`.
  static eth::Hash HashOf(uint64_t number, uint8_t fork) {
    eth::Hash h{};
    h[0] = fork;
    for (size_t i = 0; i < 8; ++i) h[31 - i] = static_cast<uint8_t>(number >> (8 * i));
    return h;
  }

  errors::Result<eth::BlockHash> BlockHashOf(uint64_t number) override {
    hashRequests.push_back(number);
    if (auto it = hashes.find(number); it != hashes.end()) return eth::BlockHash(it->second);
    return eth::BlockHash(HashOf(number, 0));
  }

  /// Set: a call at a block number fails so (a pruned node), one at "latest" is answered.
  std::optional<errors::Error> stateFailure;

  errors::Result<eth::Bytes> CallContract(const eth::Address& to, const eth::Bytes& data,
                                          eth::BlockTag at = {}) override {
    ++calls;
    callBlocks.push_back(at);
    if (stateFailure && at) return std::unexpected(*stateFailure);
    if (onCall) onCall(calls);
    if (callFailure) return std::unexpected(*callFailure);
    // The holder is the last 20 bytes of the 36-byte balanceOf call data.
    eth::Address holder{};
    if (data.size() == 36) std::copy(data.begin() + 16, data.end(), holder.begin());
    auto it = balances.find({to, holder});
    if (it == balances.end()) return eth::Bytes{};
    return it->second;
  }
};

/// An address whose last byte is `n` (and a marker byte so it is never the zero address).
inline eth::Address Addr(uint32_t n) {
  eth::Address a{};
  a[0] = 0xab;
  a[16] = static_cast<uint8_t>(n >> 24);
  a[17] = static_cast<uint8_t>(n >> 16);
  a[18] = static_cast<uint8_t>(n >> 8);
  a[19] = static_cast<uint8_t>(n);
  return a;
}

/// A Transfer log of `token` from `from` to `to` in `block`.
inline eth::Log Transfer(const eth::Address& token, const eth::Address& from,
                         const eth::Address& to, uint64_t block) {
  eth::Log l;
  l.address = token;
  l.topics = {eth::transferEventTopic, eth::abi::AddressWord(from), eth::abi::AddressWord(to)};
  l.blockNumber = block;
  return l;
}

/// A 32-byte big-endian word holding `v`.
inline eth::Bytes Amount(uint64_t v) {
  const eth::abi::Word w = eth::abi::UintWord(v);
  return eth::Bytes(w.begin(), w.end());
}

}  // namespace holderstest

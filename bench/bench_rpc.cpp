// Speed of the chain node layer: sequential eth_call balanceOf round trips on one connection to
// a local anvil, over http and over ws, and the time to decode an eth_getLogs reply of 10,000
// logs (envelope and logs, from a body built in memory).
//
// Usage: bench_rpc [seconds per transport, default 3]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/bench.hpp"
#include "lib/eth/jsonrpc.hpp"
#include "lib/eth/node.hpp"
#include "lib/rpc/rpc.hpp"
#include "tests/support/chain.hpp"
#include "tests/support/proc.hpp"

namespace {

using bench::Clock;
using bench::SecondsSince;

// Dials one connection and sends the same balanceOf call over it, each call waiting for its reply,
// so the figure is round-trip latency and not parallel throughput. Returns 1 on a failed dial or
// the first failed timed call, printing no figure then; 0 otherwise.
int benchCalls(const std::string& name, const std::string& url, const eth::Address& token,
               const eth::Address& holder, double seconds) {
  auto node = eth::RpcNode::Dial(url);
  if (!node) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), node.error().Message().c_str());
    return 1;
  }
  eth::Bytes data = eth::BalanceOfCallData(holder);
  // Results are dropped, errors included: a node that keeps failing is reported by the first timed
  // call.
  for (int i = 0; i < 50; ++i) (void)(*node)->CallContract(token, data);  // warm-up
  uint64_t calls = 0;
  auto start = Clock::now();
  // The clock is read between calls only, so the last call may end past the limit; `elapsed` is
  // taken after the loop and includes it. 6,000 calls in 3 s print as 2,000 calls/s and 500 us
  // each.
  while (SecondsSince(start) < seconds && calls < 1'000'000) {
    auto reply = (*node)->CallContract(token, data);
    if (!reply) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), reply.error().Message().c_str());
      return 1;
    }
    ++calls;
  }
  double elapsed = SecondsSince(start);
  std::printf("eth_call balanceOf over %-4s %8.0f calls/s  (%llu calls, %.1f us each)\n",
              name.c_str(), static_cast<double>(calls) / elapsed,
              static_cast<unsigned long long>(calls), 1e6 * elapsed / static_cast<double>(calls));
  return 0;
}

// A reply body of `count` Transfer logs as a node sends it.
std::string logsReply(size_t count) {
  nlohmann::json logs = nlohmann::json::array();
  for (size_t i = 0; i < count; ++i) {
    eth::Hash to{};
    eth::Address holder = testsupport::HolderAddress(i);
    // An indexed address fills the low end of its 32-byte topic, with zeros before it.
    std::copy(holder.begin(), holder.end(), to.end() - holder.size());
    eth::Hash amount{};
    // Only the low byte of `i` is kept, so amounts repeat every 256 logs: log 300 carries 44.
    amount[31] = static_cast<uint8_t>(i);
    // Ten logs share a block number and block hash: log 25 is in block 1002 with index 5.
    logs.push_back(
        {{"address", eth::Hex(testsupport::HolderAddress(1'000'000))},
         {"topics", {eth::Hex(eth::transferEventTopic), eth::Hex(eth::Hash{}), eth::Hex(to)}},
         {"data", eth::Hex(amount)},
         {"blockNumber", eth::Quantity(1000 + i / 10)},
         {"transactionHash", eth::Hex(eth::Keccak256(std::to_string(i)))},
         {"transactionIndex", eth::Quantity(i % 10)},
         {"blockHash", eth::Hex(eth::Keccak256("block " + std::to_string(i / 10)))},
         {"logIndex", eth::Quantity(i % 10)},
         {"removed", false}});
  }
  return nlohmann::json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", std::move(logs)}}.dump();
}

int benchDecode() {
  constexpr size_t kLogs = 10'000;
  std::string body = logsReply(kLogs);
  double best = 1e9;
  double bestLogsOnly = 1e9;
  for (int round = 0; round < 5; ++round) {
    auto start = Clock::now();
    // The id must be the one that logsReply writes into the body.
    auto result = rpc::DecodeReply(body, 1);
    auto parsed = Clock::now();
    // A failed envelope passes its error on, so the check below covers both stages.
    auto logs = result ? eth::DecodeLogs(*result) : std::unexpected(result.error());
    if (!logs || logs->size() != kLogs) {
      std::fprintf(stderr, "decode failed: %s\n",
                   logs ? "wrong count" : logs.error().Message().c_str());
      return 1;
    }
    // The two minimums are kept apart and may come from different rounds.
    best = std::min(best, SecondsSince(start));
    bestLogsOnly = std::min(bestLogsOnly, SecondsSince(parsed));
  }
  std::printf(
      "eth_getLogs reply of %zu logs (%.1f MB): %.1f ms to decode (%.1f ms of it the logs "
      "from parsed JSON), best of 5\n",
      kLogs, static_cast<double>(body.size()) / 1e6, best * 1e3, bestLogsOnly * 1e3);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  // atof gives 0 for text that is no number, so "abc" runs for 3 seconds too.
  if (seconds <= 0) seconds = 3.0;
  setenv("SCANNER_SOURCE_DIR", SCANNER_SOURCE_DIR_DEFAULT, /*overwrite=*/0);
  try {
    testsupport::StopChildrenOnInterrupt();  // anvil runs in a process group of its own
    auto anvil = testsupport::Anvil::Start();
    eth::Address token = anvil->DeployToken();
    eth::Address holder = testsupport::HolderAddress(1);
    anvil->Mint(token, holder, 1000);
    // Results are OR-ed so that a benchmark returning 1 doesn't stop the later ones, yet the exit
    // status still shows it; an exception ends the run at once.
    int rc = benchCalls("http", anvil->HttpUrl(), token, holder, seconds);
    rc |= benchCalls("ws", anvil->WsUrl(), token, holder, seconds);
    rc |= benchDecode();
    return rc;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_rpc: %s\n", e.what());
    return 1;
  }
}

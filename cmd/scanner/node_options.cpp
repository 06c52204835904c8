/*
 * Turns the operating settings into the options of the node client and ties its requests to the
 * figures. NodeOptions maps the balance mode once, while it builds the options; the outcome names
 * are looked up later, each time the observer is called.
 */
#include "cmd/scanner/node_options.hpp"

#include <chrono>
#include <string_view>

namespace {

std::string_view outcomeName(rpc::Outcome outcome) {
  switch (outcome) {
    case rpc::Outcome::kOk:
      return "ok";
    case rpc::Outcome::kRetried:
      return "retried";
    case rpc::Outcome::kRefusedSize:
      return "refused_range";
    case rpc::Outcome::kRateLimited:
      return "rate_limited";
    // Leaves the switch as an unlisted value would, so both are counted as "error".
    case rpc::Outcome::kError:
      break;
  }
  return "error";
}

eth::BulkMode bulkMode(config::BalanceReadMode mode) {
  switch (mode) {
    case config::BalanceReadMode::kMulticall:
      return eth::BulkMode::kMulticall;
    case config::BalanceReadMode::kBatch:
      return eth::BulkMode::kBatch;
    case config::BalanceReadMode::kSingle:
      return eth::BulkMode::kSingle;
    case config::BalanceReadMode::kAuto:
      break;
  }
  return eth::BulkMode::kAuto;
}

}  // namespace

eth::NodeOptions NodeOptions(const config::Settings& settings, holders::Figures& figures) {
  eth::NodeOptions options;
  // Megabytes to bytes: 8 becomes 8 << 20 = 8388608. The cast comes first so that the shift is
  // done in size_t.
  options.rpc.maxReplyBytes = static_cast<size_t>(settings.RPCMaxReplyMB) << 20;
  options.rpc.requestTimeout = std::chrono::seconds(settings.RPCTimeoutSeconds);
  options.rpc.maxRequestsPerSecond = settings.RPCMaxRPS;
  // Holds a reference to the figures, which must therefore outlive every copy of these options.
  options.rpc.observer = [&figures](const rpc::CallEvent& event) {
    figures.RpcRequest(event.method, outcomeName(event.outcome), event.duration, event.count);
  };
  options.bulk = bulkMode(settings.BalanceRead);
  options.maxChunk = static_cast<size_t>(settings.BalanceBatchSize);
  options.concurrency = static_cast<size_t>(settings.RPCConcurrency);
  return options;
}

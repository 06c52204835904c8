// The chain node over JSON-RPC: the single requests of the scanner (logs and headers streamed
// from the reply's JSON events, small results decoded from a bounded tree), and the bulk reads
// (balances through Multicall3, else batches, else one by one; headers through batches, else
// one by one).

#include "lib/eth/node.hpp"

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "lib/eth/chunk_size.hpp"
#include "lib/eth/jsonrpc.hpp"
#include "lib/eth/multicall.hpp"

namespace eth {

namespace {

// Elements of a JSON-RPC batch at most, and the first size of a Multicall3 chunk.
constexpr size_t kBatchElements = 100;
constexpr size_t kMulticallHolders = 500;

// eth_getCode(address, "latest").
nlohmann::json getCodeParams(const Address& address) {
  return nlohmann::json::array({Hex(address), "latest"});
}

// True when nothing in the error's chain is of a kind that the client or the node gives: the
// result was refused by its decoder.
bool refusedByDecoder(const errors::Error& e) {
  for (const errors::Error* at = &e; at != nullptr; at = at->Cause()) {
    if (at->kind() != errors::Kind::kOther) return false;
  }
  return true;
}

// A failure of one request named for its method when the decoder refused the result.
template <typename T>
errors::Result<T> named(std::string_view method, errors::Result<T> done) {
  if (!done && refusedByDecoder(done.error())) {
    return errors::Wrap("invalid " + std::string(method) + " reply: ", done.error());
  }
  return done;
}

// One request whose result is streamed to `reader` (a result that may be large). Nothing that
// the JSON library might throw leaves this layer.
errors::Result<void> request(rpc::Client& client, std::string_view method,
                             const nlohmann::json& params, rpc::ResultReader& reader) {
  try {
    return named(method, client.Call(method, params, reader));
  } catch (const std::exception& e) {
    return errors::Fail(std::string(method) + ": " + e.what());
  }
}

// One request whose small result arrives as a JSON tree (within the client's reply cap) and is
// read by `decode`.
template <typename Decode>
auto request(rpc::Client& client, std::string_view method, const nlohmann::json& params,
             Decode decode) -> decltype(decode(nlohmann::json())) {
  try {
    auto result = client.Call(method, params);
    if (!result) return named(method, decltype(decode(*result))(std::unexpected(result.error())));
    return named(method, decode(*result));
  } catch (const std::exception& e) {
    return errors::Fail(std::string(method) + ": " + e.what());
  }
}

// A header's outcome as the scanner sees it: "block not found" is a block the node does not
// know, not a failure.
errors::Result<Timestamp> timestampOf(const errors::Result<void>& done,
                                      const BlockTimestampReader& reader) {
  if (done) return Timestamp(reader.value());
  if (done.error().Is(errors::Kind::kNotFound)) return Timestamp();
  return std::unexpected(done.error());
}

// A failure that stops the rest of a bulk read: the node is unreachable or the service is
// stopping (retries, if any, are already spent), so asking for the other items would only fail
// the same way, slowly.
bool endsTheRead(const errors::Error& e) {
  return e.Is(errors::Kind::kCancelled) || rpc::Classify(e) == rpc::ErrorClass::kTransient;
}

// An element of a batch that the node refused for the rate (after the client's retries), or
// null: a batch that keeps hitting the node's cap is sent again in smaller parts.
const errors::Error* rateLimitedElement(
    const std::vector<errors::Result<nlohmann::json>>& replies) {
  for (const auto& reply : replies) {
    if (!reply && rpc::IsRateLimited(reply.error())) return &reply.error();
  }
  return nullptr;
}

template <typename T>
void failFrom(std::vector<errors::Result<T>>& out, size_t from, const errors::Error& e) {
  for (size_t i = from; i < out.size(); ++i) out[i] = std::unexpected(e);
}

}  // namespace

std::vector<errors::Result<Timestamp>> Node::BlockTimestamps(std::span<const uint64_t> numbers) {
  std::vector<errors::Result<Timestamp>> out;
  out.reserve(numbers.size());
  for (const uint64_t n : numbers) out.push_back(BlockTimestamp(n));
  return out;
}

std::vector<errors::Result<Bytes>> Node::BalancesOf(const Address& token,
                                                    std::span<const Address> holders) {
  std::vector<errors::Result<Bytes>> out;
  out.reserve(holders.size());
  for (const Address& holder : holders) {
    out.push_back(CallContract(token, BalanceOfCallData(holder)));
  }
  return out;
}

struct RpcNode::Impl {
  std::unique_ptr<rpc::Client> client;
  // How balances are read; kAuto until Multicall3 was looked for.
  BulkMode balances = BulkMode::kAuto;
  // Once the node refused a batch, everything goes one by one.
  bool batchesRefused = false;
  ChunkSize multicallChunk{kMulticallHolders, kMulticallHolders};
  ChunkSize batchChunk{kBatchElements, kBatchElements};
  ChunkSize headerChunk{kBatchElements, kBatchElements};

  // Told once that the node takes no batches.
  std::function<void(const errors::Error&)> onBatchesRefused;

  // Notes that the node takes no batches, and tells it once.
  void refuseBatches(const errors::Error& why) {
    if (batchesRefused) return;
    batchesRefused = true;
    if (onBatchesRefused) onBatchesRefused(why);
  }
};

RpcNode::RpcNode(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RpcNode::~RpcNode() = default;

errors::Result<std::unique_ptr<RpcNode>> RpcNode::Dial(std::string_view url,
                                                       const Options& options) {
  auto client = rpc::Client::Dial(url, options.rpc);
  if (!client) return std::unexpected(client.error());
  auto impl = std::make_unique<Impl>();
  impl->client = std::move(*client);
  impl->balances = options.bulk;
  impl->onBatchesRefused = options.batchesRefused;
  const size_t most = std::max<size_t>(options.maxChunk, 1);
  impl->multicallChunk = ChunkSize(std::min(kMulticallHolders, most), most);
  // A provider counts every element of a batch as a request: with a known cap, no batch
  // carries more elements than one second allows.
  size_t batchMost = std::min(kBatchElements, most);
  size_t headerMost = kBatchElements;
  if (const double rps = options.rpc.maxRequestsPerSecond; rps > 0) {
    const auto perSecond = static_cast<size_t>(std::max(1.0, rps));
    batchMost = std::min(batchMost, perSecond);
    headerMost = std::min(headerMost, perSecond);
  }
  impl->batchChunk = ChunkSize(batchMost, batchMost);
  impl->headerChunk = ChunkSize(headerMost, headerMost);
  return std::unique_ptr<RpcNode>(new RpcNode(std::move(impl)));
}

errors::Result<uint64_t> RpcNode::BlockNumber() {
  return request(*impl_->client, kBlockNumber, nlohmann::json::array(), DecodeQuantity);
}

errors::Result<std::vector<Log>> RpcNode::FilterLogs(const LogFilter& filter) {
  LogsReader reader;
  auto done = request(*impl_->client, kGetLogs, GetLogsParams(filter), reader);
  if (!done) return std::unexpected(done.error());
  return std::move(reader.logs());
}

errors::Result<Timestamp> RpcNode::BlockTimestamp(uint64_t number) {
  BlockTimestampReader reader;
  return timestampOf(
      request(*impl_->client, kGetBlockByNumber, GetBlockByNumberParams(number), reader), reader);
}

errors::Result<Bytes> RpcNode::CallContract(const Address& to, const Bytes& data) {
  return request(*impl_->client, kCall, CallParams(to, data), DecodeBytes);
}

// ---------------------------------------------------------------------------------------------
// Headers in bulk

std::vector<errors::Result<Timestamp>> RpcNode::BlockTimestamps(std::span<const uint64_t> numbers) {
  std::vector<errors::Result<Timestamp>> out(numbers.size(), Timestamp());
  // A block with all its transactions can be large: each element's result is streamed to its
  // own reader, which keeps the timestamp alone.
  std::vector<BlockTimestampReader> readers(numbers.size());
  size_t at = batches(
      impl_->headerChunk, out,
      [&](size_t i) {
        return rpc::Request{std::string(kGetBlockByNumber), GetBlockByNumberParams(numbers[i]),
                            &readers[i]};
      },
      [&](size_t i, const errors::Result<nlohmann::json>& reply) {
        out[i] = reply ? timestampOf({}, readers[i])
                       : timestampOf(std::unexpected(reply.error()), readers[i]);
      });
  // One by one: what is left after the node refused batches, or after the batch size came
  // down to one. Each success counts towards growing the batches back.
  for (; at < numbers.size(); ++at) {
    out[at] = BlockTimestamp(numbers[at]);
    if (out[at]) impl_->headerChunk.Succeeded();
    if (!out[at] && endsTheRead(out[at].error())) {
      failFrom(out, at, out[at].error());
      break;
    }
  }
  return out;
}

template <typename T, typename Make, typename Take>
size_t RpcNode::batches(ChunkSize& chunk, std::vector<errors::Result<T>>& out, Make make,
                        Take take) {
  size_t at = 0;
  while (at < out.size() && !impl_->batchesRefused) {
    const size_t size = std::min(chunk.Current(), out.size() - at);
    if (size == 1) return at;  // a batch of one is a single request
    std::vector<rpc::Request> requests;
    requests.reserve(size);
    for (size_t i = 0; i < size; ++i) requests.push_back(make(at + i));
    auto replies = impl_->client->CallBatch(requests);
    if (replies) {
      if (const errors::Error* limited = rateLimitedElement(*replies)) {
        replies = std::unexpected(*limited);
      }
    }
    if (!replies) {
      const errors::Error& e = replies.error();
      if (e.Is(errors::Kind::kBatchRefused)) {
        impl_->refuseBatches(e);
        return at;
      }
      if (rpc::Classify(e) == rpc::ErrorClass::kTooLarge || rpc::IsRateLimited(e)) {
        // Too large, or more elements than the node's rate cap lets through at once (each
        // element counts as a request): the same items again in smaller batches.
        chunk.Refused(size);
        continue;
      }
      failFrom(out, at, e);
      return out.size();
    }
    chunk.Succeeded();
    for (size_t i = 0; i < size; ++i) take(at + i, (*replies)[i]);
    at += size;
  }
  return at;
}

// ---------------------------------------------------------------------------------------------
// Balances in bulk

std::vector<errors::Result<Bytes>> RpcNode::BalancesOf(const Address& token,
                                                       std::span<const Address> holders) {
  std::vector<errors::Result<Bytes>> out(holders.size(), Bytes{});
  if (holders.empty()) return out;
  if (impl_->balances == BulkMode::kAuto) {
    // Multicall3 is looked for once per run, just before the first bulk read. A node that does
    // not know eth_getCode has none; one that cannot be reached decides nothing yet.
    auto code = request(*impl_->client, kGetCode, getCodeParams(kMulticall3), DecodeBytes);
    if (!code && endsTheRead(code.error())) {
      failFrom(out, 0, code.error());
      return out;
    }
    impl_->balances = code && !code->empty() ? BulkMode::kMulticall : BulkMode::kBatch;
  }
  size_t at = 0;
  if (impl_->balances == BulkMode::kMulticall) {
    at = multicallBalances(token, holders, out);
  } else if (impl_->balances == BulkMode::kBatch) {
    at = batchBalances(token, holders, out);
  }
  // One by one: the chosen way, or what is left after the node refused batches or the batch
  // size came down to one. Each success counts towards growing the batches back.
  for (; at < holders.size(); ++at) {
    out[at] = CallContract(token, BalanceOfCallData(holders[at]));
    if (out[at]) impl_->batchChunk.Succeeded();
    if (!out[at] && endsTheRead(out[at].error())) {
      failFrom(out, at, out[at].error());
      break;
    }
  }
  return out;
}

size_t RpcNode::multicallBalances(const Address& token, std::span<const Address> holders,
                                  std::vector<errors::Result<Bytes>>& out) {
  size_t at = 0;
  while (at < holders.size()) {
    const size_t size = std::min(impl_->multicallChunk.Current(), holders.size() - at);
    std::vector<Call3> calls;
    calls.reserve(size);
    for (size_t i = 0; i < size; ++i) {
      calls.push_back(Call3{token, true, BalanceOfCallData(holders[at + i])});
    }
    auto reply = request(*impl_->client, kCall, CallParams(kMulticall3, EncodeAggregate3(calls)),
                         DecodeBytes);
    errors::Result<std::vector<Call3Result>> results =
        reply ? DecodeAggregate3(*reply, size)
              : errors::Result<std::vector<Call3Result>>(std::unexpected(reply.error()));
    if (!results) {
      const errors::Error& e = results.error();
      if (endsTheRead(e)) {
        failFrom(out, at, e);
        return holders.size();
      }
      if (size == 1) {
        // A chunk of one that still fails: that holder's failure, in the node's words.
        out[at++] = std::unexpected(e);
        continue;
      }
      // The call failed as a whole (out of gas, reply too large, a size limit): halves.
      impl_->multicallChunk.Refused(size);
      continue;
    }
    impl_->multicallChunk.Succeeded();
    for (size_t i = 0; i < size; ++i) {
      Call3Result& r = (*results)[i];
      if (r.success) {
        out[at + i] = std::move(r.returnData);
      } else {
        // Worded as the node words a reverted call, so the line reads the same as when the
        // holder's balance is asked alone.
        out[at + i] =
            std::unexpected(errors::Error(RevertMessage(r.returnData), errors::Kind::kRpc, 3));
      }
    }
    at += size;
  }
  return at;
}

size_t RpcNode::batchBalances(const Address& token, std::span<const Address> holders,
                              std::vector<errors::Result<Bytes>>& out) {
  // Each element's result is small: it stays a tree and is decoded here.
  return batches(
      impl_->batchChunk, out,
      [&](size_t i) {
        return rpc::Request{std::string(kCall), CallParams(token, BalanceOfCallData(holders[i]))};
      },
      [&](size_t i, const errors::Result<nlohmann::json>& reply) {
        out[i] = reply ? DecodeBytes(*reply) : std::unexpected(reply.error());
      });
}

}  // namespace eth

// The chain node over JSON-RPC: the single requests of the scanner (logs and headers streamed
// from the reply's JSON events, small results decoded from a bounded tree), and the bulk reads
// (balances through Multicall3, else batches, else one by one; headers through batches, else
// one by one).

#include "lib/eth/node.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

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

// The blocks of a log query refused for its size that should fit in one reply, judged by the
// logs of the part that came (in block order, as nodes return them): the blocks before the one
// it broke off in, or that block alone when it broke off in the first. Nullopt when the part
// holds no log, or logs out of order or outside the query (then it tells nothing).
std::optional<std::pair<uint64_t, uint64_t>> wholeBlocks(const LogFilter& filter,
                                                         const std::vector<Log>& part) {
  if (part.empty() || filter.fromBlock > filter.toBlock) return std::nullopt;
  uint64_t last = filter.fromBlock;
  for (const Log& log : part) {
    if (log.blockNumber < last || log.blockNumber > filter.toBlock) return std::nullopt;
    last = log.blockNumber;
  }
  return std::pair{filter.fromBlock, last > filter.fromBlock ? last - 1 : last};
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
  return e.Is(errors::Kind::kCancelled) || rpc::Classify(e) == rpc::ErrorClass::kTransient ||
         StateUnavailable(e);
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
                                                    std::span<const Address> holders, BlockTag at) {
  std::vector<errors::Result<Bytes>> out;
  out.reserve(holders.size());
  std::optional<errors::Error> unavailable;
  for (const Address& holder : holders) {
    if (unavailable) {
      out.emplace_back(std::unexpected(*unavailable));
      continue;
    }
    out.push_back(CallContract(token, BalanceOfCallData(holder), at));
    if (!out.back() && StateUnavailable(out.back().error())) unavailable = out.back().error();
  }
  return out;
}

errors::Result<BlockHash> Node::BlockHashOf(uint64_t) {
  return errors::Fail("this node cannot tell block hashes");
}

errors::Result<std::vector<BlockHash>> Node::BlockHashes(std::span<const uint64_t> numbers) {
  std::vector<BlockHash> out;
  out.reserve(numbers.size());
  for (const uint64_t n : numbers) {
    auto hash = BlockHashOf(n);
    if (!hash) return std::unexpected(hash.error());
    out.push_back(*hash);
  }
  return out;
}

errors::Result<HeadAndHashes> Node::HeadWithHashes(std::span<const uint64_t> numbers) {
  auto head = BlockNumber();
  if (!head) return std::unexpected(head.error());
  if (numbers.empty()) return HeadAndHashes{*head, {}};
  auto hashes = BlockHashes(numbers);
  if (!hashes) return std::unexpected(hashes.error());
  return HeadAndHashes{*head, std::move(*hashes)};
}

struct RpcNode::Impl {
  // The connections: the first carries every single request; the others are opened when a
  // bulk read first has that many chunks in flight. Over ws(s) they are clients of one shared
  // connection (rpc::Pipeline).
  std::vector<std::unique_ptr<rpc::Client>> lanes;
  std::string url;
  rpc::Options rpcOptions;
  size_t concurrency = 1;
  // How balances are read; kAuto until Multicall3 was looked for.
  BulkMode balances = BulkMode::kAuto;
  // Once the node refused a batch, everything goes one by one.
  bool batchesRefused = false;
  ChunkSize multicallChunk{kMulticallHolders, kMulticallHolders};
  ChunkSize batchChunk{kBatchElements, kBatchElements};
  ChunkSize headerChunk{kBatchElements, kBatchElements};

  // Told once that the node takes no batches.
  std::function<void(const errors::Error&)> onBatchesRefused;

  rpc::Client& client() { return *lanes.front(); }

  // Up to `n` connections open (over http(s) nothing is sent yet; over ws(s) they share one);
  // fewer when one cannot be opened: the pieces then share them.
  size_t open(size_t n) {
    while (lanes.size() < n) {
      auto more = rpc::Client::Dial(url, rpcOptions);
      if (!more) break;
      lanes.push_back(std::move(*more));
    }
    return std::min(n, lanes.size());
  }

  // Whether the refusal was told, shared with the node's forks.
  std::shared_ptr<std::atomic<bool>> toldBatchesRefused = std::make_shared<std::atomic<bool>>();

  // Tells once that the node takes no batches.
  void tellBatchesRefused(const errors::Error& why) {
    if (toldBatchesRefused->exchange(true)) return;
    if (onBatchesRefused) onBatchesRefused(why);
  }
};

RpcNode::RpcNode(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RpcNode::~RpcNode() = default;

errors::Result<std::unique_ptr<RpcNode>> RpcNode::Dial(std::string_view url,
                                                       const Options& options) {
  auto impl = std::make_unique<Impl>();
  impl->concurrency = std::max<size_t>(options.concurrency, 1);
  impl->rpcOptions = options.rpc;
  if (impl->concurrency > 1) {
    // The connections of the chunks in flight share one request rate; over ws(s) they are one
    // connection, with the requests in flight together on it.
    impl->url = std::string(url);
    impl->rpcOptions.sharedRate = rpc::NewRateLimit(options.rpc.maxRequestsPerSecond);
    impl->rpcOptions.pipeline = rpc::NewPipeline();
  }
  auto client = rpc::Client::Dial(url, impl->rpcOptions);
  if (!client) return std::unexpected(client.error());
  impl->lanes.push_back(std::move(*client));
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

std::unique_ptr<Node> RpcNode::Fork() {
  if (impl_->concurrency <= 1) return nullptr;
  auto client = rpc::Client::Dial(impl_->url, impl_->rpcOptions);
  if (!client) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->lanes.push_back(std::move(*client));
  impl->url = impl_->url;
  impl->rpcOptions = impl_->rpcOptions;  // with the shared request rate and pipeline
  impl->concurrency = impl_->concurrency;
  impl->balances = impl_->balances;
  impl->batchesRefused = impl_->batchesRefused;
  impl->multicallChunk = impl_->multicallChunk;
  impl->batchChunk = impl_->batchChunk;
  impl->headerChunk = impl_->headerChunk;
  impl->toldBatchesRefused = impl_->toldBatchesRefused;
  impl->onBatchesRefused = impl_->onBatchesRefused;
  return std::unique_ptr<Node>(new RpcNode(std::move(impl)));
}

errors::Result<uint64_t> RpcNode::BlockNumber() {
  return request(impl_->client(), kBlockNumber, nlohmann::json::array(), DecodeQuantity);
}

errors::Result<std::vector<Log>> RpcNode::FilterLogs(const LogFilter& filter) {
  LogsReader reader;
  auto done = request(impl_->client(), kGetLogs, GetLogsParams(filter), reader);
  if (!done) {
    errors::Error error = std::move(done.error());
    if (error.Is(errors::Kind::kTooLarge)) {
      if (auto fits = wholeBlocks(filter, reader.logs())) {
        error.WithSuggestedBlocks(fits->first, fits->second);
      }
    }
    return std::unexpected(std::move(error));
  }
  return std::move(reader.logs());
}

errors::Result<Timestamp> RpcNode::BlockTimestamp(uint64_t number) {
  BlockTimestampReader reader;
  return timestampOf(
      request(impl_->client(), kGetBlockByNumber, GetBlockByNumberParams(number), reader), reader);
}

errors::Result<Bytes> RpcNode::CallContract(const Address& to, const Bytes& data, BlockTag at) {
  return request(impl_->client(), kCall, CallParams(to, data, at), DecodeBytes);
}

namespace {

// A header check's outcome: the block's hash, nullopt for a block the node does not know, or an
// error for a block object without a hash.
errors::Result<BlockHash> hashOf(const errors::Result<void>& done,
                                 const BlockTimestampReader& reader, uint64_t number) {
  if (!done) {
    if (done.error().Is(errors::Kind::kNotFound)) return BlockHash();
    return errors::Wrap(fmt::format("failed to get block {}: ", number), done.error());
  }
  if (!reader.hash()) return errors::Fail(fmt::format("block {}: missing field \"hash\"", number));
  return reader.hash();
}

}  // namespace

errors::Result<BlockHash> RpcNode::BlockHashOf(uint64_t number) {
  BlockTimestampReader reader;
  return hashOf(
      request(impl_->client(), kGetBlockByNumber, GetBlockByNumberParams(number, false), reader),
      reader, number);
}

errors::Result<std::vector<BlockHash>> RpcNode::BlockHashes(std::span<const uint64_t> numbers) {
  auto both = headAndHashes(numbers, false);
  if (!both) return std::unexpected(both.error());
  return std::move(both->hashes);
}

errors::Result<HeadAndHashes> RpcNode::HeadWithHashes(std::span<const uint64_t> numbers) {
  return headAndHashes(numbers, true);
}

errors::Result<HeadAndHashes> RpcNode::headAndHashes(std::span<const uint64_t> numbers, bool head) {
  HeadAndHashes out;
  if (numbers.empty() && head) {
    auto number = BlockNumber();
    if (!number) return std::unexpected(number.error());
    out.head = *number;
    return out;
  }
  // One batch: the head first, then the headers (without their transactions), so that the
  // hashes are never older than the head. A node that takes no batches is asked one by one.
  if (!impl_->batchesRefused && numbers.size() + (head ? 1 : 0) > 1) {
    std::vector<BlockTimestampReader> readers(numbers.size());
    std::vector<rpc::Request> requests;
    if (head) requests.push_back(rpc::Request{std::string(kBlockNumber), nlohmann::json::array()});
    for (size_t i = 0; i < numbers.size(); ++i) {
      requests.push_back(rpc::Request{std::string(kGetBlockByNumber),
                                      GetBlockByNumberParams(numbers[i], false), &readers[i]});
    }
    errors::Result<std::vector<errors::Result<nlohmann::json>>> replies;
    try {
      replies = impl_->client().CallBatch(requests);
    } catch (const std::exception& e) {
      replies = std::unexpected(errors::Error(std::string("header batch: ") + e.what()));
    }
    if (replies || !replies.error().Is(errors::Kind::kBatchRefused)) {
      if (!replies) return std::unexpected(replies.error());
      size_t at = 0;
      if (head) {
        const auto& reply = (*replies)[at++];
        if (!reply) return std::unexpected(reply.error());
        auto number = named(kBlockNumber, DecodeQuantity(*reply));
        if (!number) return std::unexpected(number.error());
        out.head = *number;
      }
      for (size_t i = 0; i < numbers.size(); ++i, ++at) {
        const auto& reply = (*replies)[at];
        auto hash = hashOf(reply ? errors::Result<void>() : std::unexpected(reply.error()),
                           readers[i], numbers[i]);
        if (!hash) return std::unexpected(hash.error());
        out.hashes.push_back(*hash);
      }
      return out;
    }
    impl_->batchesRefused = true;
    impl_->tellBatchesRefused(replies.error());
  }
  if (head) {
    auto number = BlockNumber();
    if (!number) return std::unexpected(number.error());
    out.head = *number;
  }
  for (const uint64_t n : numbers) {
    auto hash = BlockHashOf(n);
    if (!hash) return std::unexpected(hash.error());
    out.hashes.push_back(*hash);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Chunks in flight together

template <typename R, typename Next, typename Send, typename Done>
void RpcNode::flow(size_t want, Next next, Send send, Done done) {
  std::mutex mutex;
  std::condition_variable changed;
  size_t busy = 0;            // pieces in flight
  std::exception_ptr thrown;  // the first exception of next() or done(): nothing more is taken
  const auto ask = [&send](rpc::Client& client, const Range& piece) -> R {
    try {
      return send(client, piece);
    } catch (const std::exception& e) {
      return std::unexpected(errors::Error(std::string("bulk read: ") + e.what()));
    }
  };
  // A connection's loop: it takes the next piece as soon as its last one is answered, so no
  // connection waits for the others' answers.
  const auto work = [&](rpc::Client& client) {
    std::unique_lock lock(mutex);
    bool asking = false;
    try {
      for (;;) {
        std::optional<Range> piece = thrown ? std::nullopt : next();
        if (!piece) {
          if (busy == 0) break;
          // A piece in flight may come back to be asked again in smaller parts.
          changed.wait(lock);
          continue;
        }
        ++busy;
        asking = true;
        lock.unlock();
        R outcome = ask(client, *piece);
        lock.lock();
        asking = false;
        --busy;
        done(*piece, outcome);
        changed.notify_all();
      }
    } catch (...) {
      if (!lock.owns_lock()) lock.lock();
      if (asking) --busy;
      if (!thrown) thrown = std::current_exception();
    }
    changed.notify_all();
  };
  const size_t lanes = want > 1 ? impl_->open(want) : 1;
  {
    // This thread is the first connection's; each other one runs on a thread of its own. A
    // thread that cannot be started leaves its share to the others.
    std::vector<std::jthread> threads;
    for (size_t i = 1; i < lanes; ++i) {
      try {
        threads.emplace_back([&work, this, i] { work(*impl_->lanes[i]); });
      } catch (const std::system_error&) {
        break;
      }
    }
    work(impl_->client());
  }
  if (thrown) std::rethrow_exception(thrown);
}

size_t RpcNode::lanesFor(size_t items, size_t size) const {
  const size_t pieces = (items + std::max<size_t>(size, 1) - 1) / std::max<size_t>(size, 1);
  return std::clamp<size_t>(pieces, 1, impl_->concurrency);
}

namespace {

// The next piece: at most `size` items from the front of `pending`; nullopt when it is empty.
template <typename Range>
std::optional<Range> cut(std::deque<Range>& pending, size_t size) {
  if (pending.empty()) return std::nullopt;
  Range& front = pending.front();
  const Range piece{front.begin, std::min(size, front.size)};
  front.begin += piece.size;
  front.size -= piece.size;
  if (front.size == 0) pending.pop_front();
  return piece;
}

template <typename T, typename Range>
void failRange(std::vector<errors::Result<T>>& out, const Range& r, const errors::Error& e) {
  for (size_t i = r.begin; i < r.begin + r.size; ++i) out[i] = std::unexpected(e);
}

// Asks the items of `left` one at a time with one(i); each success counts towards growing
// `chunk` back. A failure that ends the read fails every item after it unasked.
template <typename T, typename Range, typename One>
void oneByOne(const std::vector<Range>& left, std::vector<errors::Result<T>>& out, ChunkSize& chunk,
              One one) {
  std::optional<errors::Error> end;
  for (const Range& r : left) {
    for (size_t at = r.begin; at < r.begin + r.size; ++at) {
      if (end) {
        out[at] = std::unexpected(*end);
        continue;
      }
      out[at] = one(at);
      if (out[at]) chunk.Succeeded();
      if (!out[at] && endsTheRead(out[at].error())) end = out[at].error();
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Headers in bulk

std::vector<errors::Result<Timestamp>> RpcNode::BlockTimestamps(std::span<const uint64_t> numbers) {
  std::vector<errors::Result<Timestamp>> out(numbers.size(), Timestamp());
  // A block with all its transactions can be large: each element's result is streamed to its
  // own reader, which keeps the timestamp alone.
  std::vector<BlockTimestampReader> readers(numbers.size());
  const std::vector<Range> left = batches(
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
  oneByOne(left, out, impl_->headerChunk, [&](size_t i) { return BlockTimestamp(numbers[i]); });
  return out;
}

template <typename T, typename Make, typename Take>
std::vector<RpcNode::Range> RpcNode::batches(ChunkSize& chunk, std::vector<errors::Result<T>>& out,
                                             Make make, Take take) {
  using Replies = errors::Result<std::vector<errors::Result<nlohmann::json>>>;
  std::deque<Range> pending;
  if (!out.empty()) pending.push_back(Range{0, out.size()});
  std::vector<Range> left;
  std::optional<errors::Error> end;      // asking for the rest would fail the same way
  std::optional<errors::Error> refused;  // the node's refusal of a batch, told after the read
  flow<Replies>(
      lanesFor(out.size(), chunk.Current()),
      [&]() -> std::optional<Range> {
        // A batch of one is a single request: once the size is down to one, the rest goes so.
        while (!end && !impl_->batchesRefused && chunk.Current() > 1) {
          const std::optional<Range> piece = cut(pending, chunk.Current());
          if (!piece || piece->size != 1) return piece;
          left.push_back(*piece);  // a piece of one (the end of a range): a single request
        }
        return std::nullopt;
      },
      [&make](rpc::Client& client, const Range& piece) -> Replies {
        std::vector<rpc::Request> requests;
        requests.reserve(piece.size);
        for (size_t i = 0; i < piece.size; ++i) requests.push_back(make(piece.begin + i));
        return client.CallBatch(requests);
      },
      [&](const Range& piece, Replies& got) {
        if (got) {
          if (const errors::Error* limited = rateLimitedElement(*got))
            got = std::unexpected(*limited);
        }
        if (!got) {
          const errors::Error& e = got.error();
          if (e.Is(errors::Kind::kBatchRefused)) {
            impl_->batchesRefused = true;
            if (!refused) refused = e;
            left.push_back(piece);
          } else if (rpc::Classify(e) == rpc::ErrorClass::kTooLarge || rpc::IsRateLimited(e)) {
            // Too large, or more elements than the node's rate cap lets through at once (each
            // element counts as a request): the same items again in smaller batches.
            chunk.Refused(piece.size);
            pending.push_front(piece);
          } else {
            failRange(out, piece, e);
            if (!end) end = e;
          }
          return;
        }
        chunk.Succeeded();
        for (size_t i = 0; i < piece.size; ++i) {
          take(piece.begin + i, (*got)[i]);
          // A node that cannot serve the block's state refuses every other element the same
          // way: the rest of the read is not asked.
          if (!(*got)[i] && !end && StateUnavailable((*got)[i].error())) end = (*got)[i].error();
        }
      });
  if (refused) impl_->tellBatchesRefused(*refused);
  if (end) {
    for (const Range& r : pending) failRange(out, r, *end);
    for (const Range& r : left) failRange(out, r, *end);
    return {};
  }
  left.insert(left.end(), pending.begin(), pending.end());
  std::sort(left.begin(), left.end(),
            [](const Range& a, const Range& b) { return a.begin < b.begin; });
  return left;
}

// ---------------------------------------------------------------------------------------------
// Balances in bulk

std::vector<errors::Result<Bytes>> RpcNode::BalancesOf(const Address& token,
                                                       std::span<const Address> holders,
                                                       BlockTag at) {
  std::vector<errors::Result<Bytes>> out(holders.size(), Bytes{});
  if (holders.empty()) return out;
  if (impl_->balances == BulkMode::kAuto) {
    // Multicall3 is looked for once per run, just before the first bulk read. A node that does
    // not know eth_getCode has none; one that cannot be reached decides nothing yet.
    auto code = request(impl_->client(), kGetCode, getCodeParams(kMulticall3), DecodeBytes);
    if (!code && endsTheRead(code.error())) {
      failFrom(out, 0, code.error());
      return out;
    }
    impl_->balances = code && !code->empty() ? BulkMode::kMulticall : BulkMode::kBatch;
  }
  std::vector<Range> left{Range{0, holders.size()}};
  if (impl_->balances == BulkMode::kMulticall) {
    left = multicallBalances(token, holders, at, out);
  } else if (impl_->balances == BulkMode::kBatch) {
    left = batchBalances(token, holders, at, out);
  }
  // One by one: the chosen way, or what is left after the node refused batches or the batch
  // size came down to one. Each success counts towards growing the batches back.
  oneByOne(left, out, impl_->batchChunk,
           [&](size_t i) { return CallContract(token, BalanceOfCallData(holders[i]), at); });
  return out;
}

std::vector<RpcNode::Range> RpcNode::multicallBalances(const Address& token,
                                                       std::span<const Address> holders,
                                                       BlockTag at,
                                                       std::vector<errors::Result<Bytes>>& out) {
  using Results = errors::Result<std::vector<Call3Result>>;
  ChunkSize& chunk = impl_->multicallChunk;
  std::deque<Range> pending{Range{0, holders.size()}};
  std::optional<errors::Error> end;  // the node cannot be reached or the service is stopping
  flow<Results>(
      lanesFor(holders.size(), chunk.Current()),
      [&]() -> std::optional<Range> { return end ? std::nullopt : cut(pending, chunk.Current()); },
      [&token, holders, at](rpc::Client& client, const Range& piece) -> Results {
        std::vector<Call3> calls;
        calls.reserve(piece.size);
        for (size_t i = 0; i < piece.size; ++i) {
          calls.push_back(Call3{token, true, BalanceOfCallData(holders[piece.begin + i])});
        }
        auto reply = request(client, kCall, CallParams(kMulticall3, EncodeAggregate3(calls), at),
                             DecodeBytes);
        return reply ? DecodeAggregate3(*reply, piece.size)
                     : Results(std::unexpected(reply.error()));
      },
      [&](const Range& piece, Results& results) {
        if (!results) {
          const errors::Error& e = results.error();
          if (endsTheRead(e)) {
            failRange(out, piece, e);
            if (!end) end = e;
          } else if (piece.size == 1) {
            // A chunk of one that still fails: that holder's failure, in the node's words.
            out[piece.begin] = std::unexpected(e);
          } else {
            // The call failed as a whole (out of gas, reply too large, a size limit): halves.
            chunk.Refused(piece.size);
            pending.push_front(piece);
          }
          return;
        }
        chunk.Succeeded();
        for (size_t i = 0; i < piece.size; ++i) {
          Call3Result& r = (*results)[i];
          if (r.success) {
            out[piece.begin + i] = std::move(r.returnData);
          } else {
            // Worded as the node words a reverted call, so the line reads the same as when the
            // holder's balance is asked alone.
            out[piece.begin + i] =
                std::unexpected(errors::Error(RevertMessage(r.returnData), errors::Kind::kRpc, 3));
          }
        }
      });
  // The rest fails the same way, unasked.
  if (end) {
    for (const Range& r : pending) failRange(out, r, *end);
  }
  return {};
}

std::vector<RpcNode::Range> RpcNode::batchBalances(const Address& token,
                                                   std::span<const Address> holders, BlockTag at,
                                                   std::vector<errors::Result<Bytes>>& out) {
  // Each element's result is small: it stays a tree and is decoded here.
  return batches(
      impl_->batchChunk, out,
      [&](size_t i) {
        return rpc::Request{std::string(kCall),
                            CallParams(token, BalanceOfCallData(holders[i]), at)};
      },
      [&](size_t i, const errors::Result<nlohmann::json>& reply) {
        out[i] = reply ? DecodeBytes(*reply) : std::unexpected(reply.error());
      });
}

}  // namespace eth

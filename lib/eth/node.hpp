#pragma once
// The chain node as the holder scanner sees it: four Ethereum JSON-RPC requests behind an
// interface, so that the scanner's unit tests can script the node's answers while the service
// talks to a real node through RpcNode.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "lib/errors/errors.hpp"
#include "lib/eth/chunk_size.hpp"
#include "lib/eth/eth.hpp"
#include "lib/rpc/rpc.hpp"

namespace eth {

/// A block header's timestamp in Unix seconds, or nullopt when the node does not know the
/// block (it answered null).
using Timestamp = std::optional<int64_t>;

/// A block's hash as the node gives it, or nullopt when the node does not know the block.
using BlockHash = std::optional<Hash>;

/// The head and the hashes of the blocks a tick checks, asked together.
struct HeadAndHashes {
  uint64_t head = 0;
  std::vector<BlockHash> hashes;  ///< one per block asked, in order
};

/// What the holder scanner needs of a chain node. A transport failure, a JSON-RPC error or a
/// malformed reply is an error value.
class Node {
 public:
  virtual ~Node() = default;
  /// eth_blockNumber: the latest block number.
  virtual errors::Result<uint64_t> BlockNumber() = 0;
  /// eth_getLogs with {"fromBlock", "toBlock", "address": [...], "topics": [[...]]}.
  virtual errors::Result<std::vector<Log>> FilterLogs(const LogFilter& filter) = 0;
  /// eth_getBlockByNumber(number, true): the header's "timestamp"; nullopt for a null result.
  virtual errors::Result<Timestamp> BlockTimestamp(uint64_t number) = 0;
  /// eth_call({"from": zero address, "to": to, "input": data}, block): the returned bytes, with
  /// the state of block `at` ("latest" when empty).
  virtual errors::Result<Bytes> CallContract(const Address& to, const Bytes& data,
                                             BlockTag at = {}) = 0;
  /// eth_getBlockByNumber(number, false) of each of `numbers`: the block's hash, or nullopt for
  /// a block the node does not know; one batch where the node takes batches. An error when any
  /// of them fails. This default asks BlockHash one at a time.
  virtual errors::Result<std::vector<BlockHash>> BlockHashes(std::span<const uint64_t> numbers);
  /// eth_blockNumber and the hashes of `numbers` (as BlockHashes), in one batch where the node
  /// takes batches, the head first. This default asks BlockNumber, then BlockHashes.
  virtual errors::Result<HeadAndHashes> HeadWithHashes(std::span<const uint64_t> numbers);
  /// One block's hash (see BlockHashes). This default fails: a node that cannot tell hashes.
  virtual errors::Result<BlockHash> BlockHashOf(uint64_t number);

  /// The timestamps of `numbers`, one outcome each, in order. This default asks one block at
  /// a time; a node that can do better (JSON-RPC batches) overrides it.
  virtual std::vector<errors::Result<Timestamp>> BlockTimestamps(std::span<const uint64_t> numbers);
  /// balanceOf(holder) of `token` at block `at` ("latest" when empty) for each of `holders`, one
  /// outcome each, in order: the returned bytes, or the failure of that holder alone. A node
  /// that cannot serve the state of `at` (StateUnavailable) fails the rest of the read with that
  /// refusal, unasked. This default makes one eth_call per holder; a node that can do better
  /// (Multicall3, batches) overrides it.
  virtual std::vector<errors::Result<Bytes>> BalancesOf(const Address& token,
                                                        std::span<const Address> holders,
                                                        BlockTag at = {});
  /// A second node to the same endpoint that another thread may use while this one is in use:
  /// connections of its own, within the same request rate, starting from what this node learnt
  /// of the endpoint (how balances are read, chunk sizes). Null: this node has none, and reads
  /// go one after the other. This default has none.
  virtual std::unique_ptr<Node> Fork() { return nullptr; }
};

/// How balances are read in bulk.
enum class BulkMode { kAuto, kMulticall, kBatch, kSingle };

/// Settings of a node connection.
struct NodeOptions {
  rpc::Options rpc;                 ///< deadlines, reply cap, retries, request rate, hooks
  BulkMode bulk = BulkMode::kAuto;  ///< kAuto: Multicall3, else batches, else one by one
  size_t maxChunk = 500;            ///< holders per Multicall3 call or batch at most
  /// Multicall3 calls and batches of one bulk read in flight together at most, each over a
  /// connection of its own (opened when first needed) over http(s), pipelined on the one
  /// connection over ws(s) (replies matched by id), and all within rpc.maxRequestsPerSecond
  /// together; 1: one after the other on the one connection.
  size_t concurrency = 1;
  /// Called once, on the calling thread, when the node refuses a JSON-RPC batch (with the
  /// node's answer): from then on everything is asked one request at a time. Empty: not told.
  std::function<void(const errors::Error&)> batchesRefused;
};

/// A Node over a JSON-RPC connection (http, https, ws or wss), and up to
/// NodeOptions::concurrency - 1 more for bulk reads. Not thread-safe.
///
/// Bulk reads: balances go through Multicall3's aggregate3 when the node has its code at the
/// canonical address (asked once, just before the first bulk read), else through JSON-RPC
/// batches, else one request per holder; headers go through batches, else one by one. A node
/// that refuses batches is noticed on the first one and asked one by one from then on (told
/// once through NodeOptions::batchesRefused). Chunk sizes shrink when the node refuses one for its
/// size and grow back after successes. With a concurrency above 1, up to that many chunks of a
/// bulk read are in flight at once, each on a connection of its own (over ws(s): each from a
/// client of its own on one shared connection) that asks for the next chunk as soon as its last
/// one is answered; a chunk that fails leaves the outcomes of the others as they came.
class RpcNode final : public Node {
 public:
  using Options = NodeOptions;

  /// Opens the connection (over http(s) nothing is sent before the first call). Error texts
  /// name the endpoint as scheme://host:port at most.
  static errors::Result<std::unique_ptr<RpcNode>> Dial(std::string_view url,
                                                       const Options& options = {});
  ~RpcNode() override;
  RpcNode(const RpcNode&) = delete;
  RpcNode& operator=(const RpcNode&) = delete;

  errors::Result<uint64_t> BlockNumber() override;
  errors::Result<std::vector<Log>> FilterLogs(const LogFilter& filter) override;
  errors::Result<Timestamp> BlockTimestamp(uint64_t number) override;
  errors::Result<Bytes> CallContract(const Address& to, const Bytes& data,
                                     BlockTag at = {}) override;
  std::vector<errors::Result<Timestamp>> BlockTimestamps(
      std::span<const uint64_t> numbers) override;
  errors::Result<BlockHash> BlockHashOf(uint64_t number) override;
  errors::Result<std::vector<BlockHash>> BlockHashes(std::span<const uint64_t> numbers) override;
  errors::Result<HeadAndHashes> HeadWithHashes(std::span<const uint64_t> numbers) override;
  std::vector<errors::Result<Bytes>> BalancesOf(const Address& token,
                                                std::span<const Address> holders,
                                                BlockTag at = {}) override;
  /// With a concurrency above 1, a node with as many connections of its own (opened when first
  /// needed; over ws(s), this node's one connection) that shares this one's request rate; a
  /// refusal of batches is told once for both.
  /// Null with a concurrency of 1.
  std::unique_ptr<Node> Fork() override;

 private:
  struct Impl;
  explicit RpcNode(std::unique_ptr<Impl> impl);
  // Items [begin, begin + size) of a bulk read.
  struct Range {
    size_t begin = 0;
    size_t size = 0;
  };
  // The bulk ways; each fills `out` and returns the items it left to go one by one, in order.
  std::vector<Range> multicallBalances(const Address& token, std::span<const Address> holders,
                                       BlockTag at, std::vector<errors::Result<Bytes>>& out);
  std::vector<Range> batchBalances(const Address& token, std::span<const Address> holders,
                                   BlockTag at, std::vector<errors::Result<Bytes>>& out);
  // Sends the items of `out` in JSON-RPC batches of `chunk`'s size: make(i) is item i's
  // request (with its reader, or none to keep the result as a tree), take(i, reply) stores its
  // outcome. Returns what is left, as above.
  template <typename T, typename Make, typename Take>
  std::vector<Range> batches(ChunkSize& chunk, std::vector<errors::Result<T>>& out, Make make,
                             Take take);
  // Asks the pieces that next() hands out over up to `want` connections at once (at most the
  // concurrency): send(client, piece) asks one, and done(piece, outcome) takes its outcome as
  // it comes. next() and done() run under one lock, one at a time, on any of the connections'
  // threads; next() returns nullopt when it has nothing to hand out now, and the read ends once
  // it has nothing and nothing is in flight (a piece handed back by done() is taken again).
  template <typename R, typename Next, typename Send, typename Done>
  void flow(size_t want, Next next, Send send, Done done);
  // The hashes of `numbers`, after the head when `head`: one batch, else one by one.
  errors::Result<HeadAndHashes> headAndHashes(std::span<const uint64_t> numbers, bool head);
  // The connections worth opening for `items` in pieces of `size`: one per piece, up to the
  // concurrency.
  size_t lanesFor(size_t items, size_t size) const;
  std::unique_ptr<Impl> impl_;
};

}  // namespace eth

#pragma once
// A loopback HTTP proxy of our own in front of a chain node (anvil) that can be told to behave
// like a hosted node: slow, rate-limited, refusing wide eth_getLogs ranges or batches with the
// providers' own wordings, failing now and then with 503 or a dropped connection, lagging behind
// the head, or gone altogether. Fault tests and benchmarks run the real client against a real
// chain through it.
//
// Design:
// - HTTP/1.1 with keep-alive, one thread per client connection and one upstream connection of
//   its own per client connection (reopened when the node closes it). Request bodies need a
//   Content-Length (no chunked bodies); the node's replies may be sized or chunked.
// - Each body is read as JSON-RPC, a single request or a batch array, to count the requests by
//   method (a batch element counts as one request of its method, as providers bill them) and to
//   apply the faults. Bodies that are no JSON pass through untouched.
// - Faults are checked in this order: outage (FailAfter), latency, request-rate cap (429),
//   random 503, failing methods (503), batch refusal, eth_getLogs range cap; then the request goes
//   to the node, the head is set back (headBehind) and the reply may be cut off (dropRate).
// - WebSocket upgrades are passed through byte for byte to the node; only the outage and the
//   latency (each piece of data the client sends waits it before it goes on) apply to them.
// - Bounds: 64 KiB of request head, 32 MiB of request body, 256 MiB of reply; a request must
//   arrive whole within 5 s of its first byte, an idle keep-alive connection is closed after
//   60 s, the node must answer within 120 s; at most 128 client connections at a time.
// - Every setter is thread-safe and takes effect from the next request. Random faults draw from
//   one generator seeded by FaultProxyOptions::seed, so a run is repeatable for one client.
// - The destructor stops accepting, ends every connection and joins every thread.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "lib/errors/errors.hpp"

namespace testsupport {

/// How an eth_getLogs request over the block-range cap is refused: the wordings that hosted
/// nodes send. "From" is the request's fromBlock, N the cap.
enum class LogRangeWording {
  /// Alchemy: -32602 "Log response size exceeded. You can make eth_getLogs requests with up to a
  /// 2K block range and no limit on the response size, or you can request any block range with
  /// a cap of 10K logs in the response. Based on your parameters, this block range should work:
  /// [0x<from>, 0x<from+N-1>]"
  kAlchemy,
  /// Alchemy's free tier: -32600 "Under the Free tier plan, you can make eth_getLogs requests
  /// with up to a N block range. Based on your parameters, this block range should work:
  /// [0x<from>, 0x<from+N-1>]. Upgrade to PAYG for expanded block range."
  kAlchemyFreeTier,
  /// Infura: -32005 "query returned more than 10000 results. Try with this block range
  /// [0x<from>, 0x<from+N-1>]."
  kInfura,
  /// QuickNode: -32614 "eth_getLogs is limited to a N range" (N with thousands separators, no
  /// suggested range); a single request gets it with HTTP 413, a batch element with HTTP 200.
  kQuickNode,
  /// PublicNode and BSC nodes: -32701 "exceed maximum block range: N" (no suggested range).
  kPublicNode,
};

/// The body of an HTTP 429 answer (always with "Retry-After: 1").
enum class RateLimitBody {
  /// {"jsonrpc":"2.0","id":null,"error":{"code":-32005,"message":"rate limit exceeded"}}
  kJson,
  /// text/plain "Too Many Requests"
  kText,
};

/// How a refused batch is answered. The message is "batch requests are not supported" when no
/// batch is taken and "batch too large" when the batch is over the size limit.
enum class BatchRefusal {
  /// HTTP 200 with one error object for the whole batch: {"jsonrpc":"2.0","id":null,
  /// "error":{"code":-32600,"message":...}}
  kJsonRpcError,
  /// HTTP 400 Bad Request with the same error object.
  kHttp400,
  /// As geth does over its batch limit: HTTP 200 with an array of one error object -32600
  /// carrying the id of the batch's first request; the other requests get no reply.
  kGethArray,
};

/// The faults a proxy applies; the default values turn each off.
struct Faults {
  std::chrono::milliseconds latency{0};  ///< added before each HTTP request is handled and to
                                         ///< each piece of data a WebSocket client sends
  uint64_t maxRps = 0;  ///< requests per second (batch elements count one each); 0: no cap
  RateLimitBody rateLimitBody = RateLimitBody::kJson;  ///< the 429's body
  uint64_t logRangeCap = 0;  ///< widest eth_getLogs range in blocks; 0: no cap
  LogRangeWording logRangeWording = LogRangeWording::kAlchemy;  ///< the refusal's wording
  /// Largest batch taken: nullopt takes any batch, 0 refuses every batch.
  std::optional<uint64_t> maxBatchSize;
  BatchRefusal batchRefusal = BatchRefusal::kJsonRpcError;  ///< how a batch is refused
  double errorRate = 0;  ///< probability of an HTTP 503 instead of the reply
  double dropRate = 0;   ///< probability that the connection closes halfway through the reply
  std::optional<uint64_t> headBehind;  ///< eth_blockNumber answers this many blocks lower
  /// An HTTP request that carries one of these methods (alone or in a batch) is answered 503.
  std::set<std::string, std::less<>> failingMethods;
  /// An HTTP request whose body holds this text is answered 503; empty: none.
  std::string failingText;
};

/// What a proxy has seen since it started or since ResetCounters().
struct FaultCounters {
  std::map<std::string, uint64_t, std::less<>> requestsByMethod;  ///< as received; batch
                                                                  ///< elements by their method
  uint64_t httpRequests = 0;   ///< HTTP requests received (WebSocket upgrades excluded)
  uint64_t batches = 0;        ///< HTTP requests whose body is a batch array
  uint64_t rateLimited = 0;    ///< HTTP 429 answers
  uint64_t serverErrors = 0;   ///< HTTP 5xx answers: injected 503s and 502s for a failed node
  uint64_t drops = 0;          ///< replies cut off by dropRate
  uint64_t batchRefusals = 0;  ///< batches refused
  uint64_t rangeRefusals = 0;  ///< eth_getLogs requests refused for their range
  uint64_t outageDrops = 0;    ///< requests and connections dropped by FailAfter
  uint64_t webSocketConnections = 0;  ///< WebSocket connections passed through
};

/// The counters as one JSON object with snake_case keys, e.g. {"http_requests":3,
/// "requests_by_method":{"eth_call":2},...}.
std::string CountersJson(const FaultCounters& counters);

/// How to start a proxy.
struct FaultProxyOptions {
  uint16_t port = 0;  ///< port to listen on at 127.0.0.1; 0: a free one
  uint64_t seed = 1;  ///< seed of the random faults
  Faults faults;      ///< the faults from the start
};

/// A running proxy. See the design notes at the top of this file.
class FaultProxy {
 public:
  /// Listens on 127.0.0.1 and forwards to `upstreamUrl` (http://host:port[/path]; requests go to
  /// its path whatever path the client uses, so a client URL may carry a fake API key).
  static errors::Result<std::unique_ptr<FaultProxy>> Start(std::string_view upstreamUrl,
                                                           const FaultProxyOptions& options = {});
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  /// The port it listens on.
  int port() const;
  /// http://127.0.0.1:<port>
  std::string Url() const;
  /// ws://127.0.0.1:<port>
  std::string WsUrl() const;

  /// Adds `delay` before each HTTP request is handled.
  void SetLatency(std::chrono::milliseconds delay);
  /// Answers HTTP 429 with Retry-After: 1 once more than `perSecond` requests arrived within the
  /// last second (batch elements count one each; refused requests do not count); 0 lifts it.
  void SetMaxRps(uint64_t perSecond, RateLimitBody body = RateLimitBody::kJson);
  /// Refuses eth_getLogs requests (alone or in a batch) whose toBlock - fromBlock + 1 is over
  /// `blocks`, with `wording`; the other requests of a batch go on to the node. 0 lifts it.
  void SetLogRangeCap(uint64_t blocks, LogRangeWording wording = LogRangeWording::kAlchemy);
  /// Refuses batches of more than `maxSize` requests (0: every batch); nullopt takes any batch.
  void SetMaxBatchSize(std::optional<uint64_t> maxSize,
                       BatchRefusal how = BatchRefusal::kJsonRpcError);
  /// Answers each HTTP request with 503 Service Unavailable with probability `p`.
  void SetErrorRate(double p);
  /// Closes the connection halfway through the reply with probability `p` (the node has
  /// handled the request).
  void SetDropRate(double p);
  /// Answers eth_blockNumber `blocks` lower than the node (a lagging replica); nullopt clears it.
  void SetHeadBehind(std::optional<uint64_t> blocks);
  /// Answers 503 Service Unavailable to every HTTP request that carries one of `methods` (alone
  /// or in a batch), while the others go on to the node: a hosted node whose log index or call
  /// backend is down while its head still moves. An empty set clears it.
  void SetFailingMethods(std::set<std::string, std::less<>> methods);
  /// Answers 503 Service Unavailable to every HTTP request whose body holds `text` (one request
  /// among several in flight); empty clears it.
  void SetFailingText(std::string text);
  /// Lets `n` more HTTP requests through; after that the node is "down": each request closes its
  /// connection unanswered and new connections are closed at once, until Restore().
  void FailAfter(int64_t n);
  /// Ends the outage of FailAfter.
  void Restore();

  /// A copy of the counters.
  FaultCounters Counters() const;
  /// Sets every counter back to zero.
  void ResetCounters();

 private:
  struct Impl;
  explicit FaultProxy(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// The wording's name on the command line: alchemy, alchemy-free, infura, quicknode, publicnode.
errors::Result<LogRangeWording> ParseLogRangeWording(std::string_view name);

}  // namespace testsupport

#pragma once
// JSON-RPC 2.0 client for an Ethereum node over HTTP(S) or WebSocket (ws, wss), built to ride
// through a remote, hostile or flaky node without hanging and without eating memory.
//
// Design:
// - One Client holds one persistent connection (or shares one, see pipelines below) and is used
//   by one thread at a time; only Interrupt() and the Stop() of its clock may be called from
//   another thread.
// - Deadlines: name lookup, TCP connect, the TLS handshake and the WebSocket handshake are each
//   bounded by Options::connectTimeout; each request, from its first byte sent to the last byte
//   of its reply (every WebSocket frame of it), by Options::requestTimeout. A connection on which
//   a deadline passed is closed, never reused with half a reply on it. TCP keep-alive and
//   TCP_USER_TIMEOUT stay on the socket as a second guard for a vanished peer.
// - Stop: the Stop() of the client's clock (Options::clock) or Interrupt() ends any wait in
//   progress (lookup, connect, handshake, send, receive, back-off, pacing) at once with an error
//   of kind kCancelled, and every later call fails the same way. Clients that share a clock
//   share its stop: the service stops all of its clients with clocks::Steady().Stop().
// - Memory: a reply is read with bounded buffers (64 KiB of HTTP header, Options::maxReplyBytes
//   of body or WebSocket message, a little framing on top), then decoded in one pass of JSON
//   events: the client checks the envelope, the nesting and that a result came whole, and hands
//   on only the events of "result", as rpc::Event values with their depth below the result. A
//   result that can be large is streamed to the caller's ResultReader and never becomes a tree;
//   a small one is returned as a JSON tree, bounded by the same reply cap. Nesting deeper than
//   64 levels is refused.
// - HTTP(S): the connection opens on the first call and is reused (keep-alive). A connection
//   that the server closed while idle is reopened before the request is sent.
// - WebSocket: the handshake happens in Dial; messages with other ids (subscription
//   notifications, late replies) are skipped until the reply to our request arrives. After
//   Options::pingAfterIdle without traffic a ping goes out with the next request, and a
//   connection that answers it with no pong within the connect timeout is given up.
// - WebSocket pipelines: clients made with the same Options::pipeline (each used by a thread of
//   its own) share one connection. Their requests go out on it as they come, with ids unique on
//   the connection, and each reply goes to the request with its id, in whatever order replies
//   come; a message that answers none of them goes to the request in flight when only one is (a
//   batch refused as a whole is answered with a null id), which treats it as above. With more
//   in flight, notifications and late replies are skipped, and any other such message (an error
//   with a null id, no JSON) fails each of them as dropped, to be tried again. Messages held for
//   a request that no id gave it are bounded in count and bytes: a node that floods the
//   connection gets it closed. Each request keeps its own deadline and stop: one that times out
//   leaves the others waiting (the connection is closed only when nothing at all came since it
//   was sent).
//   When the connection closes, every request waiting on it fails with the reason, and the next
//   request opens a new one.
// - Batches: CallBatch sends many requests in one HTTP body or WebSocket message and matches the
//   replies by id, in any order.
// - Retries: a call or batch that fails transiently (see Classify) is tried again after a wait
//   with full jitter or the server's Retry-After, within Options::retry (tries and a total
//   budget); waits and the request-rate limit run on Options::clock.
// - TLS checks the certificate chain against the system trust store (SSL_CERT_FILE and
//   SSL_CERT_DIR are honoured) and the host name, and sends SNI.
// - Error texts and Redacted() name the endpoint as scheme://host:port only: paths, queries and
//   user information of the URL often carry an API key and are never shown; an HTTP error body
//   is shown only after every piece of them has been masked in it. So is the message of a
//   JSON-RPC error, in which every URL is also cut down to scheme://host:port (RedactURLs).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/errors/errors.hpp"

namespace clocks {
class Clock;
}

namespace rpc {

/// A parsed endpoint URL: scheme http, https, ws or wss; host; port (defaulted from the scheme);
/// target (path and query, "/" when empty). User information is dropped.
struct Endpoint {
  std::string scheme;  ///< lower case: "http", "https", "ws" or "wss"
  std::string host;    ///< host name or IP address; an IPv6 literal without its brackets
  std::string port;    ///< decimal port, the scheme's default when the URL names none
  std::string target;  ///< path and query as sent in the request line, "/" when empty

  /// scheme://host:port, safe for logs (IPv6 literals in brackets).
  std::string Redacted() const;
  /// True for https and wss.
  bool Tls() const;
  /// True for ws and wss.
  bool WebSocket() const;
};

/// Parses an absolute http, https, ws or wss URL; the error text never repeats the URL.
errors::Result<Endpoint> ParseEndpoint(std::string_view url);

/// The URL cut down to scheme://host[:port] for logs (port only when the URL names one); path,
/// query and user information are never shown. Text that is not an absolute URL gives
/// "<invalid URL>".
std::string RedactURL(std::string_view url);

/// `text` with every piece of the URL's user information, path and query that could be a secret
/// replaced by "***": each of them whole, their percent-decoded forms, and each user name,
/// password, path segment and query value of 4 or more characters.
std::string MaskURLSecrets(std::string_view text, std::string_view url);

/// `text` with every absolute URL in it (scheme "://" and what follows up to a blank or a quote,
/// less the punctuation that ends a sentence) cut down to scheme://host:port as
/// Endpoint::Redacted names an endpoint (as RedactURL for other schemes; "scheme://***" when it
/// does not parse): a text from outside (a node's error message) may quote an endpoint of its
/// own with a key in its path or query.
std::string RedactURLs(std::string_view text);

/// How a failed call is treated.
enum class ErrorClass {
  kTransient,  ///< worth trying again after a wait (rate limits, 5xx, dropped connections)
  kTooLarge,   ///< a refusal for size: the caller asks for less (a smaller eth_getLogs window)
  kPermanent,  ///< trying again gives the same answer (a revert, an invalid request)
};

/// The one table of the refusals that nodes and hosted providers send: HTTP status, error kind,
/// JSON-RPC code and wording, looked up through the whole cause chain.
ErrorClass Classify(const errors::Error& error);

/// True for a refusal that says the caller sends too fast: HTTP 429, JSON-RPC -32029, or a
/// message that says "rate limit" or "too many requests" (any case).
bool IsRateLimited(const errors::Error& error);

/// An inclusive block range.
struct BlockRange {
  uint64_t from = 0;
  uint64_t to = 0;
  bool operator==(const BlockRange&) const = default;
};

/// The range that a size refusal proposes, as in "this block range should work: [0x1, 0x2]" or
/// "Try with this block range [0x1, 0x2]"; nullopt when the message names none.
std::optional<BlockRange> SuggestedRange(std::string_view message);
/// The range that a size refusal proposes: the one set on the error or an error it wraps
/// (errors::Error::WithSuggestedBlocks), else the one its message names.
std::optional<BlockRange> SuggestedRange(const errors::Error& error);

/// Retries of calls that failed transiently: the k-th retry waits a random time in
/// [0, min(cap, base x 2^(k-1))] (full jitter), or the server's Retry-After instead, and no wait
/// ends past `budget` from the start of the call (so a call takes at most the budget and one
/// request timeout).
struct RetryPolicy {
  std::chrono::milliseconds base{250};    ///< the first wait's upper bound
  std::chrono::milliseconds cap{10'000};  ///< the largest wait's upper bound
  int maxTries = 6;                       ///< tries in all, the first included; 1 turns retries off
  std::chrono::milliseconds budget{60'000};  ///< time from the first try after which none starts
};

/// What one try of a call ended with, for metrics.
enum class Outcome {
  kOk,           ///< the node answered with a result
  kError,        ///< a failure that is returned to the caller
  kRetried,      ///< a transient failure that is tried again
  kRefusedSize,  ///< a refusal for size (a range or reply too large)
  kRateLimited,  ///< HTTP 429 or a rate-limit wording
};

/// One try of a call, or of the requests of one method in a batch. Holds no URL or address;
/// `method` is valid during the observer's call only.
struct CallEvent {
  std::string_view method{};             ///< the JSON-RPC method
  std::size_t count = 1;                 ///< requests of this method and outcome in the try
  Outcome outcome = Outcome::kOk;        ///< how the try ended for them
  std::chrono::nanoseconds duration{0};  ///< the try's time on the client's clock
};

/// A request-rate limit that several clients share, so that the limit holds for all of them
/// together (clients that talk to one node over several connections).
class RateLimit;
/// A shared limit of `perSecond` requests per second (0: no limit); a batch counts as its
/// number of requests.
std::shared_ptr<RateLimit> NewRateLimit(double perSecond);

/// A WebSocket connection that several clients share: their requests go out on it together
/// and each reply goes to the request with its id, in whatever order the replies come (clients
/// of one node that read in parallel). Clients of http(s) endpoints ignore it.
class Pipeline;
/// A new pipeline; the connection opens with the first client that uses it and closes with the
/// last one.
std::shared_ptr<Pipeline> NewPipeline();

/// Limits and policies of a client.
struct Options {
  std::size_t maxReplyBytes = 32u << 20;  ///< largest reply body (HTTP) or message (WebSocket)
  std::chrono::milliseconds connectTimeout{10'000};  ///< lookup + connect; each handshake
  std::chrono::milliseconds requestTimeout{60'000};  ///< one request, first byte to last
  std::chrono::milliseconds pingAfterIdle{30'000};   ///< WebSocket idle time before a ping
  RetryPolicy retry{};                               ///< retries of transient failures
  double maxRequestsPerSecond = 0;  ///< requests sent per second at most (0: no limit); a batch
                                    ///< counts as its number of requests
  /// Set: this shared limit paces the client instead of maxRequestsPerSecond.
  std::shared_ptr<RateLimit> sharedRate{};
  /// Set: over ws(s), requests go out on this pipeline's shared connection.
  std::shared_ptr<Pipeline> pipeline{};
  clocks::Clock* clock = nullptr;  ///< waits, spacing and the stop signal; null: clocks::Steady()
  std::function<void(const CallEvent&)> observer{};  ///< called once per try (metrics)
};

/// One JSON event of a reply's "result", as the client's single pass over the reply body sees
/// it (or as Replay produces it from a tree).
struct Event {
  /// What the event is: a scalar value, a key, or the start or end of a container.
  enum class Kind {
    kNull,
    kBoolean,
    kInteger,   ///< a negative integer
    kUnsigned,  ///< a non-negative integer
    kFloat,
    kString,
    kBinary,  ///< only from a tree built in code: JSON text has no binary values
    kStartObject,
    kKey,
    kEndObject,
    kStartArray,
    kEndArray,
  };
  Kind kind = Kind::kNull;
  /// Nesting below the result: 0 for the result itself, its members and elements one deeper;
  /// an end has the depth of its start.
  int depth = 0;
  bool boolean = false;         ///< kBoolean
  int64_t integer = 0;          ///< kInteger
  uint64_t unsignedValue = 0;   ///< kUnsigned
  double floating = 0;          ///< kFloat
  std::string* text = nullptr;  ///< kString, kKey: the text, which the reader may move from

  /// True for the events that start a value (not a key or an end).
  bool StartsValue() const;
  /// The JSON type the event belongs to: "null", "boolean", "number", "string", "binary",
  /// "object" or "array" (the names of nlohmann::json::type_name()).
  std::string_view Type() const;
};

/// Receives the "result" of a reply as Events, so that a large result (eth_getLogs, a block
/// with all its transactions) is decoded into the caller's own objects without a JSON tree.
/// The client delivers one whole value per try, or stops at the first event that the reader
/// refuses; the envelope, the depth limit and the completeness of the value are checked by the
/// client, so a reader checks only what it extracts.
class ResultReader {
 public:
  virtual ~ResultReader() = default;
  /// Before the events of each try (a retry starts afresh).
  virtual void Begin() = 0;
  /// One event. An error stops the events to this reader and becomes the outcome of the
  /// result; End() is not called then.
  virtual errors::Result<void> On(const Event& event) = 0;
  /// After the last event of a whole result that the reader took without an error: the result
  /// is valid, or what is wrong with it (a required member that never came).
  virtual errors::Result<void> End() = 0;
};

/// A ResultReader that keeps the result as a JSON tree.
class TreeReader final : public ResultReader {
 public:
  void Begin() override;
  errors::Result<void> On(const Event& event) override;
  errors::Result<void> End() override;
  /// The result read; valid after a successful End().
  nlohmann::json& value() { return root_; }

 private:
  nlohmann::json root_;
  std::vector<nlohmann::json*> open_;  // the containers being filled, innermost last
  nlohmann::json* pending_ = nullptr;  // the member named by the last key
};

/// Hands the events of a JSON tree to `reader` as the client would hand a result (Begin() is
/// the caller's); stops at the first event the reader refuses and returns its error.
errors::Result<void> Replay(const nlohmann::json& value, ResultReader& reader);

/// Reads a JSON tree with `reader`: Begin(), the events of the tree, End().
errors::Result<void> ReadTree(const nlohmann::json& value, ResultReader& reader);

/// One element of a batch.
struct Request {
  std::string method{};            ///< the JSON-RPC method
  nlohmann::json params{};         ///< its params; null leaves them out
  ResultReader* reader = nullptr;  ///< receives the result; null: the result is kept as a tree
};

/// One persistent connection to a JSON-RPC 2.0 endpoint, or a share of one (Options::pipeline).
/// Not thread-safe except Interrupt().
class Client {
 public:
  /// http(s): nothing is sent (the connection opens on the first call). ws(s): connects and
  /// completes the WebSocket handshake now. A URL that does not parse or has another scheme
  /// fails here.
  static errors::Result<std::unique_ptr<Client>> Dial(std::string_view url, Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /// Sends one request {"jsonrpc":"2.0","id":n,"method":..,"params":..} and hands the events of
  /// its "result" to `reader`. Errors carry the node's or the transport's message: a JSON-RPC
  /// error object gives an error of kind kRpc whose text is the node's "message" as sent, but
  /// with every URL in it cut down by RedactURLs and the secrets of this client's URL masked
  /// (MaskURLSecrets), and whose code() is its "code"; an HTTP status other than 200 an error of
  /// kind kHttp that reads "429 Too Many Requests: <start of body>"; a transport failure
  /// `Post "https://host:443": <cause>` (kinds kTransport, kTimeout, kTooLarge, kCancelled); a
  /// reply that is no JSON-RPC response kInvalidReply; what End() returned. Null `params` are
  /// left out of the request. Transient failures are retried (Options::retry). A reply over the
  /// size limit (kTooLarge) that came over HTTP or a pipeline has handed `reader` the events of
  /// its start, up to where it broke off, without End().
  errors::Result<void> Call(std::string_view method, const nlohmann::json& params,
                            ResultReader& reader);
  /// As above, returning the "result" as a JSON tree (JSON null is a valid result).
  errors::Result<nlohmann::json> Call(std::string_view method, const nlohmann::json& params);

  /// Sends `requests` as one JSON-RPC batch (one HTTP body or WebSocket message) and matches
  /// the replies by id, in any order. The whole batch fails with kind kBatchRefused when the
  /// node does not take batches (a JSON-RPC error object for the whole batch, a reply that is
  /// not an array, HTTP 4xx other than 408, 413 and 429), kTooLarge for HTTP 413 or a reply over
  /// the limit, otherwise with the kinds of Call. Else the outcome of each request, in request
  /// order: its error object (kRpc), "no reply to this element of the batch" (kInvalidReply),
  /// what its reader's End() returned, or success: the result went to the reader (the value is
  /// null) or is the value. Requests that fail transiently are sent again, alone of the batch.
  errors::Result<std::vector<errors::Result<nlohmann::json>>> CallBatch(
      std::span<const Request> requests);

  /// Ends the wait in progress and fails every later call of this client with kCancelled, as a
  /// stop of its clock does for every client on the clock. Thread-safe.
  void Interrupt();

  /// The endpoint this client talks to.
  const Endpoint& endpoint() const;

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// Decodes one JSON-RPC 2.0 response body for request `id` into `reader` (used by Call; exposed
/// for tests and the fuzz target). A JSON-RPC error object becomes an error as described at
/// Client::Call (with no client URL to mask: RedactURLs alone).
errors::Result<void> DecodeReply(std::string_view body, uint64_t id, ResultReader& reader);

/// As above, returning the result as a JSON tree.
errors::Result<nlohmann::json> DecodeReply(std::string_view body, uint64_t id);

/// Decodes the body of a batch reply for requests with ids 1 to readers.size() (as CallBatch
/// does; exposed for tests and the fuzz target): the error of the whole batch, or one outcome per
/// request as described at Client::CallBatch. A null reader keeps that result as a tree.
errors::Result<std::vector<errors::Result<nlohmann::json>>> DecodeBatchReply(
    std::string_view body, std::span<ResultReader* const> readers);

}  // namespace rpc

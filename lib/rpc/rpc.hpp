#pragma once
// JSON-RPC 2.0 client for an Ethereum node over HTTP(S) or WebSocket (ws, wss).
//
// Design:
// - One Client holds one persistent connection. Calls are synchronous and carry no deadline: a
//   node that does not answer keeps the call waiting. A dead peer is still noticed through TCP
//   keep-alive on the socket (idle 60 s, then probes every 10 s, 6 probes: about 2 minutes) and
//   TCP_USER_TIMEOUT (unacknowledged data for 2 minutes).
// - HTTP(S): the connection opens on the first call and is reused (keep-alive). A connection
//   that the server closed while idle is reopened before the request is sent; a request that
//   has been sent is never retried.
// - WebSocket: the handshake happens in Dial; frames with other ids (subscription
//   notifications) are skipped until the reply to our request arrives.
// - TLS checks the certificate chain against the system trust store (SSL_CERT_FILE and
//   SSL_CERT_DIR are honoured) and the host name, and sends SNI.
// - Replies are read with a size limit (Options::maxReplyBytes) before they are parsed.
// - Error texts and Redacted() name the endpoint as scheme://host:port only: paths, queries and
//   user information of the URL often carry an API key and are never shown.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "lib/errors/errors.hpp"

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

/// Limits of a client.
struct Options {
  std::size_t maxReplyBytes = 128u << 20;  ///< largest reply body (HTTP) or message (WebSocket)
};

/// One persistent connection to a JSON-RPC 2.0 endpoint. Not thread-safe: one caller at a time.
class Client {
 public:
  /// http(s): nothing is sent (the connection opens on the first call). ws(s): connects and
  /// completes the WebSocket handshake now. A URL that does not parse or has another scheme
  /// fails here.
  static errors::Result<std::unique_ptr<Client>> Dial(std::string_view url, Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /// Sends one request {"jsonrpc":"2.0","id":n,"method":..,"params":..} and returns its
  /// "result" (JSON null is a valid result). Errors carry the node's or the transport's message:
  /// a JSON-RPC error object reads "<message> (code <code>)", an HTTP status other than 200
  /// "429 Too Many Requests: <start of body>", a transport failure
  /// `Post "https://host:443": <cause>`. Null `params` are left out of the request.
  errors::Result<nlohmann::json> Call(std::string_view method, const nlohmann::json& params);

  /// The endpoint this client talks to.
  const Endpoint& endpoint() const;

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// Decodes one JSON-RPC 2.0 response body for request `id` (used by Call; exposed for the fuzz
/// target).
errors::Result<nlohmann::json> DecodeReply(std::string_view body, uint64_t id);

}  // namespace rpc

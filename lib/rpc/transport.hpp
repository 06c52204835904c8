#pragma once
// The transport base of lib_rpc (internal): what every transport knows about its endpoint, the
// Transport interface that Client drives, and the error texts the transports share. The
// transports themselves live in http_transport.cpp (HTTP(S) POST on one keep-alive connection),
// ws_transport.cpp (WebSocket, ws and wss, with text frames) and ws_pipeline.cpp (the WebSocket
// connection that the clients of one Pipeline share). They run Boost.Beast's
// asynchronous operations on their own io_context (Runner, net.hpp), with beast::tcp_stream's
// deadlines, and only in its error_code form; the rest of the library's exceptions are caught
// in Client.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errors/errors.hpp"
#include "lib/rpc/net.hpp"
#include "lib/rpc/rpc.hpp"

namespace rpc::detail {

/// The User-Agent header of every request and WebSocket handshake.
inline constexpr char kUserAgent[] = "holder-scanner";

/// The largest HTTP response header, and the largest chunk line (size and extensions).
inline constexpr std::size_t kHeaderLimit = 64u << 10;
inline constexpr std::size_t kChunkLineLimit = 4u << 10;

/// What every transport needs to know about its endpoint.
struct Settings {
  Endpoint endpoint;
  Options options;
  std::string authorization;  // Authorization header value, empty for none
  std::string host;           // Host header value
  std::string url;            // the URL as configured: its secrets are masked in error texts
  std::stop_token stop;       // the client's stop: ends every wait of the transport
};

/// Told each message that comes back for a request (HTTP: the one body of a 200 reply);
/// returns true once the reply has been found, false to skip the message and read the next.
using Consumer = std::function<bool(std::string_view message)>;

/// Told the part of a reply that came before the reply was refused for its size (HTTP: the
/// start of a 200 body over the limit); the request has failed all the same.
using CutConsumer = std::function<void(std::string_view part)>;

/// One way of carrying requests to the endpoint.
class Transport {
 public:
  explicit Transport(Settings settings) : settings_(std::move(settings)) {}
  virtual ~Transport() = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  /// Prepares the transport; WebSocket connects here, HTTP waits for the first request.
  virtual errors::Result<void> Init();
  /// The first of `n` request ids in a row that no other request on the connection carries.
  virtual uint64_t TakeIds(std::size_t n) {
    const uint64_t first = nextId_;
    nextId_ += n;
    return first;
  }
  /// Sends one serialised request (or batch) and hands what comes back to `consume`. A status
  /// other than 200 is an error of kind kHttp with the status as code(). A reply over the size
  /// limit is an error of kind kTooLarge; when `cut` is given and the transport kept the part
  /// that came, `cut` is told that part first.
  virtual errors::Result<void> RoundTrip(const std::string& request, const Consumer& consume,
                                         const CutConsumer* cut = nullptr) = 0;
  /// Drops the connection; the next request opens a new one.
  virtual void Close() = 0;

 protected:
  virtual errors::Result<void> open() = 0;

  /// An error that names what failed and the endpoint: `Post "https://host:443": <detail>`.
  errors::Error failure(std::string_view what, const std::string& detail,
                        errors::Kind kind = errors::Kind::kOther) const;
  /// The same, keeping `cause` (and its kind) in the chain.
  errors::Error failure(std::string_view what, errors::Error cause) const;
  /// Runs one asynchronous operation of `stream`; a stop closes the stream's socket.
  template <class Stream, class Start>
  error_code run(Stream& stream, Start start) {
    return runOn(runner_, stream, std::move(start));
  }

  /// What went wrong in a failed read or write (deadline, interruption, size, protocol or
  /// transport), with its kind.
  errors::Error ioError(const error_code& ec) const;
  /// ioError named with `what` and the endpoint.
  errors::Error ioFailure(std::string_view what, const error_code& ec) const {
    return failure(what, ioError(ec));
  }

  /// Bytes a reply may take on the wire: the body or message limit, the header and a quarter
  /// more for framing (chunk lines, TLS records, WebSocket frame headers).
  std::size_t wireBudget() const;
  /// The end of a request started now.
  SteadyTime requestDeadline() const {
    return std::chrono::steady_clock::now() + settings_.options.requestTimeout;
  }

  Settings settings_;
  Runner runner_{settings_.stop};
  std::unique_ptr<ssl::context> tls_;

 private:
  uint64_t nextId_ = 1;
};

/// A `Kind<Stream>` transport, over TLS when the endpoint's scheme asks for it.
template <template <class> class Kind>
std::unique_ptr<Transport> makeOverStream(Settings settings) {
  if (settings.endpoint.Tls()) return std::make_unique<Kind<TlsStream>>(std::move(settings));
  return std::make_unique<Kind<Wire>>(std::move(settings));
}

/// An HTTP(S) transport (http_transport.cpp): TLS when the endpoint's scheme is https.
std::unique_ptr<Transport> makeHttpTransport(Settings settings);

/// A WebSocket transport (ws_transport.cpp): TLS when the endpoint's scheme is wss.
std::unique_ptr<Transport> makeWsTransport(Settings settings);

/// A WebSocket transport whose requests go out on the connection that the clients of
/// `pipeline` share, in flight together (ws_pipeline.cpp).
std::unique_ptr<Transport> makePipelinedWsTransport(Settings settings, Pipeline& pipeline);

/// "reply exceeds the limit of N bytes".
std::string limitText(std::size_t limit);

/// The start of a body for an error text, on one line, with the URL's secrets masked.
std::string bodyStart(std::string_view body, std::string_view url);

/// The wait that a Retry-After header asks for: delay-seconds or an HTTP date; nullopt when the
/// value is neither.
std::optional<std::chrono::milliseconds> parseRetryAfter(std::string_view value);

}  // namespace rpc::detail

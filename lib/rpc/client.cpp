// Transports of the JSON-RPC client: HTTP(S) POST on one keep-alive connection, and WebSocket
// (ws, wss) with text frames. Everything is synchronous Boost.Beast on a private io_context that
// is never run; every Boost call uses its error_code form, and the rest of the library's
// exceptions are caught in Client::Dial and Client::Call.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "lib/rpc/internal.hpp"
#include "lib/rpc/rpc.hpp"

namespace rpc {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using boost::system::error_code;
using TlsStream = beast::ssl_stream<tcp::socket>;

// TCP keep-alive: probe after 60 s of silence, every 10 s, and give up after 6 unanswered
// probes. TCP_USER_TIMEOUT bounds unacknowledged data the same way (2 minutes), so a peer that
// vanished is noticed even while a request is in flight.
constexpr int kKeepAliveIdleSeconds = 60;
constexpr int kKeepAliveIntervalSeconds = 10;
constexpr int kKeepAliveProbes = 6;
constexpr unsigned kUserTimeoutMillis =
    (kKeepAliveIdleSeconds + kKeepAliveIntervalSeconds * kKeepAliveProbes) * 1000;

constexpr std::size_t kShownBodyBytes = 256;
constexpr char kUserAgent[] = "holder-scanner";

/// What every transport needs to know about its endpoint.
struct Settings {
  Endpoint endpoint;
  Options options;
  std::string authorization;  // Authorization header value, empty for none
  std::string host;           // Host header value
};

void setSocketOptions(tcp::socket& socket) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  int fd = socket.native_handle();
  int idle = kKeepAliveIdleSeconds;
  int interval = kKeepAliveIntervalSeconds;
  int probes = kKeepAliveProbes;
  unsigned userTimeout = kUserTimeoutMillis;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
}

/// True when the socket has pending `events` (or an error or hang-up): for an idle connection
/// this means the peer closed it or sent something that belongs to no request of ours.
bool pending(tcp::socket& socket, short events) {
  pollfd fd{socket.native_handle(), events, 0};
  return ::poll(&fd, 1, 0) != 0;
}

std::string hostPort(const Endpoint& endpoint) {
  return (endpoint.host.find(':') != std::string::npos ? "[" + endpoint.host + "]"
                                                       : endpoint.host) +
         ":" + endpoint.port;
}

errors::Result<void> dialTcp(asio::io_context& io, tcp::socket& socket, const Endpoint& endpoint) {
  error_code ec;
  tcp::resolver resolver(io);
  auto addresses =
      resolver.resolve(endpoint.host, endpoint.port, tcp::resolver::numeric_service, ec);
  if (ec) return errors::Fail("dial tcp: lookup " + endpoint.host + ": " + ec.message());
  asio::connect(socket, addresses, ec);
  if (ec) return errors::Fail("dial tcp " + hostPort(endpoint) + ": connect: " + ec.message());
  setSocketOptions(socket);
  return {};
}

errors::Result<std::unique_ptr<ssl::context>> makeTlsContext() {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  error_code ec;
  // Honours SSL_CERT_FILE and SSL_CERT_DIR, like every OpenSSL client.
  context->set_default_verify_paths(ec);
  if (ec) return errors::Fail("tls: cannot load the system trust store: " + ec.message());
  context->set_verify_mode(ssl::verify_peer, ec);
  if (ec || SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION) != 1) {
    return errors::Fail("tls: cannot configure the client context");
  }
  return context;
}

/// Sets SNI and the name the certificate must carry, then runs the handshake.
errors::Result<void> tlsHandshake(TlsStream& stream, const Endpoint& endpoint) {
  SSL* handle = stream.native_handle();
  error_code notAddress;
  asio::ip::make_address(endpoint.host, notAddress);
  bool configured = true;
  if (!notAddress) {
    // RFC 6066 allows no IP address in SNI: only the certificate's IP entries are checked.
    configured = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), endpoint.host.c_str()) == 1;
  } else {
    SSL_set_hostflags(handle, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    configured = SSL_set_tlsext_host_name(handle, endpoint.host.c_str()) == 1 &&
                 SSL_set1_host(handle, endpoint.host.c_str()) == 1;
  }
  if (!configured) return errors::Fail("tls: cannot set the expected host name");
  error_code ec;
  stream.handshake(ssl::stream_base::client, ec);
  if (ec) {
    long verify = SSL_get_verify_result(handle);
    if (verify != X509_V_OK) {
      return errors::Fail(std::string("tls: failed to verify certificate: ") +
                          X509_verify_cert_error_string(verify));
    }
    return errors::Fail("tls: handshake failed: " + ec.message());
  }
  return {};
}

/// Opens TCP (and TLS for TlsStream) on a stream that is not connected yet.
template <class Stream>
errors::Result<void> connectStream(asio::io_context& io, Stream& stream, const Endpoint& endpoint) {
  if (auto dialed = dialTcp(io, beast::get_lowest_layer(stream), endpoint); !dialed) {
    return dialed;
  }
  if constexpr (std::is_same_v<Stream, TlsStream>) return tlsHandshake(stream, endpoint);
  return {};
}

template <class Stream>
std::unique_ptr<Stream> makeStream(asio::io_context& io, ssl::context* tls) {
  if constexpr (std::is_same_v<Stream, tcp::socket> ||
                std::is_same_v<Stream, websocket::stream<tcp::socket>>) {
    return std::make_unique<Stream>(io);
  } else {
    return std::make_unique<Stream>(io, *tls);
  }
}

std::string limitError(std::size_t limit) {
  return "reply exceeds the limit of " + std::to_string(limit) + " bytes";
}

/// A read error in Go-like words: "EOF" when the peer closed before a reply started,
/// "unexpected EOF" when it closed in the middle of one.
std::string readError(const error_code& ec, std::size_t limit) {
  if (ec == http::error::body_limit || ec == websocket::error::message_too_big) {
    return limitError(limit);
  }
  if (ec == http::error::end_of_stream) return "EOF";
  if (ec == http::error::partial_message || ec == asio::error::eof ||
      ec == ssl::error::stream_truncated) {
    return "unexpected EOF";
  }
  if (ec == http::error::header_limit) return "reply header too large";
  return ec.message();
}

/// The start of a body for an error text, on one line.
std::string bodyStart(std::string_view body) {
  std::string shown(body.substr(0, kShownBodyBytes));
  std::replace_if(
      shown.begin(), shown.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }, ' ');
  shown.erase(shown.find_last_not_of(' ') + 1);
  if (body.size() > kShownBodyBytes) shown += "...";
  return shown;
}

/// One way of carrying requests to the endpoint.
class Transport {
 public:
  explicit Transport(Settings settings) : settings_(std::move(settings)) {}
  virtual ~Transport() = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  /// Prepares the transport; WebSocket connects here, HTTP waits for the first request.
  errors::Result<void> Init() {
    if (settings_.endpoint.Tls()) {
      auto context = makeTlsContext();
      if (!context) return std::unexpected(context.error());
      tls_ = std::move(*context);
    }
    return open();
  }
  /// Sends one serialised request and returns the result of the reply with `id`.
  virtual errors::Result<json> RoundTrip(const std::string& request, uint64_t id) = 0;
  /// Drops the connection; the next request opens a new one.
  virtual void Close() = 0;

 protected:
  virtual errors::Result<void> open() = 0;

  Settings settings_;
  asio::io_context io_;
  std::unique_ptr<ssl::context> tls_;
};

/// HTTP(S): POST of each request on one keep-alive connection.
template <class Stream>
class HttpTransport final : public Transport {
 public:
  using Transport::Transport;

  errors::Result<json> RoundTrip(const std::string& request, uint64_t id) override {
    // A connection the server closed while idle is replaced before anything is sent; once the
    // request is out it is never sent again.
    if (stream_ &&
        (buffer_.size() != 0 || pending(beast::get_lowest_layer(*stream_), POLLIN | POLLRDHUP))) {
      Close();
    }
    if (!stream_) {
      auto stream = makeStream<Stream>(io_, tls_.get());
      if (auto connected = connectStream(io_, *stream, settings_.endpoint); !connected) {
        return fail(connected.error().Message());
      }
      stream_ = std::move(stream);
    }

    http::request<http::string_body> req{http::verb::post, settings_.endpoint.target, 11};
    req.set(http::field::host, settings_.host);
    req.set(http::field::user_agent, kUserAgent);
    req.set(http::field::content_type, "application/json");
    req.set(http::field::accept, "application/json");
    if (!settings_.authorization.empty()) {
      req.set(http::field::authorization, settings_.authorization);
    }
    req.keep_alive(true);
    req.body() = request;
    req.prepare_payload();

    error_code ec;
    http::write(*stream_, req, ec);
    if (ec) {
      Close();
      return fail("write: " + ec.message());
    }
    http::response_parser<http::string_body> parser;
    parser.body_limit(settings_.options.maxReplyBytes);
    // The header is read on its own: when more bytes follow the header in the same read,
    // Beast 1.74 drops the body_limit error of a too large Content-Length and reads on.
    http::read_header(*stream_, buffer_, parser, ec);
    if (!ec) http::read(*stream_, buffer_, parser, ec);
    if (ec) {
      Close();
      return fail(readError(ec, settings_.options.maxReplyBytes));
    }
    if (!parser.keep_alive()) Close();

    const auto& res = parser.get();
    if (res.result_int() != 200) {
      std::string status = std::to_string(res.result_int()) + " ";
      status += res.reason().empty() ? std::string(http::obsolete_reason(res.result()))
                                     : std::string(res.reason());
      std::string shown = bodyStart(res.body());
      return errors::Fail(shown.empty() ? status : status + ": " + shown);
    }
    return DecodeReply(res.body(), id);
  }

  void Close() override {
    if (stream_) {
      error_code ignored;
      beast::get_lowest_layer(*stream_).close(ignored);
      stream_.reset();
    }
    buffer_.clear();
  }

 private:
  errors::Result<void> open() override { return {}; }

  std::unexpected<errors::Error> fail(const std::string& detail) const {
    return errors::Fail("Post \"" + settings_.endpoint.Redacted() + "\": " + detail);
  }

  std::unique_ptr<Stream> stream_;
  beast::flat_buffer buffer_;
};

/// WebSocket: one text message per request; other messages are skipped until our reply.
template <class Stream>
class WsTransport final : public Transport {
 public:
  using Transport::Transport;

  errors::Result<json> RoundTrip(const std::string& request, uint64_t id) override {
    if (!ws_ || pending(beast::get_lowest_layer(*ws_), POLLRDHUP)) {
      if (auto opened = open(); !opened) return std::unexpected(opened.error());
    }
    error_code ec;
    ws_->write(asio::buffer(request), ec);
    if (ec) {
      Close();
      return fail("write: " + ec.message());
    }
    for (;;) {
      buffer_.clear();
      ws_->read(buffer_, ec);
      if (ec) {
        std::string why = ec == websocket::error::closed ? closeText() : readError(ec, limit());
        Close();
        return fail(why);
      }
      std::string_view text(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      json message = json::parse(text, nullptr, false);
      if (message.is_discarded()) return DecodeReply(text, id);
      if (!repliesTo(message, id)) continue;  // a notification or a reply to an older request
      return detail::decodeReplyValue(std::move(message), id);
    }
  }

  void Close() override {
    if (ws_) {
      error_code ignored;
      beast::get_lowest_layer(*ws_).close(ignored);
      ws_.reset();
    }
    buffer_.clear();
  }

 private:
  using WsStream = websocket::stream<Stream>;

  errors::Result<void> open() override {
    Close();
    auto ws = makeStream<WsStream>(io_, tls_.get());
    if (auto connected = connectStream(io_, ws->next_layer(), settings_.endpoint); !connected) {
      return dialFail(connected.error().Message());
    }
    ws->read_message_max(limit());
    ws->set_option(websocket::stream_base::decorator(
        [auth = settings_.authorization](websocket::request_type& req) {
          req.set(http::field::user_agent, kUserAgent);
          if (!auth.empty()) req.set(http::field::authorization, auth);
        }));
    websocket::response_type res;
    error_code ec;
    ws->handshake(res, settings_.host, settings_.endpoint.target, ec);
    if (ec == websocket::error::upgrade_declined) {
      // Boost 1.74 leaves `res` empty when the server declines; later versions fill it in.
      if (res.begin() == res.end()) return dialFail("websocket: bad handshake");
      return dialFail("websocket: bad handshake (HTTP status " + std::to_string(res.result_int()) +
                      " " + std::string(res.reason()) + ")");
    }
    if (ec) return dialFail("websocket: handshake: " + readError(ec, limit()));
    ws->text(true);
    ws_ = std::move(ws);
    return {};
  }

  static bool repliesTo(const json& message, uint64_t id) {
    if (!message.is_object()) return false;
    auto replyId = message.find("id");
    if (replyId == message.end()) return false;
    if (replyId->is_null()) return message.contains("error");
    return replyId->is_number_unsigned() && replyId->get<uint64_t>() == id;
  }

  std::string closeText() const {
    const auto& reason = ws_->reason();
    std::string text = "websocket: close " + std::to_string(reason.code);
    if (!reason.reason.empty()) text += " " + bodyStart(std::string_view(reason.reason));
    return text;
  }

  std::size_t limit() const { return settings_.options.maxReplyBytes; }

  std::unexpected<errors::Error> fail(const std::string& detail) const {
    return errors::Fail("websocket \"" + settings_.endpoint.Redacted() + "\": " + detail);
  }

  std::unexpected<errors::Error> dialFail(const std::string& detail) const {
    return errors::Fail("dial \"" + settings_.endpoint.Redacted() + "\": " + detail);
  }

  std::unique_ptr<WsStream> ws_;
  beast::flat_buffer buffer_;
};

std::unique_ptr<Transport> makeTransport(Settings settings) {
  const std::string& scheme = settings.endpoint.scheme;
  if (scheme == "http") return std::make_unique<HttpTransport<tcp::socket>>(std::move(settings));
  if (scheme == "https") return std::make_unique<HttpTransport<TlsStream>>(std::move(settings));
  if (scheme == "ws") return std::make_unique<WsTransport<tcp::socket>>(std::move(settings));
  return std::make_unique<WsTransport<TlsStream>>(std::move(settings));
}

}  // namespace

struct Client::Impl {
  Endpoint endpoint;
  std::unique_ptr<Transport> transport;
  uint64_t nextId = 1;
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() = default;

errors::Result<std::unique_ptr<Client>> Client::Dial(std::string_view url, Options options) {
  auto endpoint = ParseEndpoint(url);
  if (!endpoint) return std::unexpected(endpoint.error());
  std::string redacted = endpoint->Redacted();
  try {
    Settings settings{*endpoint, options, detail::basicAuthorization(url),
                      detail::hostHeader(*endpoint)};
    auto transport = makeTransport(std::move(settings));
    if (auto ready = transport->Init(); !ready) return std::unexpected(ready.error());
    auto impl = std::make_unique<Impl>();
    impl->endpoint = std::move(*endpoint);
    impl->transport = std::move(transport);
    return std::unique_ptr<Client>(new Client(std::move(impl)));
  } catch (const std::exception& e) {
    return errors::Fail("dial \"" + redacted + "\": " + e.what());
  }
}

errors::Result<json> Client::Call(std::string_view method, const json& params) {
  uint64_t id = impl_->nextId++;
  std::string request;
  try {
    json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    // JSON-RPC 2.0 allows params to be left out; null is not a valid params value.
    if (!params.is_null()) message["params"] = params;
    request = message.dump();
  } catch (const std::exception& e) {
    return errors::Fail("invalid request " + std::string(method) + ": " + e.what());
  }
  try {
    return impl_->transport->RoundTrip(request, id);
  } catch (const std::exception& e) {
    // The connection may hold half a reply now; never read it for another request.
    impl_->transport->Close();
    return errors::Fail("call " + std::string(method) + " on \"" + impl_->endpoint.Redacted() +
                        "\": " + e.what());
  }
}

const Endpoint& Client::endpoint() const {
  return impl_->endpoint;
}

}  // namespace rpc

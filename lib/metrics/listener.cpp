// The /metrics and /healthz listener: one io_context on the listener's own thread, one
// connection at a time, one request per connection. Every read and write has a deadline, so a
// slow or silent client holds the listener for at most ListenerLimits::ioTimeout.

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "lib/metrics/metrics.hpp"

namespace metrics {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// A pause after a failed accept (e.g. out of file descriptors), so that the loop does not spin.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// After a response the listener reads and drops what the client still sends, for at most this
// long and this much, so that closing with unread input (which sends a reset) cannot destroy the
// response before the client has read it.
constexpr auto kDrainTime = std::chrono::milliseconds(1000);
constexpr size_t kDrainBytes = size_t{64} * 1024;

// "address already in use" from "Address already in use".
std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// host:port with an IP address, "localhost" or an empty host (every interface).
errors::Result<tcp::endpoint> parseHostPort(std::string_view hostPort) {
  const auto bad = [&] {
    return errors::Fail(fmt::format(
        "metrics listener on {}: expected host:port with an IP address, e.g. 127.0.0.1:9464",
        hostPort));
  };
  std::string_view host;
  std::string_view port;
  if (hostPort.starts_with('[')) {
    const size_t close = hostPort.find(']');
    if (close == std::string_view::npos || hostPort.substr(close + 1, 1) != ":") return bad();
    host = hostPort.substr(1, close - 1);
    port = hostPort.substr(close + 2);
  } else {
    const size_t colon = hostPort.rfind(':');
    if (colon == std::string_view::npos) return bad();
    host = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return bad();  // IPv6 needs brackets
  }
  unsigned number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number > 65535) {
    return bad();
  }
  asio::ip::address address;
  if (host.empty()) {
    address = asio::ip::address_v4::any();
  } else if (host == "localhost") {
    address = asio::ip::address_v4::loopback();
  } else {
    boost::system::error_code parseError;
    address = asio::ip::make_address(std::string(host), parseError);
    if (parseError) return bad();
  }
  return tcp::endpoint(address, static_cast<unsigned short>(number));
}

std::string formatEndpoint(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

}  // namespace

struct Listener::Impl {
  Impl(Metrics& m, ListenerLimits l) : metrics(m), limits(l), acceptor(io), retryTimer(io) {}

  Metrics& metrics;
  const ListenerLimits limits;
  asio::io_context io;
  tcp::acceptor acceptor;
  asio::steady_timer retryTimer;
  std::string address;
  std::thread thread;
  std::atomic<bool> stopped = false;

  // The connection being served; touched only on the listener's thread.
  std::optional<beast::tcp_stream> stream;
  std::optional<http::request_parser<http::string_body>> parser;
  std::optional<beast::flat_buffer> buffer;
  http::response<http::string_body> response;
  std::array<char, 4096> scratch;

  void run() {
    while (!stopped) {
      try {
        io.run();
        return;
      } catch (...) {
        // A handler threw (nothing in them should): drop the connection and serve on.
        closeConnection();
      }
    }
  }

  void accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (stopped || !acceptor.is_open()) return;
      if (ec) {
        retryTimer.expires_after(kAcceptRetry);
        retryTimer.async_wait([this](boost::system::error_code) {
          if (!stopped) accept();
        });
        return;
      }
      serve(std::move(socket));
    });
  }

  void serve(tcp::socket socket) {
    stream.emplace(std::move(socket));
    buffer.emplace(limits.maxRequestBytes * 2);
    parser.emplace();
    parser->header_limit(static_cast<uint32_t>(limits.maxRequestBytes));
    parser->body_limit(limits.maxRequestBytes);
    stream->expires_after(limits.ioTimeout);
    http::async_read(*stream, *buffer, *parser,
                     [this](boost::system::error_code ec, size_t) { onRead(ec); });
  }

  void onRead(boost::system::error_code ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      return reply(431, "text/plain", "request header too large\n");
    }
    if (ec == http::error::body_limit) return reply(413, "text/plain", "request too large\n");
    if (ec == beast::error::timeout || ec == http::error::end_of_stream ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
        ec == asio::error::eof) {
      return closeConnection();
    }
    if (ec) return reply(400, "text/plain", "bad request\n");
    try {
      answer(parser->get());
    } catch (const std::exception&) {
      reply(500, "text/plain", "internal error\n");
    }
  }

  void answer(const http::request<http::string_body>& request) {
    std::string_view target(request.target().data(), request.target().size());
    target = target.substr(0, target.find('?'));
    if (target != "/metrics" && target != "/healthz") {
      return reply(404, "text/plain", "not found\n");
    }
    if (request.method() != http::verb::get) {
      response = {};
      response.set(http::field::allow, "GET");
      return send(405, "text/plain", "method not allowed\n");
    }
    if (target == "/metrics") {
      return reply(200, "text/plain; version=0.0.4; charset=utf-8", metrics.Scrape());
    }
    auto [healthy, body] = metrics.Health(std::chrono::system_clock::now());
    reply(healthy ? 200 : 503, "application/json", std::move(body) + "\n");
  }

  void reply(unsigned status, std::string_view contentType, std::string body) {
    response = {};
    send(status, contentType, std::move(body));
  }

  // Sends `response` (fresh, or with extra fields already set) and closes the connection.
  void send(unsigned status, std::string_view contentType, std::string body) {
    response.version(11);
    response.result(status);
    response.set(http::field::content_type, std::string(contentType));
    response.set(http::field::cache_control, "no-store");
    response.keep_alive(false);
    response.body() = std::move(body);
    response.prepare_payload();
    stream->expires_after(limits.ioTimeout);
    http::async_write(*stream, response, [this](boost::system::error_code ec, size_t) {
      if (ec) return closeConnection();
      boost::system::error_code ignored;
      (void)stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
      stream->expires_after(std::min<std::chrono::milliseconds>(limits.ioTimeout, kDrainTime));
      drain(0);
    });
  }

  // Reads until the client closes (or the drain limits are reached), then closes.
  void drain(size_t drained) {
    stream->async_read_some(asio::buffer(scratch),
                            [this, drained](boost::system::error_code ec, size_t n) {
                              if (ec || drained + n > kDrainBytes) return closeConnection();
                              drain(drained + n);
                            });
  }

  void closeConnection() {
    if (stream) {
      boost::system::error_code ignored;
      (void)stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream->close();
    }
    stream.reset();
    parser.reset();
    buffer.reset();
    if (!stopped && acceptor.is_open()) accept();
  }
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listener::~Listener() {
  Stop();
}

errors::Result<std::unique_ptr<Listener>> Listener::Start(std::string_view hostPort,
                                                          Metrics& metrics, ListenerLimits limits) {
  auto endpoint = parseHostPort(hostPort);
  if (!endpoint) return std::unexpected(endpoint.error());
  auto impl = std::make_unique<Impl>(metrics, limits);
  boost::system::error_code ec;
  const auto fail = [&](boost::system::error_code code) {
    return errors::Fail(
        fmt::format("metrics listener on {}: {}", hostPort, lowerFirst(code.message())));
  };
  if (impl->acceptor.open(endpoint->protocol(), ec); ec) return fail(ec);
  // A restarted service can bind again while old connections linger in TIME_WAIT; a port that
  // another socket listens on is still refused.
  if (impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) return fail(ec);
  if (impl->acceptor.bind(*endpoint, ec); ec) return fail(ec);
  if (impl->acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail(ec);
  const auto local = impl->acceptor.local_endpoint(ec);
  if (ec) return fail(ec);
  impl->address = formatEndpoint(local);
  impl->accept();
  Impl* raw = impl.get();
  try {
    impl->thread = std::thread([raw] { raw->run(); });
  } catch (const std::system_error& e) {
    return errors::Fail(fmt::format("metrics listener on {}: no thread: {}", hostPort, e.what()));
  }
  return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

std::string Listener::Address() const {
  return impl_->address;
}

void Listener::Stop() {
  if (impl_->stopped.exchange(true)) return;
  // run() returns as soon as its current handler (if any) is done.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // The thread is gone: close the open connection and the port now rather than when the
  // listener is destroyed.
  boost::system::error_code ignored;
  if (impl_->stream) (void)impl_->stream->socket().close(ignored);
  (void)impl_->acceptor.close(ignored);
}

}  // namespace metrics

// The listener of the routes it is given: one io_context on the listener's own thread serves
// every connection side by side with asynchronous operations, so that a client that is slow or
// silent holds only its own connection. Each connection runs through the phases below, each with
// a deadline of Beast's tcp_stream; the connections open at once are capped, and at the cap a new
// one closes the one idle longest.

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <exception>
#include <limits>
#include <list>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "lib/metrics/listener.hpp"

namespace metrics {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A pause after a failed accept (e.g. out of file descriptors), so that the loop does not spin.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// After the last response of a connection the listener reads and drops what the client still
// sends, for at most this long and this much, so that closing with unread input (which sends a
// reset) cannot destroy the response before the client has read it.
constexpr auto kDrainTime = std::chrono::milliseconds(1000);
constexpr size_t kDrainBytes = size_t{64} * 1024;
// The most read at once while waiting for the first bytes of a request.
constexpr size_t kFirstRead = 1024;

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

// What a connection is doing, in the order in which the cap closes connections: one waiting
// for a request before one finishing its last response, before one receiving a request, before
// one being sent its response.
enum class Phase { kIdle, kDraining, kReading, kWriting };

}  // namespace

struct Listener::Impl {
  class Connection;
  using Connections = std::list<std::shared_ptr<Connection>>;

  Impl(Routes r, ListenerLimits l)
      : routes(std::move(r)), limits(l), acceptor(io), retryTimer(io) {}

  const Routes routes;
  const ListenerLimits limits;
  asio::io_context io;
  tcp::acceptor acceptor;
  asio::steady_timer retryTimer;
  // The open connections, in the order of their accept; touched only on the listener's thread
  // (and by Stop once that thread has ended). A connection leaves the list when it closes; the
  // handler of its pending operation keeps it alive until that operation has ended.
  Connections connections;
  bool accepting = false;  // an accept (or the pause after a failed one) is pending
  std::string address;
  std::thread thread;
  std::atomic<bool> stopped = false;

  void run() {
    while (!stopped) {
      try {
        io.run();
        return;
      } catch (...) {
        // A handler threw (nothing in them should): serve on, and accept again if that is
        // what was lost.
        if (!accepting && !stopped) accept();
      }
    }
  }

  void accept();
  void makeRoom();
};

// One client's connection: requests read one at a time (pipelined ones wait in the buffer),
// each answered before the next is read.
class Listener::Impl::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Impl& listener, tcp::socket socket)
      : listener_(listener),
        limits_(listener.limits),
        stream_(std::move(socket)),
        buffer_(std::max(limits_.maxRequestBytes * 2, kFirstRead)) {}

  Phase phase() const { return phase_; }
  Clock::time_point phaseSince() const { return phaseSince_; }

  // Serves the connection just accepted: its first request's line and headers are due within
  // headerTimeout of now.
  void start(Connections::iterator self) {
    self_ = self;
    guarded([&] { waitForRequest(Clock::now(), Clock::now() + limits_.headerTimeout); });
  }

  // Closes the connection now, ending its pending operation; calling it again does nothing.
  void close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    (void)stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
    const auto alive = shared_from_this();  // until it returns, though it leaves the list
    listener_.connections.erase(self_);
  }

 private:
  // Runs a step of a handler; whatever it throws closes this connection and no other.
  template <class Step>
  void guarded(Step&& step) {
    try {
      step();
    } catch (...) {
      close();
    }
  }

  void enter(Phase phase) {
    phase_ = phase;
    phaseSince_ = Clock::now();
  }

  // Waits until the first bytes of the next request arrive, at most until `waitDeadline`. A
  // fresh connection's request starts at its accept (`since`); a kept-alive connection's when
  // its first byte arrives.
  void waitForRequest(std::optional<Clock::time_point> since, Clock::time_point waitDeadline) {
    if (buffer_.size() > 0) return readHeader(since.value_or(Clock::now()));
    enter(Phase::kIdle);
    stream_.expires_at(waitDeadline);
    stream_.async_read_some(
        buffer_.prepare(std::min(kFirstRead, buffer_.max_size())),
        [self = shared_from_this(), since](boost::system::error_code ec, size_t n) {
          self->guarded([&] {
            self->buffer_.commit(n);
            if (ec) return self->close();
            self->readHeader(since.value_or(Clock::now()));
          });
        });
  }

  // Reads the line and headers of a request that started at `since`.
  void readHeader(Clock::time_point since) {
    enter(Phase::kReading);
    exchangeDeadline_ = since + limits_.exchangeTimeout;
    stream_.expires_at(std::min(since + limits_.headerTimeout, exchangeDeadline_));
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(
        std::min<size_t>(limits_.maxRequestBytes, std::numeric_limits<uint32_t>::max())));
    // A larger announced body is refused as soon as the headers are read.
    parser_->body_limit(limits_.maxRequestBytes);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](boost::system::error_code ec, size_t) {
                              self->guarded([&] { self->onHeader(ec); });
                            });
  }

  void onHeader(boost::system::error_code ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      return send(431, "text/plain", "request header too large\n", false);
    }
    if (ec == http::error::body_limit) return send(413, "text/plain", "request too large\n", false);
    if (ec == beast::error::timeout || ec == http::error::end_of_stream ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
        ec == asio::error::eof) {
      return close();
    }
    if (ec) return send(400, "text/plain", "bad request\n", false);
    const auto& request = parser_->get();
    version_ = request.version();
    // The body (if any) is never read, so the connection cannot carry a further request.
    const bool hasBody = !parser_->is_done();
    ++served_;
    const bool keepAlive =
        !hasBody && request.keep_alive() && served_ < limits_.maxRequestsPerConnection;
    try {
      answer(request, hasBody, keepAlive);
    } catch (const std::exception&) {
      send(500, "text/plain", "internal error\n", false);
    }
  }

  void answer(const http::request<http::empty_body>& request, bool hasBody, bool keepAlive) {
    std::string_view target(request.target().data(), request.target().size());
    target = target.substr(0, target.find('?'));
    const auto route = listener_.routes.find(target);
    if (route == listener_.routes.end()) return send(404, "text/plain", "not found\n", keepAlive);
    if (request.method() != http::verb::get) {
      response_.set(http::field::allow, "GET");
      return send(405, "text/plain", "method not allowed\n", keepAlive);
    }
    if (hasBody) return send(413, "text/plain", "a request body is not accepted\n", false);
    Response answered = route->second();
    for (const auto& [field, value] : answered.headers) response_.set(field, value);
    send(answered.status, answered.contentType, std::move(answered.body), keepAlive);
  }

  // Sends `response_` (with any field already set) and then waits for the next request or, for
  // the last response of the connection, closes it.
  void send(unsigned status, std::string_view contentType, std::string body, bool keepAlive) {
    enter(Phase::kWriting);
    response_.version(version_);
    response_.result(status);
    response_.set(http::field::content_type, std::string(contentType));
    response_.set(http::field::cache_control, "no-store");
    response_.keep_alive(keepAlive);
    response_.body() = std::move(body);
    response_.prepare_payload();
    stream_.expires_at(exchangeDeadline_);
    http::async_write(stream_, response_,
                      [self = shared_from_this(), keepAlive](boost::system::error_code ec, size_t) {
                        self->guarded([&] {
                          self->response_ = {};
                          if (ec) return self->close();
                          if (keepAlive) {
                            return self->waitForRequest(std::nullopt,
                                                        Clock::now() + self->limits_.idleTimeout);
                          }
                          self->finish();
                        });
                      });
  }

  // Ends the sending side and reads until the client closes (or the drain limits are reached),
  // then closes.
  void finish() {
    enter(Phase::kDraining);
    boost::system::error_code ignored;
    (void)stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kDrainTime);
    drain(0);
  }

  void drain(size_t drained) {
    stream_.async_read_some(asio::buffer(scratch_), [self = shared_from_this(), drained](
                                                        boost::system::error_code ec, size_t n) {
      self->guarded([&] {
        if (ec || drained + n > kDrainBytes) return self->close();
        self->drain(drained + n);
      });
    });
  }

  Impl& listener_;
  const ListenerLimits& limits_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  http::response<http::string_body> response_;
  unsigned version_ = 11;  // of the request being answered (11 until one has been read)
  unsigned served_ = 0;    // requests answered or being answered
  Clock::time_point exchangeDeadline_;
  Phase phase_ = Phase::kIdle;
  Clock::time_point phaseSince_ = Clock::now();
  std::array<char, 4096> scratch_{};
  Connections::iterator self_;
  bool closed_ = false;
};

void Listener::Impl::accept() {
  acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    accepting = false;
    if (stopped || !acceptor.is_open()) return;
    if (ec) {
      retryTimer.expires_after(kAcceptRetry);
      retryTimer.async_wait([this](boost::system::error_code) {
        accepting = false;
        if (!stopped) accept();
      });
      accepting = true;
      return;
    }
    try {
      makeRoom();
      auto connection = std::make_shared<Connection>(*this, std::move(socket));
      connections.push_back(connection);
      connection->start(std::prev(connections.end()));
    } catch (const std::exception&) {
      // No memory for the connection: it is dropped and accepting goes on.
      boost::system::error_code ignored;
      if (socket.is_open()) (void)socket.close(ignored);
    }
    accept();
  });
  // Set once the operation is pending: its handler never runs inside async_accept.
  accepting = true;
}

// Closes connections until a new one fits under the cap: the one idle longest first, and only
// when none is idle one in another phase (by Phase, the longest in its phase first).
void Listener::Impl::makeRoom() {
  const size_t cap = std::max<size_t>(limits.maxConnections, 1);
  while (connections.size() >= cap) {
    const auto victim =
        std::min_element(connections.begin(), connections.end(), [](const auto& a, const auto& b) {
          return std::tuple(a->phase(), a->phaseSince()) < std::tuple(b->phase(), b->phaseSince());
        });
    (*victim)->close();
  }
}

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listener::~Listener() {
  Stop();
}

errors::Result<std::unique_ptr<Listener>> Listener::Start(std::string_view hostPort, Routes routes,
                                                          ListenerLimits limits) {
  auto endpoint = parseHostPort(hostPort);
  if (!endpoint) return std::unexpected(endpoint.error());
  auto impl = std::make_unique<Impl>(std::move(routes), limits);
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
  // The thread is gone: close the open connections and the port now rather than when the
  // listener is destroyed. Their pending handlers never run; they are destroyed with the
  // io_context.
  boost::system::error_code ignored;
  (void)impl_->acceptor.close(ignored);
  while (!impl_->connections.empty()) impl_->connections.front()->close();
}

}  // namespace metrics

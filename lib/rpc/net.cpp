// Sockets and TLS for the transports: the bounded name lookup and TCP connect with keep-alive
// options, the TLS client context, and the TLS handshake with SNI and host-name checks.

#include "lib/rpc/net.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

namespace rpc::detail {
namespace {

// TCP keep-alive: probe after 60 s of silence, every 10 s, and give up after 6 unanswered
// probes. TCP_USER_TIMEOUT bounds unacknowledged data the same way (2 minutes), so a peer that
// vanished is noticed even while a request is in flight.
constexpr int kKeepAliveIdleSeconds = 60;
constexpr int kKeepAliveIntervalSeconds = 10;
constexpr int kKeepAliveProbes = 6;
constexpr unsigned kUserTimeoutMillis =
    (kKeepAliveIdleSeconds + kKeepAliveIntervalSeconds * kKeepAliveProbes) * 1000;

class StreamCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "rpc.stream"; }
  std::string message(int value) const override {
    switch (static_cast<StreamError>(value)) {
      case StreamError::kInterrupted:
        return "interrupted";
      case StreamError::kOverBudget:
        return "read budget spent";
    }
    return "stream error";
  }
};

const StreamCategory& streamCategory() {
  static const StreamCategory category;
  return category;
}

void setSocketOptions(tcp::socket& socket) {
  error_code ignored;
  (void)socket.set_option(tcp::no_delay(true), ignored);
  (void)socket.set_option(asio::socket_base::keep_alive(true), ignored);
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

std::string hostPort(const Endpoint& endpoint) {
  return (endpoint.host.find(':') != std::string::npos ? "[" + endpoint.host + "]"
                                                       : endpoint.host) +
         ":" + endpoint.port;
}

/// The io_context of every name lookup of the process, run by a thread of its own and never
/// destroyed. Asio runs getaddrinfo on a thread of the io_context that started it and cannot
/// cancel it; destroying that io_context waits for it to return, which takes as long as the
/// DNS servers take to time out. A transport's own io_context would make closing a client (and
/// so the service's stop) wait for a lookup that was given up long before.
asio::io_context& lookupContext() {
  static asio::io_context* const context = [] {
    auto* io = new asio::io_context(1);  // NOLINT: lives as long as the process, on purpose
    std::thread([io] {
      auto work = asio::make_work_guard(*io);
      io->run();
    }).detach();
    return io;
  }();
  return *context;
}

/// One lookup, shared between the waiting transport and the lookup thread, which finishes a
/// lookup that was given up (at its deadline or by a stop) into this state.
struct Lookup {
  std::mutex mutex;
  asio::io_context* waiting = nullptr;  // the transport's io_context while it waits
  error_code ec;
  tcp::resolver::results_type found;
  std::atomic<bool> done = false;
  bool expired = false;  // the deadline passed (set and read on the transport's thread only)
};

/// getaddrinfo's own words for the failures that Asio folds into its netdb codes.
std::string lookupText(const error_code& ec) {
  if (ec == asio::error::host_not_found) return ::gai_strerror(EAI_NONAME);
  if (ec == asio::error::host_not_found_try_again) return ::gai_strerror(EAI_AGAIN);
  return ec.message();
}

errors::Result<tcp::resolver::results_type> resolve(Runner& runner, const Endpoint& endpoint,
                                                    SteadyTime deadline,
                                                    std::chrono::milliseconds timeout) {
  std::string what = "dial tcp: lookup " + endpoint.host + ": ";
  error_code notAddress;
  auto address = asio::ip::make_address(endpoint.host, notAddress);
  if (!notAddress) {
    tcp::endpoint only(address, static_cast<unsigned short>(std::stoul(endpoint.port)));
    return tcp::resolver::results_type::create(only, endpoint.host, endpoint.port);
  }

  auto lookup = std::make_shared<Lookup>();
  lookup->waiting = &runner.io();
  auto resolver = std::make_shared<tcp::resolver>(lookupContext());
  resolver->async_resolve(
      endpoint.host, endpoint.port,
      tcp::resolver::numeric_service | tcp::resolver::address_configured,
      [lookup, resolver](const error_code& ec, tcp::resolver::results_type found) {
        std::lock_guard lock(lookup->mutex);
        lookup->ec = ec;
        lookup->found = std::move(found);
        lookup->done = true;
        if (lookup->waiting != nullptr) asio::post(*lookup->waiting, [] {});
      });
  // The timer's handler may still be queued when this returns: it holds the shared state.
  asio::steady_timer timer(runner.io(), deadline);
  timer.async_wait([lookup](const error_code& ec) {
    if (!ec) lookup->expired = true;
  });
  const bool finished = runner.RunUntil([&] { return lookup->done || lookup->expired; });
  std::lock_guard lock(lookup->mutex);
  lookup->waiting = nullptr;  // from here on the transport's io_context may go away
  if (!lookup->done) {
    if (!finished)
      return errors::Wrap(what, *streamFailure(MakeError(StreamError::kInterrupted), timeout));
    return errors::Wrap(what, *streamFailure(beast::error::timeout, timeout));
  }
  if (lookup->ec) return errors::Fail(what + lookupText(lookup->ec), errors::Kind::kTransport);
  if (lookup->found.empty()) return errors::Fail(what + "no address", errors::Kind::kTransport);
  return lookup->found;
}

}  // namespace

error_code MakeError(StreamError e) {
  return {static_cast<int>(e), streamCategory()};
}

bool IsStreamError(const error_code& ec, StreamError e) {
  return ec.category() == streamCategory() && ec.value() == static_cast<int>(e);
}

bool pending(beast::tcp_stream& stream, short events) {
  pollfd fd{stream.socket().native_handle(), events, 0};
  return ::poll(&fd, 1, 0) != 0;
}

std::string durationText(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  if (ms > 1000) {
    std::string tenths = std::to_string(ms / 100);
    return tenths.substr(0, tenths.size() - 1) + "." + tenths.back() + "s";
  }
  return std::to_string(ms) + "ms";
}

std::optional<errors::Error> streamFailure(const error_code& ec,
                                           std::chrono::milliseconds timeout) {
  if (ec == beast::error::timeout) {
    return errors::Error("timed out after " + durationText(timeout), errors::Kind::kTimeout);
  }
  if (IsStreamError(ec, StreamError::kInterrupted)) {
    return errors::Error("interrupted", errors::Kind::kCancelled);
  }
  return std::nullopt;
}

errors::Result<void> dialTcp(Runner& runner, beast::tcp_stream& stream, const Endpoint& endpoint,
                             std::chrono::milliseconds timeout) {
  const SteadyTime deadline = std::chrono::steady_clock::now() + timeout;
  auto addresses = resolve(runner, endpoint, deadline, timeout);
  if (!addresses) return std::unexpected(addresses.error());
  std::string what = "dial tcp " + hostPort(endpoint) + ": connect: ";
  stream.expires_at(deadline);
  error_code ec = runOn(runner, stream, [&](auto done) { stream.async_connect(*addresses, done); });
  if (ec) {
    if (auto failure = streamFailure(ec, timeout)) return errors::Wrap(what, *failure);
    return errors::Fail(what + ec.message(), errors::Kind::kTransport);
  }
  stream.expires_never();
  setSocketOptions(stream.socket());
  return {};
}

errors::Result<std::unique_ptr<ssl::context>> makeTlsContext() {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  error_code ec;
  // Honours SSL_CERT_FILE and SSL_CERT_DIR, like every OpenSSL client.
  (void)context->set_default_verify_paths(ec);
  if (ec) return errors::Fail("tls: cannot load the system trust store: " + ec.message());
  (void)context->set_verify_mode(ssl::verify_peer, ec);
  if (ec || SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION) != 1) {
    return errors::Fail("tls: cannot configure the client context");
  }
  return context;
}

errors::Result<void> tlsHandshake(Runner& runner, TlsStream& stream, const Endpoint& endpoint,
                                  std::chrono::milliseconds timeout) {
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
  beast::get_lowest_layer(stream).expires_after(timeout);
  error_code ec = runOn(runner, stream,
                        [&](auto done) { stream.async_handshake(ssl::stream_base::client, done); });
  if (ec) {
    if (auto failure = streamFailure(ec, timeout))
      return errors::Wrap("tls: handshake: ", *failure);
    long verify = SSL_get_verify_result(handle);
    if (verify != X509_V_OK) {
      return errors::Fail(std::string("tls: failed to verify certificate: ") +
                          X509_verify_cert_error_string(verify));
    }
    return errors::Fail("tls: handshake failed: " + ec.message(), errors::Kind::kTransport);
  }
  beast::get_lowest_layer(stream).expires_never();
  return {};
}

}  // namespace rpc::detail

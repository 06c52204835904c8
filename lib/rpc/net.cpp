// Sockets and TLS for the transports: the TimedSocket waits, the bounded name lookup and TCP
// connect with keep-alive options, the TLS client context, and the TLS handshake with SNI and
// host-name checks.

#include "lib/rpc/net.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>

namespace rpc::detail {
namespace {

using namespace std::chrono_literals;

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
      case StreamError::kDeadline:
        return "deadline passed";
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

/// Milliseconds to wait in poll() until `deadline`, rounded up; 0 when it passed.
int pollTimeout(SteadyTime deadline) {
  if (deadline == SteadyTime::max()) return -1;
  auto now = std::chrono::steady_clock::now();
  if (deadline <= now) return 0;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

/// Polls `fd` for `events` and the interrupter's eventfd until `deadline`.
error_code waitFd(int fd, short events, int interruptFd, SteadyTime deadline) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {interruptFd, POLLIN, 0}};
    int n = ::poll(fds, interruptFd >= 0 ? 2 : 1, pollTimeout(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, boost::system::system_category()};
    }
    if (interruptFd >= 0 && fds[1].revents != 0) return MakeError(StreamError::kInterrupted);
    if (fds[0].revents != 0) return {};
    if (std::chrono::steady_clock::now() >= deadline) return MakeError(StreamError::kDeadline);
  }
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

/// One getaddrinfo on a detached thread. The thread and the waiting caller share this state;
/// whoever lets go of it last frees it, so a caller that gave up leaves nothing behind.
struct Lookup {
  std::mutex mu;
  int status = 0;
  addrinfo* addresses = nullptr;
  int doneFd = -1;  // an eventfd, readable once done

  ~Lookup() {
    if (addresses != nullptr) ::freeaddrinfo(addresses);
    if (doneFd >= 0) ::close(doneFd);
  }
};

errors::Result<std::vector<tcp::endpoint>> resolve(TimedSocket& socket, const Endpoint& endpoint,
                                                   SteadyTime deadline,
                                                   std::chrono::milliseconds timeout) {
  std::string what = "dial tcp: lookup " + endpoint.host + ": ";
  unsigned long port = std::stoul(endpoint.port);
  error_code notAddress;
  auto address = asio::ip::make_address(endpoint.host, notAddress);
  if (!notAddress) {
    return std::vector<tcp::endpoint>{tcp::endpoint(address, static_cast<unsigned short>(port))};
  }

  auto lookup = std::make_shared<Lookup>();
  lookup->doneFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (lookup->doneFd < 0) {
    return errors::Fail(what + std::strerror(errno), errors::Kind::kTransport);
  }
  try {
    std::thread([lookup, host = endpoint.host, service = endpoint.port] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
      addrinfo* result = nullptr;
      int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &result);
      std::lock_guard lock(lookup->mu);
      lookup->status = status;
      lookup->addresses = result;
      uint64_t one = 1;
      [[maybe_unused]] auto written = ::write(lookup->doneFd, &one, sizeof one);
    }).detach();
  } catch (const std::system_error& e) {
    return errors::Fail(what + e.what(), errors::Kind::kTransport);
  }

  if (error_code ec = waitFd(lookup->doneFd, POLLIN, socket.interruptFd(), deadline)) {
    if (auto failure = streamFailure(ec, timeout)) return errors::Wrap(what, *failure);
    return errors::Fail(what + ec.message(), errors::Kind::kTransport);
  }
  std::lock_guard lock(lookup->mu);
  if (lookup->status != 0) {
    return errors::Fail(what + ::gai_strerror(lookup->status), errors::Kind::kTransport);
  }
  std::vector<tcp::endpoint> out;
  for (addrinfo* a = lookup->addresses; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET || a->ai_family == AF_INET6) {
      tcp::endpoint e;
      std::memcpy(e.data(), a->ai_addr, a->ai_addrlen);
      out.push_back(e);
    }
  }
  if (out.empty()) return errors::Fail(what + "no address", errors::Kind::kTransport);
  return out;
}

/// A non-blocking connect to one address, waiting with the socket's deadline and interrupter.
error_code connectOne(TimedSocket& socket, const tcp::endpoint& address) {
  error_code ec;
  tcp::socket& s = socket.socket();
  if (s.is_open()) (void)s.close(ec);
  (void)s.open(address.protocol(), ec);
  if (ec) return ec;
  (void)s.non_blocking(true, ec);
  if (ec) return ec;
  if (::connect(s.native_handle(), address.data(), static_cast<socklen_t>(address.size())) == 0) {
    return {};
  }
  if (errno != EINPROGRESS && errno != EINTR) return {errno, boost::system::system_category()};
  ec = socket.Wait(POLLOUT);
  if (ec) return ec;
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(s.native_handle(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    error = errno;
  }
  if (error != 0) return {error, boost::system::system_category()};
  return {};
}

}  // namespace

error_code MakeError(StreamError e) {
  return {static_cast<int>(e), streamCategory()};
}

bool IsStreamError(const error_code& ec, StreamError e) {
  return ec.category() == streamCategory() && ec.value() == static_cast<int>(e);
}

error_code TimedSocket::Wait(short events) {
  return waitFd(socket_.native_handle(), events, interruptFd_, deadline_);
}

void teardown(beast::role_type, TimedSocket& socket, error_code& ec) {
  error_code ignored;
  (void)socket.socket().shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ec);
}

bool pending(TimedSocket& socket, short events) {
  pollfd fd{socket.socket().native_handle(), events, 0};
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
  if (IsStreamError(ec, StreamError::kDeadline)) {
    return errors::Error("timed out after " + durationText(timeout), errors::Kind::kTimeout);
  }
  if (IsStreamError(ec, StreamError::kInterrupted)) {
    return errors::Error("interrupted", errors::Kind::kCancelled);
  }
  return std::nullopt;
}

errors::Result<void> dialTcp(TimedSocket& socket, const Endpoint& endpoint, SteadyTime deadline,
                             std::chrono::milliseconds timeout) {
  socket.SetDeadline(deadline);
  auto addresses = resolve(socket, endpoint, deadline, timeout);
  if (!addresses) return std::unexpected(addresses.error());
  std::string what = "dial tcp " + hostPort(endpoint) + ": connect: ";
  error_code ec;
  for (const tcp::endpoint& address : *addresses) {
    ec = connectOne(socket, address);
    if (!ec) break;
    if (auto failure = streamFailure(ec, timeout)) return errors::Wrap(what, *failure);
  }
  if (ec) return errors::Fail(what + ec.message(), errors::Kind::kTransport);
  setSocketOptions(socket.socket());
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

errors::Result<void> tlsHandshake(TlsStream& stream, const Endpoint& endpoint, SteadyTime deadline,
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
  beast::get_lowest_layer(stream).SetDeadline(deadline);
  error_code ec;
  stream.handshake(ssl::stream_base::client, ec);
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
  return {};
}

}  // namespace rpc::detail

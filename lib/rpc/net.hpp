#pragma once
// Sockets and TLS for the transports of lib_rpc (internal).
//
// Deadlines: Beast's synchronous API has none, so every stream of the transports runs over a
// TimedSocket, a stream layer under TLS and WebSocket whose read_some and write_some work on a
// non-blocking socket and, when it would block, poll() the socket together with the
// interrupter's eventfd for at most the time left before the current deadline. Beast, Asio's TLS
// engine and the WebSocket stream only ever call read_some and write_some of the layer below, so
// one deadline bounds a whole exchange, handshake or request, however many reads it takes; no
// io_context is run and no thread is started for it. The layer also counts the bytes it reads
// against a budget, so that no framing (HTTP chunk lines, TLS records, WebSocket frames) can make
// a reply read on without end.
//
// Name lookup has no deadline in getaddrinfo: a host name that is not an IP address is looked up
// on a detached thread that owns its state, and the caller polls for the answer with the same
// deadline and interrupter; a lookup that outlives its caller finishes and frees itself.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream_fwd.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "lib/errors/errors.hpp"
#include "lib/rpc/rpc.hpp"

namespace rpc::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using SteadyTime = std::chrono::steady_clock::time_point;

/// Failures of the TimedSocket layer, as error codes that pass through Beast and Asio.
enum class StreamError {
  kDeadline = 1,  ///< the deadline passed while waiting
  kInterrupted,   ///< the interrupter fired
  kOverBudget,    ///< the read budget is spent
};

/// The error code of a StreamError.
error_code MakeError(StreamError e);
/// True when `ec` is `e`.
bool IsStreamError(const error_code& ec, StreamError e);

/// A TCP socket whose reads and writes end at a deadline or on interruption (see the top of this
/// file). Satisfies Beast's SyncReadStream and SyncWriteStream; the async members only forward
/// to the socket to satisfy the stream traits and are never used.
class TimedSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using lowest_layer_type = TimedSocket;

  TimedSocket(asio::io_context& io, int interruptFd) : socket_(io), interruptFd_(interruptFd) {}

  tcp::socket& socket() { return socket_; }
  executor_type get_executor() { return socket_.get_executor(); }
  lowest_layer_type& lowest_layer() { return *this; }
  /// The eventfd of the interrupter.
  int interruptFd() const { return interruptFd_; }

  /// Reads and writes fail with kDeadline once `deadline` has passed.
  void SetDeadline(SteadyTime deadline) { deadline_ = deadline; }
  /// Reads fail with kOverBudget after `bytes` more bytes.
  void SetReadBudget(std::size_t bytes) { readBudget_ = bytes; }
  /// Closes the socket.
  void close(error_code& ec) { socket_.close(ec); }

  /// Waits until the socket has `events` (POLLIN, POLLOUT), or fails at the deadline or on
  /// interruption.
  error_code Wait(short events);

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    if (beast::buffer_bytes(buffers) == 0) {
      ec = {};
      return 0;
    }
    if (readBudget_ == 0) {
      ec = MakeError(StreamError::kOverBudget);
      return 0;
    }
    // read_some may fill less than it is given: the first buffer that has room, cut to the budget.
    asio::mutable_buffer limited;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      limited = asio::mutable_buffer(*it);
      if (limited.size() != 0) break;
    }
    limited = asio::buffer(limited, readBudget_);
    const std::size_t n =
        whenReady(kReadable, ec, [&](error_code& e) { return socket_.read_some(limited, e); });
    readBudget_ -= n;
    return n;
  }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    error_code ec;
    return orThrow(read_some(buffers, ec), ec);
  }

  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& ec) {
    if (beast::buffer_bytes(buffers) == 0) {
      ec = {};
      return 0;
    }
    return whenReady(kWritable, ec, [&](error_code& e) { return socket_.write_some(buffers, e); });
  }

  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    error_code ec;
    return orThrow(write_some(buffers, ec), ec);
  }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return socket_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return socket_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  static constexpr short kReadable = 0x001;  // POLLIN
  static constexpr short kWritable = 0x004;  // POLLOUT

  // Runs `io` (a read or write of the non-blocking socket) until it does not report that it
  // would block, waiting for `events` between tries; 0 bytes when the wait fails.
  template <class Io>
  std::size_t whenReady(short events, error_code& ec, Io io) {
    for (;;) {
      const std::size_t n = io(ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
      if ((ec = Wait(events))) return 0;
    }
  }

  // `n`, or `ec` thrown: the throwing overloads that Beast's stream concepts ask for.
  static std::size_t orThrow(std::size_t n, const error_code& ec) {
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  tcp::socket socket_;
  int interruptFd_;
  SteadyTime deadline_ = SteadyTime::max();
  std::size_t readBudget_ = static_cast<std::size_t>(-1);
};

/// Closing a WebSocket over a TimedSocket: shut the socket down and close it (Beast calls this
/// after a close handshake).
void teardown(beast::role_type role, TimedSocket& socket, error_code& ec);

using TlsStream = beast::ssl_stream<TimedSocket>;

/// True when the socket has pending `events` (or an error or hang-up): for an idle connection
/// this means the peer closed it or sent something that belongs to no request of ours.
bool pending(TimedSocket& socket, short events);

/// "10s", "1.5s", "250ms": a timeout for an error text.
std::string durationText(std::chrono::milliseconds d);

/// Resolves the endpoint's host, connects, and sets no-delay, keep-alive and TCP_USER_TIMEOUT;
/// everything before `deadline`. Errors have kinds kTransport, kTimeout or kCancelled.
errors::Result<void> dialTcp(TimedSocket& socket, const Endpoint& endpoint, SteadyTime deadline,
                             std::chrono::milliseconds timeout);

/// A TLS client context that verifies peers against the system trust store, TLS 1.2 or later.
errors::Result<std::unique_ptr<ssl::context>> makeTlsContext();

/// Sets SNI and the name the certificate must carry, then runs the handshake before `deadline`.
errors::Result<void> tlsHandshake(TlsStream& stream, const Endpoint& endpoint, SteadyTime deadline,
                                  std::chrono::milliseconds timeout);

/// An error for a failed wait or I/O of a TimedSocket stream, or nullopt when `ec` is another
/// error: "timed out after 10s" (kTimeout), "interrupted" (kCancelled).
std::optional<errors::Error> streamFailure(const error_code& ec, std::chrono::milliseconds timeout);

/// Opens TCP (and TLS for TlsStream) on a stream that is not connected yet, before
/// now + `timeout` for each of the two.
template <class Stream>
errors::Result<void> connectStream(Stream& stream, const Endpoint& endpoint,
                                   std::chrono::milliseconds timeout) {
  TimedSocket& lowest = beast::get_lowest_layer(stream);
  auto dialed = dialTcp(lowest, endpoint, std::chrono::steady_clock::now() + timeout, timeout);
  if (!dialed) return dialed;
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    return tlsHandshake(stream, endpoint, std::chrono::steady_clock::now() + timeout, timeout);
  }
  return {};
}

/// Closes the socket under `stream`, if any, and drops the stream.
template <class Stream>
void closeStream(std::unique_ptr<Stream>& stream) {
  if (stream) {
    error_code ignored;
    beast::get_lowest_layer(*stream).close(ignored);
    stream.reset();
  }
}

/// A new, unconnected stream; `tls` is used by the streams that run over TlsStream.
template <class Stream>
std::unique_ptr<Stream> makeStream(asio::io_context& io, ssl::context* tls, int interruptFd) {
  if constexpr (std::is_same_v<Stream, TimedSocket>) {
    return std::make_unique<Stream>(io, interruptFd);
  } else if constexpr (std::is_same_v<Stream, TlsStream>) {
    return std::make_unique<Stream>(TimedSocket(io, interruptFd), *tls);
  } else if constexpr (std::is_same_v<Stream, beast::websocket::stream<TimedSocket>>) {
    return std::make_unique<Stream>(TimedSocket(io, interruptFd));
  } else {
    return std::make_unique<Stream>(TimedSocket(io, interruptFd), *tls);
  }
}

}  // namespace rpc::detail

#pragma once
// Sockets and TLS for the transports of lib_rpc (internal).
//
// Every exchange runs as Beast's asynchronous operations on the transport's own io_context, run
// on the calling thread until the operation completes (Runner). Deadlines are Beast's own:
// beast::tcp_stream's expiry bounds the connect, the TLS and WebSocket handshakes and a whole
// request (it is an absolute time, so one expiry bounds however many reads a reply takes), and
// a stream that expired is closed by Beast. Name lookup is Asio's async_resolve on one
// process-wide lookup thread, raced against a steady_timer on the transport's io_context; a
// lookup that outlives its deadline or a stop is abandoned (its handler keeps only shared
// state) and finishes on the lookup thread, so that closing a transport never waits for it.
//
// Stop: the Runner holds a std::stop_callback on the client's stop token that wakes the
// io_context; the running operation is then cancelled by closing its socket, and its handler runs
// before Run returns, so nothing refers to a finished call.
//
// Size: a Budgeted layer between the TCP stream and TLS or HTTP/WebSocket counts the bytes read
// against a budget, so that no framing (HTTP chunk lines, TLS records, WebSocket frames) can
// make a reply read on without end.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream_fwd.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include "lib/errors/errors.hpp"
#include "lib/rpc/rpc.hpp"

namespace rpc::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using SteadyTime = std::chrono::steady_clock::time_point;

/// Failures of our own layers, as error codes that pass through Beast and Asio.
enum class StreamError {
  kInterrupted = 1,  ///< the client's stop was requested
  kOverBudget,       ///< the read budget is spent
};

/// The error code of a StreamError.
error_code MakeError(StreamError e);
/// True when `ec` is `e`.
bool IsStreamError(const error_code& ec, StreamError e);

/// Runs the asynchronous operations of one transport on its own io_context, on the calling
/// thread, and ends them at once when the stop token is requested (see the top of this file).
class Runner {
 public:
  explicit Runner(std::stop_token stop) : stop_(std::move(stop)) {}
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  asio::io_context& io() { return io_; }
  /// True once stop was requested.
  bool stopped() const { return stop_.stop_requested(); }

  /// Runs handlers until `finished()`; false when stop was requested first (or no work was left).
  template <class Finished>
  bool RunUntil(Finished finished) {
    io_.restart();
    while (!finished()) {
      if (stop_.stop_requested()) return false;
      if (io_.run_one() == 0) return finished();
    }
    return true;
  }

  /// Starts an operation with `start(handler)` and runs until its handler ran: its error, or
  /// kInterrupted when stop was requested first; then `abort()` (which closes the operation's
  /// socket) ends it, and its handler runs before this returns.
  template <class Start, class Abort>
  error_code Run(Start start, Abort abort) {
    bool done = false;
    error_code result;
    start([&done, &result](error_code ec, auto&&...) {
      done = true;
      result = ec;
    });
    if (RunUntil([&done] { return done; })) return result;
    abort();
    io_.restart();
    while (!done && io_.run_one() != 0) {
    }
    return MakeError(StreamError::kInterrupted);
  }

 private:
  /// Wakes a run_one in progress, so that the loop sees the stop.
  struct Wake {
    asio::io_context* io;
    void operator()() const {
      asio::post(*io, [] {});
    }
  };

  asio::io_context io_;
  std::stop_token stop_;
  std::stop_callback<Wake> wake_{stop_, Wake{&io_}};
};

/// A stream layer that counts the bytes read from `Next` against a budget: reads fail with
/// kOverBudget once it is spent. Writes pass through.
template <class Next>
class Budgeted {
 public:
  using next_layer_type = Next;
  // Asio's TLS stream asks its next layer for these: the socket under Beast's stream.
  using lowest_layer_type = typename Next::socket_type;
  using executor_type = typename Next::executor_type;

  explicit Budgeted(asio::io_context& io) : next_(io) {}

  Next& next_layer() { return next_; }
  lowest_layer_type& lowest_layer() { return next_.socket(); }
  executor_type get_executor() { return next_.get_executor(); }

  /// Reads fail with kOverBudget after `bytes` more bytes.
  void SetReadBudget(std::size_t bytes) { budget_ = bytes; }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return asio::async_compose<Handler, void(error_code, std::size_t)>(
        ReadOp<Buffers>{this, buffers}, handler, next_);
  }

  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return next_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  template <class Buffers>
  struct ReadOp {
    Budgeted* stream;
    Buffers buffers;
    bool started = false;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
      if (started) {
        stream->budget_ -= std::min(n, stream->budget_);
        self.complete(ec, n);
        return;
      }
      started = true;
      if (beast::buffer_bytes(buffers) == 0) {
        stream->next_.async_read_some(buffers, std::move(self));
      } else if (stream->budget_ == 0) {
        asio::post(stream->next_.get_executor(),
                   beast::bind_front_handler(std::move(self), MakeError(StreamError::kOverBudget),
                                             std::size_t{0}));
      } else {
        // read_some may fill less than it is given: the first buffer that has room, cut to the
        // budget.
        asio::mutable_buffer limited;
        for (auto it = asio::buffer_sequence_begin(buffers);
             it != asio::buffer_sequence_end(buffers); ++it) {
          limited = asio::mutable_buffer(*it);
          if (limited.size() != 0) break;
        }
        stream->next_.async_read_some(asio::buffer(limited, stream->budget_), std::move(self));
      }
    }
  };

  Next next_;
  std::size_t budget_ = static_cast<std::size_t>(-1);
};

/// Closing a WebSocket over a Budgeted layer: the layer below closes (Beast calls these after a
/// close handshake).
template <class Next>
void teardown(beast::role_type role, Budgeted<Next>& stream, error_code& ec) {
  using beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, Budgeted<Next>& stream, Handler&& handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

/// The TCP stream of every transport: Beast's timed stream under a read budget.
using Wire = Budgeted<beast::tcp_stream>;
using TlsStream = beast::ssl_stream<Wire>;

/// The Budgeted layer of any of the transports' streams.
template <class Stream>
Wire& wire(Stream& stream) {
  if constexpr (std::is_same_v<Stream, Wire>) {
    return stream;
  } else {
    return wire(stream.next_layer());
  }
}

/// True when the socket has pending `events` (or an error or hang-up): for an idle connection
/// this means the peer closed it or sent something that belongs to no request of ours.
bool pending(beast::tcp_stream& stream, short events);

/// "10s", "1.5s", "250ms": a timeout for an error text.
std::string durationText(std::chrono::milliseconds d);

/// Resolves the endpoint's host, connects, and sets no-delay, keep-alive and TCP_USER_TIMEOUT;
/// everything within `timeout`. Errors have kinds kTransport, kTimeout or kCancelled.
errors::Result<void> dialTcp(Runner& runner, beast::tcp_stream& stream, const Endpoint& endpoint,
                             std::chrono::milliseconds timeout);

/// A TLS client context that verifies peers against the system trust store, TLS 1.2 or later.
errors::Result<std::unique_ptr<ssl::context>> makeTlsContext();

/// Sets SNI and the name the certificate must carry, then runs the handshake within `timeout`.
errors::Result<void> tlsHandshake(Runner& runner, TlsStream& stream, const Endpoint& endpoint,
                                  std::chrono::milliseconds timeout);

/// An error for an expired or stopped operation, or nullopt when `ec` is another error:
/// "timed out after 10s" (kTimeout), "interrupted" (kCancelled).
std::optional<errors::Error> streamFailure(const error_code& ec, std::chrono::milliseconds timeout);

/// Opens TCP (and TLS for TlsStream) on a stream that is not connected yet, within `timeout`
/// for each of the two.
template <class Stream>
errors::Result<void> connectStream(Runner& runner, Stream& stream, const Endpoint& endpoint,
                                   std::chrono::milliseconds timeout) {
  auto dialed = dialTcp(runner, beast::get_lowest_layer(stream), endpoint, timeout);
  if (!dialed) return dialed;
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    return tlsHandshake(runner, stream, endpoint, timeout);
  }
  return {};
}

/// Runs one asynchronous operation of `stream` (`start(handler)`) with `runner`; a stop closes
/// the stream's socket.
template <class Stream, class Start>
error_code runOn(Runner& runner, Stream& stream, Start start) {
  return runner.Run(std::move(start), [&stream] { beast::get_lowest_layer(stream).close(); });
}

/// Closes the socket under `stream`, if any, and drops the stream.
template <class Stream>
void closeStream(std::unique_ptr<Stream>& stream) {
  if (stream) {
    beast::get_lowest_layer(*stream).close();
    stream.reset();
  }
}

/// A new, unconnected stream; `tls` is used by the streams that run over TlsStream.
template <class Stream>
std::unique_ptr<Stream> makeStream(asio::io_context& io, ssl::context* tls) {
  if constexpr (std::is_same_v<Stream, Wire> ||
                std::is_same_v<Stream, beast::websocket::stream<Wire>>) {
    return std::make_unique<Stream>(io);
  } else {
    return std::make_unique<Stream>(io, *tls);
  }
}

}  // namespace rpc::detail

// The WebSocket transport (ws, wss): one text message per request, over a connection opened in
// Client::Dial; other messages (subscription notifications, late replies) are skipped until the
// reply to the request arrives. Every message is read within the request's deadline and with
// the message limit. After a while without traffic a ping goes out before the request; until
// its pong arrives the reads also end at the connect timeout, and a connection that answers no
// ping in that time is closed as dead (the next try reopens it).

#include <poll.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "lib/rpc/net.hpp"
#include "lib/rpc/rpc.hpp"
#include "lib/rpc/transport.hpp"

namespace rpc::detail {
namespace {

namespace http = beast::http;
namespace websocket = beast::websocket;

/// The largest read buffer kept between messages.
constexpr std::size_t kKeptBuffer = 1u << 20;

/// Bytes the handshake response may take on the wire.
constexpr std::size_t kHandshakeBudget = 4 * kHeaderLimit;

/// WebSocket: one text message per request; other messages are skipped until our reply.
template <class Stream>
class WsTransport final : public Transport {
 public:
  using Transport::Transport;

  // A message over the limit is dropped by Beast as it is read: `cut` is never told anything.
  errors::Result<void> RoundTrip(const std::string& request, const Consumer& consume,
                                 const CutConsumer* /*cut*/) override {
    if (!ws_ || pending(beast::get_lowest_layer(*ws_), POLLRDHUP)) {
      if (auto opened = open(); !opened) return opened;
    }
    beast::tcp_stream& socket = beast::get_lowest_layer(*ws_);
    const SteadyTime deadline = requestDeadline();
    socket.expires_at(deadline);
    wire(*ws_).SetReadBudget(wireBudget());

    error_code ec;
    bool awaitingPong = false;
    auto now = std::chrono::steady_clock::now();
    if (now - lastUsed_ >= settings_.options.pingAfterIdle) {
      socket.expires_at(std::min(deadline, now + settings_.options.connectTimeout));
      ec = run(*ws_, [&](auto done) { ws_->async_ping({}, done); });
      if (ec) return fail(ec);
      awaitingPong = true;
      // The pong moves the deadline back to the request's (Beast calls this between reads, when
      // no read of the TCP stream is pending).
      ws_->control_callback(
          [&socket, &awaitingPong, deadline](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong && awaitingPong) {
              awaitingPong = false;
              socket.expires_at(deadline);
            }
          });
    }
    auto result = exchange(request, consume, ec);
    if (ws_) ws_->control_callback();
    if (result) {
      socket.expires_never();
      lastUsed_ = std::chrono::steady_clock::now();
      return result;
    }
    if (awaitingPong && ec == beast::error::timeout &&
        std::chrono::steady_clock::now() < deadline) {
      Close();
      return std::unexpected(failure(
          kWs, "no answer to a ping within " + durationText(settings_.options.connectTimeout),
          errors::Kind::kTransport));
    }
    return result;
  }

  void Close() override {
    closeStream(ws_);
    buffer_.clear();
  }

 private:
  using WsStream = websocket::stream<Stream>;
  static constexpr std::string_view kWs = "websocket";

  errors::Result<void> exchange(const std::string& request, const Consumer& consume,
                                error_code& ec) {
    ec = run(*ws_, [&](auto done) { ws_->async_write(asio::buffer(request), done); });
    if (ec) return fail(ec);
    for (;;) {
      buffer_.clear();
      // Each message gets the whole budget: skipped notifications must not eat the reply's.
      wire(*ws_).SetReadBudget(wireBudget());
      ec = run(*ws_, [&](auto done) { ws_->async_read(buffer_, done); });
      if (ec) return fail(ec);
      std::string_view text(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      bool found = consume(text);
      // A large message leaves a large buffer: give it back rather than keep it for good.
      if (buffer_.capacity() > kKeptBuffer) {
        buffer_.clear();
        buffer_.shrink_to_fit();
      }
      if (found) return {};
    }
  }

  std::unexpected<errors::Error> fail(const error_code& ec) {
    errors::Error error = ec == websocket::error::closed
                              ? failure(kWs, closeText(), errors::Kind::kTransport)
                              : ioFailure(kWs, ec);
    Close();
    return std::unexpected(std::move(error));
  }

  errors::Result<void> open() override {
    Close();
    const auto timeout = settings_.options.connectTimeout;
    auto ws = makeStream<WsStream>(runner_.io(), tls_.get());
    if (auto connected = connectStream(runner_, ws->next_layer(), settings_.endpoint, timeout);
        !connected) {
      return dialFail(connected.error());
    }
    beast::get_lowest_layer(*ws).expires_after(timeout);
    wire(*ws).SetReadBudget(kHandshakeBudget);
    ws->read_message_max(settings_.options.maxReplyBytes);
    ws->set_option(websocket::stream_base::decorator(
        [auth = settings_.authorization](websocket::request_type& req) {
          req.set(http::field::user_agent, kUserAgent);
          if (!auth.empty()) req.set(http::field::authorization, auth);
        }));
    websocket::response_type res;
    error_code ec = run(*ws, [&](auto done) {
      ws->async_handshake(res, settings_.host, settings_.endpoint.target, done);
    });
    if (ec == websocket::error::upgrade_declined) {
      // Boost 1.74 leaves `res` empty when the server declines; later versions fill it in.
      // Not a transport failure: the server is there and refuses (a bad key, a wrong path).
      std::string text = "websocket: bad handshake";
      if (res.begin() != res.end()) {
        text += " (HTTP status " + std::to_string(res.result_int()) + " " +
                std::string(res.reason()) + ")";
      }
      return dialFail(errors::Error(std::move(text)));
    }
    if (ec) {
      if (auto stream = streamFailure(ec, timeout)) {
        return dialFail(errors::Error::Wrap("websocket: handshake: ", std::move(*stream)));
      }
      return dialFail(errors::Error::Wrap("websocket: handshake: ", ioError(ec)));
    }
    beast::get_lowest_layer(*ws).expires_never();
    ws->text(true);
    ws_ = std::move(ws);
    lastUsed_ = std::chrono::steady_clock::now();
    return {};
  }

  std::string closeText() const {
    const auto& reason = ws_->reason();
    std::string text = "websocket: close " + std::to_string(reason.code);
    if (!reason.reason.empty()) {
      text += " " + bodyStart(std::string_view(reason.reason), settings_.url);
    }
    return text;
  }

  std::unexpected<errors::Error> dialFail(errors::Error cause) const {
    return std::unexpected(failure("dial", std::move(cause)));
  }

  std::unique_ptr<WsStream> ws_;
  beast::flat_buffer buffer_;
  SteadyTime lastUsed_{};
};

}  // namespace

std::unique_ptr<Transport> makeWsTransport(Settings settings) {
  return makeOverStream<WsTransport>(std::move(settings));
}

}  // namespace rpc::detail

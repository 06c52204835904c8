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
#include <boost/beast/websocket.hpp>

#include "lib/rpc/net.hpp"
#include "lib/rpc/rpc.hpp"
#include "lib/rpc/transport.hpp"
#include "lib/rpc/ws_stream.hpp"

namespace rpc::detail {
namespace {

namespace websocket = beast::websocket;

/// The largest read buffer kept between messages.
constexpr std::size_t kKeptBuffer = 1u << 20;

/// WebSocket: one text message per request; other messages are skipped until our reply.
template <class Stream>
class WsTransport final : public WsBase<Stream> {
  using Base = WsBase<Stream>;
  using Base::failure;
  using Base::kWs;
  using Base::requestDeadline;
  using Base::run;
  using Base::settings_;
  using Base::wireBudget;

 public:
  using Base::Base;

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
  using WsStream = typename Base::WsStream;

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
    errors::Error error = this->streamError(*ws_, ec);
    Close();
    return std::unexpected(std::move(error));
  }

  errors::Result<void> open() override {
    Close();
    auto ws = this->openStream(this->runner_, settings_.options.maxReplyBytes);
    if (!ws) return std::unexpected(std::move(ws.error()));
    ws_ = std::move(*ws);
    lastUsed_ = std::chrono::steady_clock::now();
    return {};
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

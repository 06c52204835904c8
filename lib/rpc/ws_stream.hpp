#pragma once
// What the two WebSocket transports of lib_rpc share (internal): opening a connection (TCP, TLS
// for wss, the handshake with our headers and the message limit) and the words for a close frame.
// ws_transport.cpp holds the transport of a lone client, ws_pipeline.cpp the connection that the
// clients of one Pipeline share.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/beast/http/field.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "lib/errors/errors.hpp"
#include "lib/rpc/net.hpp"
#include "lib/rpc/transport.hpp"

namespace rpc::detail {

/// Bytes the handshake response may take on the wire.
inline constexpr std::size_t kHandshakeBudget = 4 * kHeaderLimit;

/// A transport over a WebSocket on `Stream` (Wire or TlsStream).
template <class Stream>
class WsBase : public Transport {
 public:
  using Transport::Transport;

 protected:
  using WsStream = beast::websocket::stream<Stream>;
  static constexpr std::string_view kWs = "websocket";

  /// Connects, runs the handshake and returns the open stream (text messages, no deadline),
  /// running the operations with `runner`. `messageMax` is Beast's limit of a message (0: none).
  errors::Result<std::unique_ptr<WsStream>> openStream(Runner& runner, std::size_t messageMax) {
    namespace http = beast::http;
    namespace websocket = beast::websocket;
    const auto timeout = settings_.options.connectTimeout;
    auto ws = makeStream<WsStream>(runner.io(), tls_.get());
    if (auto connected = connectStream(runner, ws->next_layer(), settings_.endpoint, timeout);
        !connected) {
      return dialFail(connected.error());
    }
    beast::get_lowest_layer(*ws).expires_after(timeout);
    wire(*ws).SetReadBudget(kHandshakeBudget);
    ws->read_message_max(messageMax);
    ws->set_option(websocket::stream_base::decorator(
        [auth = settings_.authorization](websocket::request_type& req) {
          req.set(http::field::user_agent, kUserAgent);
          if (!auth.empty()) req.set(http::field::authorization, auth);
        }));
    websocket::response_type res;
    error_code ec = runOn(runner, *ws, [&](auto done) {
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
    return ws;
  }

  /// A failed read or write of `ws`: the peer's close frame, or what ioFailure tells.
  errors::Error streamError(const WsStream& ws, const error_code& ec) const {
    if (ec != beast::websocket::error::closed) return ioFailure(kWs, ec);
    const auto& reason = ws.reason();
    std::string text = "websocket: close " + std::to_string(reason.code);
    if (!reason.reason.empty()) {
      text += " " + bodyStart(std::string_view(reason.reason), settings_.url);
    }
    return failure(kWs, text, errors::Kind::kTransport);
  }

 private:
  std::unexpected<errors::Error> dialFail(errors::Error cause) const {
    return std::unexpected(failure("dial", std::move(cause)));
  }
};

}  // namespace rpc::detail

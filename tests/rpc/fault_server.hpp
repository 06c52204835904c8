#pragma once
// A loopback TCP server of the tests: it accepts connections on 127.0.0.1 one after the other
// and hands each to the test's handler on the server's own thread, so a test can answer a
// JSON-RPC request in any broken way it needs.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/stream_fwd.hpp>
#include <nlohmann/json.hpp>

namespace rpctest {

using Socket = boost::asio::ip::tcp::socket;
using Request = boost::beast::http::request<boost::beast::http::string_body>;

/// Serves connections to a handler until destroyed.
class FaultServer {
 public:
  /// Called once per accepted connection; the connection is closed when it returns.
  using Handler = std::function<void(Socket& socket)>;

  explicit FaultServer(Handler handler);
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  /// scheme://127.0.0.1:port followed by `rest`.
  std::string Url(std::string_view scheme = "http", std::string_view rest = "/") const;
  /// Connections accepted so far.
  int connections() const { return connections_; }

 private:
  void serve();

  Handler handler_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stopping_ = false;
  std::atomic<int> connections_ = 0;
  std::thread thread_;
};

/// Reads one HTTP request from any synchronous stream; nullopt when the peer closed or sent
/// garbage.
template <class Stream>
std::optional<Request> ReadRequest(Stream& stream, boost::beast::flat_buffer& buffer) {
  Request request;
  boost::system::error_code ec;
  boost::beast::http::read(stream, buffer, request, ec);
  if (ec) return std::nullopt;
  return request;
}

/// Writes bytes as they are; errors (a peer that went away) are ignored.
void WriteRaw(Socket& socket, std::string_view bytes);

/// The server's end of a WebSocket on a test connection.
using WebSocket = boost::beast::websocket::stream<Socket&>;

/// Completes the WebSocket handshake, then does `then` with the connection.
FaultServer::Handler AcceptWebSocket(std::function<void(WebSocket& ws)> then);

/// Completes the WebSocket handshake and hands each message to `answer` until the peer goes.
FaultServer::Handler ServeWebSocket(
    std::function<void(WebSocket& ws, const std::string& message)> answer);

/// Sends `text` as one text message; errors (a peer that went away) are ignored.
void SendText(WebSocket& ws, std::string_view text);

/// Reads and drops what the peer sends until it closes the connection or `limit` has passed:
/// a node that never answers.
void AwaitClose(Socket& socket, std::chrono::milliseconds limit);

/// A whole HTTP/1.1 response with a Content-Length.
std::string HttpResponse(int status, std::string_view reason, std::string_view body);

/// The JSON-RPC id of a request body, 0 when it has none.
uint64_t RequestId(std::string_view body);

/// A JSON-RPC 2.0 success reply.
std::string Reply(uint64_t id, const nlohmann::json& result);

}  // namespace rpctest

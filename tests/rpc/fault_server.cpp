/*
 * Runs a test's handler against real loopback connections and supplies helpers that speak raw
 * bytes, HTTP, WebSocket or JSON-RPC from inside it. One thread accepts, runs the handler to its
 * end and closes the socket before it accepts again, so a second client waits while a handler
 * blocks. The WebSocket helpers wrap a callback into such a handler. The destructor and that
 * thread share the stop flag and the acceptor.
 */
#include "tests/rpc/fault_server.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

namespace rpctest {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Port 0 lets the system pick a free port, which Url() reads back. thread_ is declared last, so
// serve() starts with every other member built.
FaultServer::FaultServer(Handler handler)
    : handler_(std::move(handler)),
      acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      thread_([this] { serve(); }) {}

FaultServer::~FaultServer() {
  // Set before the wake connection, so that the accept it completes sees the flag.
  stopping_ = true;
  // Wake the blocking accept with a connection of our own.
  boost::system::error_code ec;
  asio::io_context io;
  tcp::socket wake(io);
  wake.connect(acceptor_.local_endpoint(), ec);
  // Waits for a handler still running, so destruction can take as long as that handler does.
  thread_.join();
}

std::string FaultServer::Url(std::string_view scheme, std::string_view rest) const {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) +
         std::string(rest);
}

void FaultServer::serve() {
  while (true) {
    tcp::socket socket(io_);
    boost::system::error_code ec;
    acceptor_.accept(socket, ec);
    // Checked before the count and the handler, so neither sees the wake connection.
    if (stopping_) return;
    if (ec) continue;
    ++connections_;
    handler_(socket);
    socket.close(ec);
  }
}

void WriteRaw(Socket& socket, std::string_view bytes) {
  boost::system::error_code ignored;
  asio::write(socket, asio::buffer(bytes.data(), bytes.size()), ignored);
}

FaultServer::Handler AcceptWebSocket(std::function<void(WebSocket& ws)> then) {
  return [then = std::move(then)](Socket& socket) {
    WebSocket ws(socket);
    boost::system::error_code ec;
    ws.accept(ec);
    if (!ec) then(ws);
  };
}

FaultServer::Handler ServeWebSocket(
    std::function<void(WebSocket& ws, const std::string& message)> answer) {
  return AcceptWebSocket([answer = std::move(answer)](WebSocket& ws) {
    for (;;) {
      // A new buffer for each message, since read() appends to what the buffer holds.
      boost::beast::flat_buffer buffer;
      boost::system::error_code ec;
      ws.read(buffer, ec);
      if (ec) return;
      answer(ws, boost::beast::buffers_to_string(buffer.data()));
    }
  });
}

void SendText(WebSocket& ws, std::string_view text) {
  boost::system::error_code ignored;
  ws.text(true);
  ws.write(asio::buffer(text.data(), text.size()), ignored);
}

void AwaitClose(Socket& socket, std::chrono::milliseconds limit) {
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(limit.count() / 1000);
  // The remainder in microseconds: 1500 ms gives 1 s and 500000 us.
  timeout.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // Plain recv(): Asio would wait on past the receive timeout.
  char buffer[4096];
  while (::recv(socket.native_handle(), buffer, sizeof buffer, 0) > 0) {
  }
}

std::string HttpResponse(int status, std::string_view reason, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

uint64_t RequestId(std::string_view body) {
  // With exceptions off, malformed JSON yields a discarded value, which is no object and so gives
  // 0. An id of -1 or "7" gives 0 too.
  auto request = nlohmann::json::parse(body, nullptr, false);
  if (!request.is_object() || !request.contains("id") || !request["id"].is_number_unsigned()) {
    return 0;
  }
  return request["id"].get<uint64_t>();
}

std::string Reply(uint64_t id, const nlohmann::json& result) {
  return nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}.dump();
}

}  // namespace rpctest

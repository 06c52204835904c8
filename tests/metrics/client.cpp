/*
 * Sends one request over a fresh TCP connection and turns the answer into a Reply. Get builds a
 * minimal GET and hands it to Exchange, which splits the address, connects, writes the bytes as
 * they are and lets Beast parse one response. Connecting, writing and reading share one error
 * code, checked after each, and a failure returns a message that names the step.
 */
#include "tests/metrics/client.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace metricstest {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

errors::Result<Reply> Exchange(std::string_view hostPort, std::string_view request) {
  const size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return errors::Fail("no port in " + std::string(hostPort));
  std::string host(hostPort.substr(0, colon));
  // An IPv6 host comes in brackets, which make_address does not take: "[::1]:80" splits at the
  // last colon, and "[::1]" becomes "::1".
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  const tcp::endpoint endpoint(
      asio::ip::make_address(host, ec),
      static_cast<unsigned short>(std::stoi(std::string(hostPort.substr(colon + 1)))));
  if (ec) return errors::Fail("bad address: " + ec.message());
  socket.connect(endpoint, ec);
  if (ec) return errors::Fail("connect: " + ec.message());
  const timeval timeout{10, 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  asio::write(socket, asio::buffer(request.data(), request.size()), ec);
  if (ec) return errors::Fail("write: " + ec.message());
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A body over 64 MiB makes the read below fail instead of growing without bound.
  parser.body_limit(64 * 1024 * 1024);
  http::read(socket, buffer, parser, ec);
  if (ec) return errors::Fail("read: " + ec.message());
  const auto& response = parser.get();
  Reply reply;
  reply.status = static_cast<int>(response.result_int());
  // A header that the response lacks reads as an empty string, here and for Allow.
  reply.contentType = std::string(response[http::field::content_type]);
  reply.allow = std::string(response[http::field::allow]);
  reply.body = response.body();
  return reply;
}

errors::Result<Reply> Get(std::string_view hostPort, std::string_view target) {
  return Exchange(hostPort, "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n\r\n");
}

}  // namespace metricstest

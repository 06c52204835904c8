// The /metrics and /healthz listener over loopback: routes and methods, addresses it refuses,
// and clients that misbehave.

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "lib/metrics/metrics.hpp"
#include "tests/support/prometheus_text.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A connection to host:port that sends nothing.
struct SilentClient {
  explicit SilentClient(const std::string& hostPort) : socket(io) {
    const size_t colon = hostPort.rfind(':');
    socket.connect(
        tcp::endpoint(asio::ip::make_address(hostPort.substr(0, colon)),
                      static_cast<unsigned short>(std::stoi(hostPort.substr(colon + 1)))));
    const timeval timeout{10, 0};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  // True once the listener has closed its end: a read ends with an error and no data.
  bool ClosedByListener() {
    char byte = 0;
    boost::system::error_code ec;
    asio::read(socket, asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
  asio::io_context io;
  tcp::socket socket;
};

TEST(Listener, RoutesAndMethods) {
  metrics::Metrics m(421614);
  auto listener = metrics::Listener::Start("127.0.0.1:0", m);
  ASSERT_TRUE(listener.has_value()) << listener.error().Message();
  const std::string address = (*listener)->Address();

  struct Case {
    std::string request;
    int status;
    std::string contentType;
  };
  const std::string end = " HTTP/1.1\r\nHost: test\r\n\r\n";
  const Case cases[] = {
      {"GET /metrics" + end, 200, "text/plain; version=0.0.4; charset=utf-8"},
      {"GET /metrics?name[]=x" + end, 200, "text/plain; version=0.0.4; charset=utf-8"},
      {"GET /healthz" + end, 503, "application/json"},  // no scan has started
      {"GET /" + end, 404, "text/plain"},
      {"GET /metrics/extra" + end, 404, "text/plain"},
      {"POST /metrics HTTP/1.1\r\nHost: test\r\nContent-Length: 2\r\n\r\n{}", 405, "text/plain"},
      {"HEAD /healthz" + end, 405, "text/plain"},
      {"DELETE /healthz" + end, 405, "text/plain"},
      {"HELLO\r\n\r\n", 400, "text/plain"},
      {"GET /metrics HTTP/1.1\r\nX-Filler: " + std::string(10000, 'a') + "\r\n\r\n", 431,
       "text/plain"},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + std::string(20000, 'b'), 413,
       "text/plain"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto reply = testsupport::HttpExchange(address, cases[i].request);
    ASSERT_TRUE(reply.has_value()) << "case " << i << ": " << reply.error().Message();
    EXPECT_EQ(reply->status, cases[i].status) << "case " << i;
    EXPECT_EQ(reply->contentType, cases[i].contentType) << "case " << i;
    EXPECT_EQ(reply->allow, reply->status == 405 ? "GET" : "") << "case " << i;
  }
}

TEST(Listener, TakesAnAddressOrSaysWhyNot) {
  metrics::Metrics m(421614);
  const std::string unusable[] = {
      "",       "127.0.0.1", "127.0.0.1:",       "127.0.0.1:65536", "127.0.0.1:http",
      "::1:80", "[::1:80",   "example.com:9464", "256.1.1.1:9464",  "127.0.0.1:-1",
  };
  for (const std::string& address : unusable) {
    auto listener = metrics::Listener::Start(address, m);
    ASSERT_FALSE(listener.has_value()) << address;
    EXPECT_EQ(listener.error().Message(),
              fmt::format("metrics listener on {}: expected host:port with an IP address, "
                          "e.g. 127.0.0.1:9464",
                          address));
  }

  // An empty host means every interface.
  auto everywhere = metrics::Listener::Start(":0", m);
  ASSERT_TRUE(everywhere.has_value()) << everywhere.error().Message();
  const std::string any = (*everywhere)->Address();
  ASSERT_TRUE(any.starts_with("0.0.0.0:")) << any;
  auto reply = testsupport::HttpGet("127.0.0.1" + any.substr(any.find(':')), "/healthz");
  ASSERT_TRUE(reply.has_value()) << reply.error().Message();
  EXPECT_EQ(reply->status, 503);

  auto first = metrics::Listener::Start("localhost:0", m);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  const std::string taken = (*first)->Address();
  EXPECT_TRUE(taken.starts_with("127.0.0.1:")) << taken;
  EXPECT_NE(taken, "127.0.0.1:0");
  auto second = metrics::Listener::Start(taken, m);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "metrics listener on " + taken + ": address already in use");
}

TEST(Listener, SlowAndBrokenClientsDoNotHoldIt) {
  metrics::Metrics m(421614);
  auto listener = metrics::Listener::Start("127.0.0.1:0", m, {.ioTimeout = 200ms});
  ASSERT_TRUE(listener.has_value()) << listener.error().Message();
  const std::string address = (*listener)->Address();

  // One client stays silent, another hangs up at once, a third sends half a request: the
  // listener drops each within its deadline and then answers a proper request.
  SilentClient silent(address);
  { SilentClient hangsUp(address); }
  SilentClient half(address);
  asio::write(half.socket, asio::buffer(std::string_view("GET /metr")));
  auto reply = testsupport::HttpGet(address, "/healthz");
  ASSERT_TRUE(reply.has_value()) << reply.error().Message();
  EXPECT_EQ(reply->status, 503);
  EXPECT_TRUE(silent.ClosedByListener());
  EXPECT_TRUE(half.ClosedByListener());
}

TEST(Listener, StopReturnsPromptlyWithASilentClient) {
  metrics::Metrics m(421614);
  auto listener = metrics::Listener::Start("127.0.0.1:0", m);  // a 5 s read deadline
  ASSERT_TRUE(listener.has_value()) << listener.error().Message();
  const std::string address = (*listener)->Address();
  ASSERT_TRUE(testsupport::HttpGet(address, "/metrics").has_value());

  SilentClient silent(address);
  const auto start = std::chrono::steady_clock::now();
  (*listener)->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(silent.ClosedByListener());
  EXPECT_FALSE(testsupport::HttpGet(address, "/metrics").has_value());  // nobody listens
  (*listener)->Stop();                                                  // a second Stop is harmless
}

}  // namespace

// The /metrics, /healthz and status page listener over loopback: routes and methods, addresses it
// refuses, clients that misbehave side by side with ones that do not, deadlines, the connection cap
// and keep-alive.

#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "holders/figures.hpp"
#include "tests/support/prometheus_text.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// A connection of the test's own to host:port: it sends raw bytes and reads responses, or
// finds the connection closed by the listener. A read waits at most 10 s.
struct Client {
  explicit Client(const std::string& hostPort) : stream(io) {
    const size_t colon = hostPort.rfind(':');
    stream.socket().connect(
        tcp::endpoint(asio::ip::make_address(hostPort.substr(0, colon)),
                      static_cast<unsigned short>(std::stoi(hostPort.substr(colon + 1)))));
  }
  void Send(std::string_view bytes) { asio::write(stream.socket(), asio::buffer(bytes)); }
  // The next response on the connection; fails the test when none comes.
  http::response<http::string_body> Read() {
    http::response<http::string_body> response;
    const auto ec = await([&](auto done) { http::async_read(stream, buffer, response, done); });
    EXPECT_FALSE(ec) << ec.message();
    return response;
  }
  // True once the listener has closed its end: a read ends with an error and no data.
  bool ClosedByListener() {
    char byte = 0;
    const auto ec = await([&](auto done) { stream.async_read_some(asio::buffer(&byte, 1), done); });
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
  // True while the listener keeps the connection open: nothing to read yet, no end.
  bool OpenNow() {
    char byte = 0;
    stream.socket().non_blocking(true);
    boost::system::error_code ec;
    stream.socket().read_some(asio::buffer(&byte, 1), ec);
    stream.socket().non_blocking(false);
    return ec == asio::error::would_block;
  }
  // Runs one read started by `start` until it ends or 10 s have passed; what it ended with.
  template <class Start>
  boost::system::error_code await(Start start) {
    boost::system::error_code result;
    stream.expires_after(10s);
    start([&](boost::system::error_code ec, size_t) { result = ec; });
    io.restart();
    io.run();
    return result;
  }
  asio::io_context io;
  boost::beast::tcp_stream stream;
  boost::beast::flat_buffer buffer;
};

const std::string kGetHealthz = "GET /healthz HTTP/1.1\r\nHost: test\r\n\r\n";

TEST(Listener, RoutesAndMethods) {
  holders::Figures m(421614);
  auto listener = metrics::Listener::Start("127.0.0.1:0", holders::Routes(m));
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
      {"GET /healthz" + end, 503, "application/json"},   // no scan has started
      {"GET /" + end, 200, "text/html; charset=utf-8"},  // the status page
      {"GET /index.html" + end, 404, "text/plain"},
      {"GET /metrics/extra" + end, 404, "text/plain"},
      {"POST /metrics HTTP/1.1\r\nHost: test\r\nContent-Length: 2\r\n\r\n{}", 405, "text/plain"},
      {"HEAD /healthz" + end, 405, "text/plain"},
      {"DELETE /healthz" + end, 405, "text/plain"},
      {"HELLO\r\n\r\n", 400, "text/plain"},
      {"GET /metrics HTTP/1.1\r\nX-Filler: " + std::string(10000, 'a') + "\r\n\r\n", 431,
       "text/plain"},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + std::string(20000, 'b'), 413,
       "text/plain"},
      // A GET with a body, of a length given or chunked, is refused.
      {"GET /healthz HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 413, "text/plain"},
      {"GET /metrics HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 413, "text/plain"},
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
  holders::Figures m(421614);
  const std::string unusable[] = {
      "",       "127.0.0.1", "127.0.0.1:",       "127.0.0.1:65536", "127.0.0.1:http",
      "::1:80", "[::1:80",   "example.com:9464", "256.1.1.1:9464",  "127.0.0.1:-1",
  };
  for (const std::string& address : unusable) {
    auto listener = metrics::Listener::Start(address, holders::Routes(m));
    ASSERT_FALSE(listener.has_value()) << address;
    EXPECT_EQ(listener.error().Message(),
              fmt::format("metrics listener on {}: expected host:port with an IP address, "
                          "e.g. 127.0.0.1:9464",
                          address));
  }

  // An empty host means every interface.
  auto everywhere = metrics::Listener::Start(":0", holders::Routes(m));
  ASSERT_TRUE(everywhere.has_value()) << everywhere.error().Message();
  const std::string any = (*everywhere)->Address();
  ASSERT_TRUE(any.starts_with("0.0.0.0:")) << any;
  auto reply = testsupport::HttpGet("127.0.0.1" + any.substr(any.find(':')), "/healthz");
  ASSERT_TRUE(reply.has_value()) << reply.error().Message();
  EXPECT_EQ(reply->status, 503);

  auto first = metrics::Listener::Start("localhost:0", holders::Routes(m));
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  const std::string taken = (*first)->Address();
  EXPECT_TRUE(taken.starts_with("127.0.0.1:")) << taken;
  EXPECT_NE(taken, "127.0.0.1:0");
  auto second = metrics::Listener::Start(taken, holders::Routes(m));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "metrics listener on " + taken + ": address already in use");
}

TEST(Listener, SlowAndBrokenClientsDoNotDelayOthers) {
  holders::Figures m(421614);
  // Deadlines far beyond the 10 s that the test's own client waits for an answer.
  auto listener =
      metrics::Listener::Start("127.0.0.1:0", holders::Routes(m),
                               {.headerTimeout = 60s, .exchangeTimeout = 60s, .idleTimeout = 60s});
  ASSERT_TRUE(listener.has_value()) << listener.error().Message();
  const std::string address = (*listener)->Address();

  // One client stays silent, another hangs up at once, a third sends half a request, a fourth
  // keeps its connection after a request: a fifth is answered while all of them are there.
  Client silent(address);
  { Client hangsUp(address); }
  Client half(address);
  half.Send("GET /metr");
  Client kept(address);
  kept.Send(kGetHealthz);
  EXPECT_EQ(kept.Read().result_int(), 503);
  auto reply = testsupport::HttpGet(address, "/healthz");
  ASSERT_TRUE(reply.has_value()) << reply.error().Message();
  EXPECT_EQ(reply->status, 503);
  EXPECT_TRUE(silent.OpenNow());
  EXPECT_TRUE(half.OpenNow());
  EXPECT_TRUE(kept.OpenNow());
}

TEST(Listener, DeadlinesCloseSilentTricklingAndIdleKeptAliveClients) {
  holders::Figures m(421614);
  auto listener = metrics::Listener::Start("127.0.0.1:0", holders::Routes(m),
                                           {.headerTimeout = 300ms, .idleTimeout = 300ms});
  ASSERT_TRUE(listener.has_value()) << listener.error().Message();
  const std::string address = (*listener)->Address();

  Client silent(address);
  EXPECT_TRUE(silent.ClosedByListener());

  // A byte every 50 ms does not move the header deadline: the listener closes the connection
  // long before the 100 bytes are sent.
  Client trickling(address);
  const std::string request = "GET /healthz HTTP/1.1\r\nX-Trickle: " + std::string(100, 'a');
  for (size_t sent = 0; sent < 100 && trickling.OpenNow(); ++sent) {
    boost::system::error_code ec;
    asio::write(trickling.stream.socket(), asio::buffer(request.data() + sent, 1), ec);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(trickling.ClosedByListener());

  Client kept(address);
  kept.Send(kGetHealthz);
  const auto response = kept.Read();
  EXPECT_EQ(response.result_int(), 503);
  EXPECT_TRUE(response.keep_alive());
  EXPECT_TRUE(kept.ClosedByListener());
}

TEST(Listener, TheCapClosesTheConnectionIdleLongestFirst) {
  holders::Figures m(421614);
  auto listener = metrics::Listener::Start(
      "127.0.0.1:0", holders::Routes(m),
      {.headerTimeout = 60s, .exchangeTimeout = 60s, .idleTimeout = 60s, .maxConnections = 3});
  ASSERT_TRUE(listener.has_value()) << listener.error().Message();
  const std::string address = (*listener)->Address();

  // The oldest connection is in the middle of a request; the two after it wait for their next
  // one, `first` longer than `second`.
  Client reading(address);
  reading.Send("GET /metr");
  Client first(address);
  first.Send(kGetHealthz);
  EXPECT_EQ(first.Read().result_int(), 503);
  Client second(address);
  second.Send(kGetHealthz);
  EXPECT_EQ(second.Read().result_int(), 503);

  // A fourth connection takes the place of `first`; the other two are served on.
  auto reply = testsupport::HttpGet(address, "/healthz");
  ASSERT_TRUE(reply.has_value()) << reply.error().Message();
  EXPECT_TRUE(first.ClosedByListener());
  reading.Send("ics HTTP/1.1\r\nHost: test\r\n\r\n");
  EXPECT_EQ(reading.Read().result_int(), 200);
  second.Send(kGetHealthz);
  EXPECT_EQ(second.Read().result_int(), 503);
}

TEST(Listener, KeepAliveServesABoundedNumberOfRequests) {
  holders::Figures m(421614);
  auto listener =
      metrics::Listener::Start("127.0.0.1:0", holders::Routes(m), {.maxRequestsPerConnection = 2});
  ASSERT_TRUE(listener.has_value()) << listener.error().Message();
  Client client((*listener)->Address());

  // Three requests in one write: the first answer keeps the connection, the second closes it,
  // the third is not answered.
  client.Send(kGetHealthz + "GET /metrics HTTP/1.1\r\nHost: test\r\n\r\n" + kGetHealthz);
  const auto health = client.Read();
  EXPECT_EQ(health.result_int(), 503);
  EXPECT_TRUE(health.keep_alive());
  const auto page = client.Read();
  EXPECT_EQ(page.result_int(), 200);
  EXPECT_FALSE(page.keep_alive());
  EXPECT_TRUE(client.ClosedByListener());
}

TEST(Listener, StopReturnsPromptlyWithOpenConnections) {
  holders::Figures m(421614);
  auto listener =
      metrics::Listener::Start("127.0.0.1:0", holders::Routes(m));  // a 3 s header deadline
  ASSERT_TRUE(listener.has_value()) << listener.error().Message();
  const std::string address = (*listener)->Address();
  ASSERT_TRUE(testsupport::HttpGet(address, "/metrics").has_value());

  Client silent(address);
  Client kept(address);
  kept.Send(kGetHealthz);
  EXPECT_EQ(kept.Read().result_int(), 503);
  const auto start = std::chrono::steady_clock::now();
  (*listener)->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(silent.ClosedByListener());
  EXPECT_TRUE(kept.ClosedByListener());
  EXPECT_FALSE(testsupport::HttpGet(address, "/metrics").has_value());  // nobody listens
  (*listener)->Stop();                                                  // a second Stop is harmless
}

}  // namespace

// Peers that try to hang the client or make it eat memory: every row must end in a clean error
// of the right kind, within a few seconds, with the process's peak memory far below the size of
// what the peer offers. Also interruption from another thread, and the masking of URL secrets
// in error bodies.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "lib/clock/clock.hpp"
#include "lib/rpc/rpc.hpp"
#include "tests/rpc/fault_server.hpp"
#include "tests/support/proc.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using rpctest::FaultServer;
using rpctest::Socket;
using rpctest::WebSocket;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1u << 20;
#if defined(SCANNER_SANITIZED)
// The client runs under AddressSanitizer, which keeps up to 256 MiB of freed memory in quarantine
// and adds its shadow memory: the bound leaves room for that and still catches a reply that is
// held whole (over 1 GB).
constexpr long kPeakLimitKiB = 600L << 10;
#else
constexpr long kPeakLimitKiB = 200L << 10;  // 200 MB
#endif

/// Reads one request, writes `head`, then `piece` again and again until `total` bytes of it went
/// out or the client hung up; `pause` between pieces.
FaultServer::Handler stream(std::string head, std::string piece, std::size_t total,
                            std::chrono::milliseconds pause = 0ms) {
  return [=](Socket& socket) {
    boost::beast::flat_buffer buffer;
    if (!rpctest::ReadRequest(socket, buffer)) return;
    boost::system::error_code ec;
    boost::asio::write(socket, boost::asio::buffer(head), ec);
    for (std::size_t sent = 0; sent < total && !ec; sent += piece.size()) {
      if (pause > 0ms) std::this_thread::sleep_for(pause);
      boost::asio::write(socket, boost::asio::buffer(piece), ec);
    }
    rpctest::AwaitClose(socket, 10s);
  };
}

TEST(HostilePeer, EndsInACleanErrorWithinTimeAndMemory) {
  const rpc::Options oneTry{.retry = {.maxTries = 1}};
  rpc::Options timed = oneTry;
  timed.requestTimeout = 2s;
  rpc::Options small = oneTry;
  small.maxReplyBytes = kMiB;
  rpc::Options pinging = oneTry;
  pinging.connectTimeout = 1s;
  pinging.requestTimeout = 5s;
  pinging.pingAfterIdle = 0ms;

  struct Row {
    std::string name;
    std::string scheme;
    FaultServer::Handler handler;
    rpc::Options options;
    errors::Kind kind;
    std::string want;  // the error text after `Post "http://127.0.0.1:port": ` (or websocket)
    std::chrono::milliseconds atLeast = 0ms;
    std::chrono::milliseconds within = 10s;
    bool streamed = false;  // a streamed call, which reads the start of a reply over the limit
  };
  std::string nested16MiB(16 * kMiB, '[');
  std::string oneByteChunks;
  for (int i = 0; i < 10000; ++i) oneByteChunks += "1;e=xxxxxxxxxxxx\r\n \r\n";
  const std::vector<Row> rows = {
      {"nesting bomb of 16 MiB", "http",
       stream("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(16 * kMiB) + "\r\n\r\n",
              nested16MiB, nested16MiB.size()),
       oneTry, errors::Kind::kInvalidReply,
       "=invalid JSON-RPC reply: nested deeper than 64 levels"},
      {"chunk extension of 1 GiB", "http",
       stream("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;x=", std::string(kMiB, 'a'),
              1024 * kMiB),
       oneTry, errors::Kind::kInvalidReply, "reply header or chunk line too large"},
      {"header line of 1 GiB", "http",
       stream("HTTP/1.1 200 OK\r\nX-Filler: ", std::string(kMiB, 'a'), 1024 * kMiB), oneTry,
       errors::Kind::kInvalidReply, "reply header too large"},
      {"body of one-byte chunks", "http",
       stream("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", oneByteChunks, 256 * kMiB),
       small, errors::Kind::kTooLarge, "reply exceeds the limit of 1048576 bytes"},
      {"body of one-byte chunks, streamed", "http",
       stream("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", oneByteChunks, 256 * kMiB),
       small, errors::Kind::kTooLarge, "reply exceeds the limit of 1048576 bytes", 0ms, 10s, true},
      {"Content-Length of 2^60, streamed", "http",
       stream("HTTP/1.1 200 OK\r\nContent-Length: 1152921504606846976\r\n\r\n",
              std::string(kMiB, ' '), 256 * kMiB),
       small, errors::Kind::kTooLarge, "reply exceeds the limit of 1048576 bytes", 0ms, 10s, true},
      {"silent node", "http", [](Socket& socket) { rpctest::AwaitClose(socket, 10s); }, timed,
       errors::Kind::kTimeout, "timed out after 2s", 2s, 4s},
      {"dripping node", "http",
       stream("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", " ", 1000, 250ms), timed,
       errors::Kind::kTimeout, "timed out after 2s", 2s, 4s},
      {"silent WebSocket node", "ws",
       rpctest::AcceptWebSocket([](WebSocket& ws) { rpctest::AwaitClose(ws.next_layer(), 10s); }),
       timed, errors::Kind::kTimeout, "timed out after 2s", 2s, 4s},
      {"WebSocket node that answers no ping", "ws",
       rpctest::AcceptWebSocket([](WebSocket& ws) { rpctest::AwaitClose(ws.next_layer(), 10s); }),
       pinging, errors::Kind::kTransport, "no answer to a ping within 1s", 1s, 3s},
      {"WebSocket nesting bomb of 16 MiB", "ws", rpctest::AcceptWebSocket([&](WebSocket& ws) {
         boost::beast::flat_buffer buffer;
         boost::system::error_code ec;
         ws.read(buffer, ec);
         ws.write(boost::asio::buffer(nested16MiB), ec);
         rpctest::AwaitClose(ws.next_layer(), 10s);
       }),
       oneTry, errors::Kind::kInvalidReply,
       "=invalid JSON-RPC reply: nested deeper than 64 levels"},
  };
  // Each WebSocket row again with a client that shares its connection (a pipeline).
  std::vector<Row> all = rows;
  for (const Row& row : rows) {
    if (row.scheme != "ws") continue;
    all.push_back(row);
    all.back().name += ", pipelined";
    all.back().options.pipeline = rpc::NewPipeline();
  }
  for (const Row& row : all) {
    SCOPED_TRACE(row.name);
    FaultServer server(row.handler);
    auto start = Clock::now();
    auto client = rpc::Client::Dial(server.Url(row.scheme, "/"), row.options);
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    errors::Result<void> result;
    if (row.streamed) {
      rpc::TreeReader reader;
      result = (*client)->Call("eth_getLogs", json::array(), reader);
    } else if (auto tree = (*client)->Call("eth_getLogs", json::array()); !tree) {
      result = std::unexpected(tree.error());
    }
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    client->reset();
    ASSERT_FALSE(result.has_value());
    std::string prefix =
        (row.scheme == "ws" ? "websocket \"" : "Post \"") + server.Url(row.scheme, "") + "\": ";
    std::string want = row.want.starts_with('=') ? row.want.substr(1) : prefix + row.want;
    EXPECT_EQ(result.error().Message(), want);
    EXPECT_TRUE(result.error().Is(row.kind)) << result.error().Message();
    EXPECT_GE(took, row.atLeast);
    EXPECT_LT(took, row.within);
    const std::optional<long> peak = testsupport::PeakResidentKiB(::getpid());
    ASSERT_TRUE(peak.has_value());
    EXPECT_LT(*peak, kPeakLimitKiB);
    std::printf("[ figures  ] %-40s %6lld ms, peak resident %ld KiB\n", row.name.c_str(),
                static_cast<long long>(took.count()), *peak);
  }
}

TEST(HostilePeer, ConnectThatNeverCompletesTimesOut) {
  // A listener whose backlog is full drops further SYNs: the TCP handshake never completes.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor listener(io);
  boost::asio::ip::tcp::endpoint local(boost::asio::ip::make_address("127.0.0.1"), 0);
  listener.open(local.protocol());
  listener.bind(local);
  listener.listen(0);
  // Raw non-blocking connects: Asio's synchronous connect would wait for each to complete.
  std::vector<boost::asio::ip::tcp::socket> backlog;
  for (int i = 0; i < 3; ++i) {
    backlog.emplace_back(io);
    backlog.back().open(local.protocol());
    backlog.back().non_blocking(true);
    auto target = listener.local_endpoint();
    ::connect(backlog.back().native_handle(), target.data(), static_cast<socklen_t>(target.size()));
  }
  std::this_thread::sleep_for(100ms);
  std::string url = "http://127.0.0.1:" + std::to_string(listener.local_endpoint().port());
  rpc::Options options{.connectTimeout = 1s, .retry = {.maxTries = 1}};
  auto client = rpc::Client::Dial(url, options);
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  auto start = Clock::now();
  auto result = (*client)->Call("eth_blockNumber", json::array());
  auto took = Clock::now() - start;
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(), "Post \"" + url + "\": dial tcp 127.0.0.1:" +
                                          std::to_string(listener.local_endpoint().port()) +
                                          ": connect: timed out after 1s");
  EXPECT_TRUE(result.error().Is(errors::Kind::kTimeout));
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 3s);
}

// The stop of the clock that clients share (the service's one stop signal) and a client's own
// Interrupt() both end a request in flight and every later call.
TEST(HostilePeer, StopEndsTheWaitAndEveryLaterCall) {
  for (bool byClock : {true, false}) {
    SCOPED_TRACE(byClock ? "clock stopped" : "client interrupted");
    FaultServer server([](Socket& socket) { rpctest::AwaitClose(socket, 10s); });
    clocks::SteadyClock clock;
    rpc::Options options{.clock = &clock};
    auto client = rpc::Client::Dial(server.Url(), options);
    auto other = rpc::Client::Dial(server.Url(), options);
    ASSERT_TRUE(client.has_value() && other.has_value());

    auto start = Clock::now();
    std::thread stopper([&] {
      std::this_thread::sleep_for(300ms);
      if (byClock) {
        clock.Stop();
      } else {
        (*client)->Interrupt();
      }
    });
    auto result = (*client)->Call("eth_getLogs", json::array());
    auto took = Clock::now() - start;
    stopper.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().Is(errors::Kind::kCancelled)) << result.error().Message();
    EXPECT_EQ(result.error().Message(), "Post \"" + server.Url("http", "") + "\": interrupted");
    EXPECT_LT(took, 2s);

    // Later calls fail at once without connecting: on both clients when the clock stopped.
    std::vector<std::unique_ptr<rpc::Client>*> stopped = {&*client};
    if (byClock) stopped.push_back(&*other);
    for (auto* c : stopped) {
      auto later = (*c)->Call("eth_blockNumber", json::array());
      ASSERT_FALSE(later.has_value());
      EXPECT_TRUE(later.error().Is(errors::Kind::kCancelled)) << later.error().Message();
    }
    EXPECT_EQ(server.connections(), 1);
  }
}

TEST(HostilePeer, ErrorBodyNeverShowsTheSecretsOfTheUrl) {
  // Every piece of the URL that may carry a key, as a server might echo it.
  const std::string target = "/v3/SECRETKEY1/x?apikey=SECRETQUERY2&name=%53ECRETENC3";
  const std::vector<std::string> echoes = {
      "no access for " + target,
      "bad path /v3/SECRETKEY1/x",
      "key SECRETKEY1 is invalid",
      "bad query apikey=SECRETQUERY2&name=%53ECRETENC3",
      "bad value SECRETENC3 (%53ECRETENC3)",
      "user SECRETUSER4 with password SECRETPASS5 (SECRETUSER4:SECRETPASS5)",
      std::string(240, '.') + "SECRETKEY1 cut at the edge of what is shown",
  };
  for (const std::string& echo : echoes) {
    SCOPED_TRACE(echo);
    FaultServer server([&](Socket& socket) {
      boost::beast::flat_buffer buffer;
      if (rpctest::ReadRequest(socket, buffer)) {
        rpctest::WriteRaw(socket, rpctest::HttpResponse(401, "Unauthorized", echo));
      }
    });
    std::string url = server.Url("http", target);
    url.insert(7, "SECRETUSER4:SECRETPASS5@");
    auto client = rpc::Client::Dial(url, {.retry = {.maxTries = 1}});
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    auto result = (*client)->Call("eth_blockNumber", json::array());
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().Message().starts_with("401 Unauthorized: "))
        << result.error().Message();
    EXPECT_EQ(result.error().Message().find("SECRET"), std::string::npos)
        << result.error().Message();
    EXPECT_EQ(result.error().code(), 401);
  }
}

}  // namespace

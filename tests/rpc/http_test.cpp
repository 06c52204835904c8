#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/rpc/rpc.hpp"
#include "tests/rpc/fault_server.hpp"
#include "tests/support/process.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using rpctest::FaultServer;
using rpctest::Socket;
namespace http = boost::beast::http;

// Secrets in the URL; no error text may show them.
constexpr std::string_view kSecretTarget = "/v3/SECRETKEY?apikey=SECRETQUERY";

/// scheme://userinfo@127.0.0.1:port/v3/SECRETKEY?apikey=SECRETQUERY
std::string urlWithSecrets(const FaultServer& server, std::string_view userinfo = "SECRETUSER") {
  std::string url = server.Url("http", kSecretTarget);
  return url.insert(std::string_view("http://").size(), std::string(userinfo) + "@");
}

/// Options that turn retries off, for tests of what one try gives.
const rpc::Options kOneTry{.retry = {.maxTries = 1}};

/// `Post "http://127.0.0.1:port": `, the start of every transport error of this server.
std::string postPrefix(const FaultServer& server) {
  return "Post \"" + server.Url("http", "") + "\": ";
}

/// Reads one request, answers with `raw` bytes and closes the connection.
FaultServer::Handler answerWith(std::string raw) {
  return [raw = std::move(raw)](Socket& socket) {
    boost::beast::flat_buffer buffer;
    if (rpctest::ReadRequest(socket, buffer)) rpctest::WriteRaw(socket, raw);
  };
}

/// Answers every request of a connection with a valid reply whose result is `result`.
void serveReplies(Socket& socket, const json& result) {
  boost::beast::flat_buffer buffer;
  while (auto request = rpctest::ReadRequest(socket, buffer)) {
    rpctest::WriteRaw(
        socket, rpctest::HttpResponse(200, "OK",
                                      rpctest::Reply(rpctest::RequestId(request->body()), result)));
  }
}

TEST(HttpClient, PostsJsonRpcRequestsOnOneKeptAliveConnection) {
  std::vector<rpctest::Request> seen;
  FaultServer server([&](Socket& socket) {
    boost::beast::flat_buffer buffer;
    while (auto request = rpctest::ReadRequest(socket, buffer)) {
      seen.push_back(*request);
      std::string result = "0x" + std::to_string(seen.size());
      rpctest::WriteRaw(
          socket, rpctest::HttpResponse(
                      200, "OK", rpctest::Reply(rpctest::RequestId(request->body()), result)));
    }
  });
  auto client = rpc::Client::Dial(urlWithSecrets(server, "us%3Ar:p%40ss"));
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  EXPECT_EQ(server.connections(), 0);  // nothing is sent before the first call
  std::string host = "127.0.0.1:" + (*client)->endpoint().port;

  auto first = (*client)->Call("eth_blockNumber", json::array());
  auto second = (*client)->Call("eth_getBlockByNumber", json::array({"0x1", true}));
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(*first, "0x1");
  EXPECT_EQ(*second, "0x2");
  client->reset();
  EXPECT_EQ(server.connections(), 1);

  ASSERT_EQ(seen.size(), 2u);
  for (const rpctest::Request& request : seen) {
    EXPECT_EQ(request.method(), http::verb::post);
    EXPECT_EQ(std::string(request.target()), kSecretTarget);
    EXPECT_EQ(std::string(request[http::field::host]), host);
    EXPECT_EQ(std::string(request[http::field::content_type]), "application/json");
    EXPECT_EQ(std::string(request[http::field::authorization]),
              "Basic dXM6cjpwQHNz");  // "us:r:p@ss"
    EXPECT_TRUE(request.keep_alive());
  }
  EXPECT_EQ(json::parse(seen[0].body()), (json{{"jsonrpc", "2.0"},
                                               {"id", 1},
                                               {"method", "eth_blockNumber"},
                                               {"params", json::array()}}));
  EXPECT_EQ(json::parse(seen[1].body()), (json{{"jsonrpc", "2.0"},
                                               {"id", 2},
                                               {"method", "eth_getBlockByNumber"},
                                               {"params", {"0x1", true}}}));
}

TEST(HttpClient, FaultyRepliesBecomeErrors) {
  const std::string kTransport = "<transport>";  // stands for `Post "http://127.0.0.1:port": `
  struct Case {
    std::string raw;                             // what the server answers
    std::string want;                            // start of the error text
    std::optional<json> result = std::nullopt;   // or the result of a call that succeeds
    std::optional<int64_t> code = std::nullopt;  // the code of a JSON-RPC error object
  } cases[] = {
      {rpctest::HttpResponse(
           200, "OK",
           R"({"jsonrpc":"2.0","id":1,"error":)"
           R"({"code":-32005,"message":"query returned more than 10000 results"}})"),
       "query returned more than 10000 results", std::nullopt, -32005},
      {rpctest::HttpResponse(429, "Too Many Requests", "rate limit exceeded\n"),
       "429 Too Many Requests: rate limit exceeded"},
      {rpctest::HttpResponse(500, "Internal Server Error", R"({"error":"boom"})"),
       R"(500 Internal Server Error: {"error":"boom"})"},
      {rpctest::HttpResponse(503, "Service Unavailable", ""), "503 Service Unavailable"},
      {rpctest::HttpResponse(502, "Bad Gateway", std::string(1000, 'x')),
       "502 Bad Gateway: " + std::string(256, 'x') + "..."},
      {rpctest::HttpResponse(200, "OK", "<html>oops</html>"), "invalid JSON-RPC reply: "},
      {rpctest::HttpResponse(200, "OK", R"({"jsonrpc":"2.0","id":1,"resu)"),
       "invalid JSON-RPC reply: "},
      {rpctest::HttpResponse(200, "OK", R"({"jsonrpc":"2.0","id":1})"),
       R"(invalid JSON-RPC reply: no "result" or "error")"},
      {rpctest::HttpResponse(200, "OK", R"({"jsonrpc":"2.0","id":1,"result":26})"), "", 26},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "c\r\n{\"jsonrpc\":\"\r\n1b\r\n2.0\",\"id\":1,\"result\":\"0x7\"}\r\n0\r\n\r\n",
       "", "0x7"},
      {"HTTP/1.0 200 OK\r\n\r\n{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"0x8\"}", "", "0x8"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"jsonrpc\":\"2.0\",",
       kTransport + "unexpected EOF"},
      {"HTTP/1.1 200 OK\r\nContent-Le", kTransport + "unexpected EOF"},
      {"", kTransport + "EOF"},
      {"SSH-2.0-OpenSSH_9.2\r\n\r\n", kTransport},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i));
    FaultServer server(answerWith(c.raw));
    auto client = rpc::Client::Dial(urlWithSecrets(server), kOneTry);
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    auto result = (*client)->Call("eth_getLogs", json::array({json::object()}));
    if (c.result) {
      ASSERT_TRUE(result.has_value()) << result.error().Message();
      EXPECT_EQ(*result, *c.result);
      continue;
    }
    ASSERT_FALSE(result.has_value()) << result->dump();
    std::string want = c.want;
    if (want.starts_with(kTransport)) want.replace(0, kTransport.size(), postPrefix(server));
    EXPECT_TRUE(result.error().Message().starts_with(want)) << result.error().Message();
    EXPECT_EQ(result.error().Message().find("SECRET"), std::string::npos);
    // A node's error keeps its message whole and its code apart.
    EXPECT_EQ(result.error().Is(errors::Kind::kRpc), c.code.has_value());
    if (c.code) {
      EXPECT_EQ(result.error().Message(), want);
      EXPECT_EQ(result.error().code(), *c.code);
    }
  }
}

long maxResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(HttpClient, OversizedReplyIsCutOffWithoutBufferingIt) {
  constexpr std::size_t kReplyBytes = 200u << 20;
  struct Case {
    bool chunked;
    rpc::Options options;
  } cases[] = {
      {false, {}},                          // Content-Length over the default limit
      {true, {.maxReplyBytes = 1u << 20}},  // no length given: the limit stops the stream
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i));
    std::promise<std::size_t> sentBytes;
    auto sentTotal = sentBytes.get_future();
    FaultServer server([&](Socket& socket) {
      std::size_t sent = 0;
      boost::beast::flat_buffer buffer;
      if (rpctest::ReadRequest(socket, buffer)) {
        std::string head = "HTTP/1.1 200 OK\r\n";
        head += c.chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                          : "Content-Length: " + std::to_string(kReplyBytes) + "\r\n\r\n";
        std::string piece(64u << 10, ' ');
        if (c.chunked) piece = "10000\r\n" + piece + "\r\n";
        // The header and the first piece of the body go out in one write.
        std::string first = head + piece;
        boost::system::error_code ec;
        sent += boost::asio::write(socket, boost::asio::buffer(first), ec);
        for (std::size_t body = 64u << 10; body < kReplyBytes && !ec; body += 64u << 10) {
          sent += boost::asio::write(socket, boost::asio::buffer(piece), ec);
        }
      }
      sentBytes.set_value(sent);
    });
    long before = maxResidentKiB();
    auto client = rpc::Client::Dial(server.Url(), c.options);
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    auto result = (*client)->Call("eth_getLogs", json::array());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Message(), postPrefix(server) + "reply exceeds the limit of " +
                                            std::to_string(c.options.maxReplyBytes) + " bytes");
    // The client dropped the connection instead of draining the reply, and kept little of it.
    EXPECT_LT(sentTotal.get(), kReplyBytes);
    EXPECT_LT(maxResidentKiB() - before, 64L << 10);
  }
}

TEST(HttpClient, ServerThatNeverAnswersEndsTheCallOnlyWhenItCloses) {
  std::atomic<int> requests = 0;
  FaultServer server([&](Socket& socket) {
    boost::beast::flat_buffer buffer;
    if (!rpctest::ReadRequest(socket, buffer)) return;
    ++requests;
    // The server closes well before the request's deadline.
    std::this_thread::sleep_for(300ms);
  });
  auto client = rpc::Client::Dial(urlWithSecrets(server), kOneTry);
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  auto result = (*client)->Call("eth_blockNumber", json::array());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(), postPrefix(server) + "EOF");
  client->reset();
  EXPECT_EQ(requests, 1);  // a request that went out is never sent again
  EXPECT_EQ(server.connections(), 1);
}

TEST(HttpClient, IdleConnectionClosedByTheServerIsReopenedBeforeSending) {
  std::promise<void> closed;
  int accepted = 0;
  FaultServer server([&](Socket& socket) {
    if (++accepted > 1) return serveReplies(socket, "0x2");
    // Answer one request with keep-alive, then close while the client is idle.
    boost::beast::flat_buffer buffer;
    if (auto request = rpctest::ReadRequest(socket, buffer)) {
      rpctest::WriteRaw(socket,
                        rpctest::HttpResponse(
                            200, "OK", rpctest::Reply(rpctest::RequestId(request->body()), "0x1")));
    }
    socket.close();
    closed.set_value();
  });
  auto client = rpc::Client::Dial(server.Url());
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  auto first = (*client)->Call("eth_blockNumber", json::array());
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  closed.get_future().wait();
  std::this_thread::sleep_for(50ms);  // let the FIN reach the client's socket
  auto second = (*client)->Call("eth_blockNumber", json::array());
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(*second, "0x2");
  EXPECT_EQ(server.connections(), 2);
}

TEST(HttpClient, RefusedConnectionNamesOnlySchemeHostAndPort) {
  std::string port = std::to_string(testsupport::FreePort());
  auto client = rpc::Client::Dial(
      "http://user:SECRETPASS@127.0.0.1:" + port + std::string(kSecretTarget), kOneTry);
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  auto result = (*client)->Call("eth_blockNumber", json::array());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(), "Post \"http://127.0.0.1:" + port +
                                          "\": dial tcp 127.0.0.1:" + port +
                                          ": connect: Connection refused");
}

}  // namespace

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "lib/errors/errors.hpp"
#include "lib/rpc/rpc.hpp"
#include "tests/rpc/fault_server.hpp"

namespace {

using nlohmann::json;
using rpctest::FaultServer;
using rpctest::Socket;
namespace websocket = boost::beast::websocket;
using rpctest::SendText;
using rpctest::WebSocket;

/// Completes the WebSocket handshake and hands each request message, parsed, to `answer`.
FaultServer::Handler webSocketServer(std::function<void(WebSocket&, const json&)> answer) {
  return rpctest::ServeWebSocket(
      [answer = std::move(answer)](WebSocket& ws, const std::string& message) {
        answer(ws, json::parse(message));
      });
}

// Each test runs with a lone client and with clients that share their connection (a pipeline),
// which must behave alike for one request at a time.
class WebSocketClient : public ::testing::TestWithParam<bool> {
 protected:
  rpc::Options options(rpc::Options base = {}) const {
    if (GetParam()) base.pipeline = rpc::NewPipeline();
    return base;
  }
};

INSTANTIATE_TEST_SUITE_P(LoneAndPipelined, WebSocketClient, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "Pipelined" : "Lone"; });

TEST_P(WebSocketClient, SkipsNotificationsAndOtherIdsUntilItsReply) {
  std::vector<json> seen;
  FaultServer server(webSocketServer([&](WebSocket& ws, const json& request) {
    seen.push_back(request);
    uint64_t id = request["id"];
    SendText(ws, R"({"jsonrpc":"2.0","method":"eth_subscription","params":{"subscription":"0x9",)"
                 R"("result":{"number":"0x5"}}})");
    SendText(ws, rpctest::Reply(id + 100, "0xbad"));
    SendText(ws, rpctest::Reply(id, "0x" + std::to_string(id)));
  }));
  auto client = rpc::Client::Dial(server.Url("ws", "/ws/SECRETKEY"), options());
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  EXPECT_EQ(server.connections(), 1);  // the handshake happens in Dial

  for (uint64_t id : {1u, 2u}) {
    auto result = (*client)->Call("eth_chainId", json::array());
    ASSERT_TRUE(result.has_value()) << result.error().Message();
    EXPECT_EQ(*result, "0x" + std::to_string(id));
  }
  client->reset();
  EXPECT_EQ(server.connections(), 1);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(
      seen[1],
      (json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "eth_chainId"}, {"params", json::array()}}));
}

TEST_P(WebSocketClient, BrokenConversationsFailTheCallAndTheNextCallReconnects) {
  struct Case {
    std::function<void(WebSocket&, uint64_t id)> fault;
    std::string want;  // the error text after `websocket "ws://127.0.0.1:port": `
  } cases[] = {
      {[](WebSocket& ws, uint64_t) { SendText(ws, std::string(4096, ' ')); },
       "reply exceeds the limit of 1024 bytes"},
      {[](WebSocket& ws, uint64_t) {
         boost::system::error_code ignored;
         ws.close({websocket::close_code::going_away, "node restarting"}, ignored);
       },
       "websocket: close 1001 node restarting"},
      {[](WebSocket& ws, uint64_t) { ws.next_layer().close(); }, "unexpected EOF"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    int accepted = 0;
    FaultServer server([&](Socket& socket) {
      bool faulty = ++accepted == 1;
      webSocketServer([&](WebSocket& ws, const json& request) {
        if (faulty) return cases[i].fault(ws, request["id"]);
        SendText(ws, rpctest::Reply(request["id"], "0x1"));
      })(socket);
    });
    auto client = rpc::Client::Dial(server.Url("ws", "/SECRETKEY"),
                                    options({.maxReplyBytes = 1024, .retry = {.maxTries = 1}}));
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    auto failed = (*client)->Call("eth_blockNumber", json::array());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().Message(),
              "websocket \"" + server.Url("ws", "") + "\": " + cases[i].want);
    auto next = (*client)->Call("eth_blockNumber", json::array());
    ASSERT_TRUE(next.has_value()) << next.error().Message();
    EXPECT_EQ(*next, "0x1");
    EXPECT_EQ(server.connections(), 2);
  }
}

TEST_P(WebSocketClient, DeclinedHandshakeFailsTheDial) {
  FaultServer server([](Socket& socket) {
    boost::beast::flat_buffer buffer;
    if (rpctest::ReadRequest(socket, buffer)) {
      rpctest::WriteRaw(socket, rpctest::HttpResponse(401, "Unauthorized", "bad key"));
    }
  });
  auto client = rpc::Client::Dial(server.Url("ws", "/SECRETKEY"), options());
  ASSERT_FALSE(client.has_value());
  EXPECT_TRUE(client.error().Message().starts_with("dial \"" + server.Url("ws", "") +
                                                   "\": websocket: bad handshake"))
      << client.error().Message();
}

// Clients of one pipeline: what they send goes out on one connection together.
class PipelinedClients : public ::testing::Test {
 protected:
  // `n` clients of `url` on one pipeline.
  std::vector<std::unique_ptr<rpc::Client>> dial(const std::string& url, int n,
                                                 rpc::Options options = {}) {
    options.pipeline = rpc::NewPipeline();
    std::vector<std::unique_ptr<rpc::Client>> clients;
    for (int i = 0; i < n; ++i) {
      auto client = rpc::Client::Dial(url, options);
      EXPECT_TRUE(client.has_value()) << client.error().Message();
      if (client) clients.push_back(std::move(*client));
    }
    return clients;
  }
};

// Three requests in flight at once, one of them a batch, answered in the reverse order: each
// caller gets its own answers, and the ids never repeat on the connection.
TEST_F(PipelinedClients, RepliesInAnyOrderReachTheirOwnCallers) {
  std::vector<json> received;
  FaultServer server(webSocketServer([&](WebSocket& ws, const json& request) {
    received.push_back(request);
    if (received.size() < 3) return;
    for (auto it = received.rbegin(); it != received.rend(); ++it) {
      if (!it->is_array()) {
        SendText(ws, rpctest::Reply((*it)["id"], (*it)["params"][0]));
        continue;
      }
      json replies = json::array();
      for (auto element = it->rbegin(); element != it->rend(); ++element) {
        replies.push_back(json::parse(rpctest::Reply((*element)["id"], (*element)["params"][0])));
      }
      SendText(ws, replies.dump());
    }
  }));
  auto clients = dial(server.Url("ws"), 3);
  ASSERT_EQ(clients.size(), 3u);

  json single[2];
  std::vector<rpc::Request> batch{{"echo", json::array({"b1"})}, {"echo", json::array({"b2"})}};
  std::vector<std::string> batchResults;
  {
    std::vector<std::jthread> callers;
    for (std::size_t i = 0; i < 2; ++i) {
      callers.emplace_back([&, i] {
        auto result = clients[i]->Call("echo", json::array({"c" + std::to_string(i)}));
        single[i] = result ? *result : json("error: " + result.error().Message());
      });
    }
    callers.emplace_back([&] {
      auto results = clients[2]->CallBatch(batch);
      if (!results) return batchResults.push_back("error: " + results.error().Message());
      for (auto& r : *results) batchResults.push_back(r ? r->get<std::string>() : "failed");
    });
  }
  EXPECT_EQ(single[0], "c0");
  EXPECT_EQ(single[1], "c1");
  EXPECT_EQ(batchResults, (std::vector<std::string>{"b1", "b2"}));
  EXPECT_EQ(server.connections(), 1);
  std::vector<uint64_t> ids;
  for (const json& request : received) {
    if (!request.is_array()) ids.push_back(request["id"]);
    for (const json& element : request.is_array() ? request : json::array()) {
      ids.push_back(element["id"]);
    }
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << json(ids).dump();
}

// A request whose reply never comes times out alone: the others are answered on the same
// connection meanwhile and after it, and its late reply is skipped.
TEST_F(PipelinedClients, ARequestThatTimesOutLeavesTheOthersAnswered) {
  std::mutex mutex;
  std::optional<uint64_t> slowId;
  FaultServer server(webSocketServer([&](WebSocket& ws, const json& request) {
    std::lock_guard lock(mutex);
    if (request["method"] == "slow") {
      slowId = request["id"].get<uint64_t>();
      return;
    }
    if (slowId && request["params"][0] == "after") SendText(ws, rpctest::Reply(*slowId, "late"));
    SendText(ws, rpctest::Reply(request["id"], request["params"][0]));
  }));
  auto clients = dial(server.Url("ws"), 2,
                      {.requestTimeout = std::chrono::milliseconds(500), .retry = {.maxTries = 1}});
  ASSERT_EQ(clients.size(), 2u);

  std::optional<errors::Result<json>> slow;
  std::jthread slowCaller([&] { slow = clients[0]->Call("slow", json::array()); });
  // Answered while the slow request waits: once it is at the server, so that the connection is
  // heard from after it went out.
  const auto arrived = [&] {
    std::lock_guard lock(mutex);
    return slowId.has_value();
  };
  while (!arrived()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int i = 0; i < 3; ++i) {
    auto fast = clients[1]->Call("fast", json::array({"during"}));
    ASSERT_TRUE(fast.has_value()) << fast.error().Message();
    EXPECT_EQ(*fast, "during");
  }
  slowCaller.join();
  ASSERT_TRUE(slow.has_value());
  ASSERT_FALSE(slow->has_value());
  EXPECT_TRUE(slow->error().Is(errors::Kind::kTimeout)) << slow->error().Message();
  EXPECT_EQ(slow->error().Message(),
            "websocket \"" + server.Url("ws", "") + "\": timed out after 500ms");

  auto after = clients[1]->Call("fast", json::array({"after"}));
  ASSERT_TRUE(after.has_value()) << after.error().Message();
  EXPECT_EQ(*after, "after");
  EXPECT_EQ(server.connections(), 1);
}

// A connection that drops with requests in flight fails each of them with the drop's reason;
// the next request opens a new connection.
TEST_F(PipelinedClients, ADropFailsEveryRequestInFlightAndTheNextReconnects) {
  int accepted = 0;
  std::vector<json> received;
  FaultServer server([&](Socket& socket) {
    const bool dropping = ++accepted == 1;
    webSocketServer([&](WebSocket& ws, const json& request) {
      if (!dropping) return SendText(ws, rpctest::Reply(request["id"], "0x1"));
      received.push_back(request);
      if (received.size() == 2) ws.next_layer().close();
    })(socket);
  });
  auto clients = dial(server.Url("ws"), 2, {.retry = {.maxTries = 1}});
  ASSERT_EQ(clients.size(), 2u);

  std::optional<errors::Result<json>> results[2];
  {
    std::vector<std::jthread> callers;
    for (std::size_t i = 0; i < 2; ++i) {
      callers.emplace_back(
          [&, i] { results[i] = clients[i]->Call("eth_blockNumber", json::array()); });
    }
  }
  for (auto& result : results) {
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().Message(),
              "websocket \"" + server.Url("ws", "") + "\": unexpected EOF");
    EXPECT_TRUE(result->error().Is(errors::Kind::kTransport));
  }
  for (auto& client : clients) {
    auto next = client->Call("eth_blockNumber", json::array());
    ASSERT_TRUE(next.has_value()) << next.error().Message();
    EXPECT_EQ(*next, "0x1");
  }
  EXPECT_EQ(server.connections(), 2);
}

// Messages that do not name their request alone: a reply over the limit fails the request whose
// id its start carries, whose reader is handed what came (the other one fails as dropped, to be
// tried again), and a batch refused with a null id goes to the batch, not to the single request
// that has waited longer.
TEST_F(PipelinedClients, RepliesThatNameNoOneElseReachTheRightRequest) {
  struct Case {
    std::string name;
    std::function<void(WebSocket&, uint64_t singleId)> answer;  // once both requests are in
    std::string single;  // what the single request ends with: its error text, or its result
    json read;           // what its reader was handed (of an array: the first element)
    std::string batch;   // what the batch ends with
  } cases[] = {
      {"reply over the limit",
       [](WebSocket& ws, uint64_t id) {
         SendText(ws, rpctest::Reply(id, json::array({"first", std::string(2000, 'a')})));
       },
       "error: reply exceeds the limit of 1024 bytes", "first",
       "error: connection closed after another reply exceeded the limit"},
      {"batch refused with a null id",
       [](WebSocket& ws, uint64_t id) {
         SendText(ws, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,)"
                      R"("message":"batch requests are not supported"}})");
         SendText(ws, rpctest::Reply(id, "single"));
       },
       "", "single", "error: batch refused: batch requests are not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::optional<uint64_t> singleId;
    FaultServer server(webSocketServer([&](WebSocket& ws, const json& request) {
      std::lock_guard lock(mutex);
      if (!request.is_array()) {
        singleId = request["id"].get<uint64_t>();
      } else {
        c.answer(ws, *singleId);
      }
    }));
    auto clients = dial(server.Url("ws"), 2, {.maxReplyBytes = 1024, .retry = {.maxTries = 1}});
    ASSERT_EQ(clients.size(), 2u);
    // An error's text after the endpoint's name, if it has one.
    const auto text = [](const errors::Error& e) {
      const std::string message = e.Message();
      const std::size_t named = message.find("\": ");
      return "error: " + (named == std::string::npos ? message : message.substr(named + 3));
    };
    std::string single;
    rpc::TreeReader reader;  // a streamed call, as eth_getLogs is
    std::jthread first([&] {
      auto result = clients[0]->Call("eth_getLogs", json::array(), reader);
      if (!result) single = text(result.error());
    });
    const auto arrived = [&] {
      std::lock_guard lock(mutex);
      return singleId.has_value();
    };
    while (!arrived()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::vector<rpc::Request> requests{{"eth_chainId", json::array()}};
    auto batch = clients[1]->CallBatch(requests);
    first.join();
    EXPECT_EQ(single, c.single);
    EXPECT_EQ(reader.value().is_array() ? reader.value()[0] : reader.value(), c.read);
    ASSERT_FALSE(batch.has_value());
    EXPECT_EQ(text(batch.error()), c.batch);
  }
}

}  // namespace

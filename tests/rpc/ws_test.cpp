#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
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
// id its start carries, whose reader is handed what came (the other one fails as dropped). A
// message that names no request goes to the request in flight when it is the only one (a batch
// refused with a null id); with two in flight it may be either's, so both fail as dropped and are
// sent again, while notifications and replies to ids no longer waited for are skipped.
TEST_F(PipelinedClients, RepliesThatNameNoOneElseReachTheRightRequest) {
  const std::string nullIdError = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,)"
                                  R"("message":"batch requests are not supported"}})";
  struct Case {
    std::string name;
    bool single;  // a streamed single request is in flight when the batch goes out
    int tries;
    // Sent when the batch comes for the first time, before the answers (if `answer`).
    std::function<void(WebSocket&, uint64_t singleId)> first;
    bool answer;         // then each request is answered
    std::string result;  // the single request's error text, empty when it succeeds
    json read;           // what its reader was handed (of an array: the first element)
    std::string batch;   // what the batch ends with: its error text, or its result
    int sent;            // requests that reached the server
  } cases[] = {
      {"reply over the limit", true, 1,
       [](WebSocket& ws, uint64_t id) {
         SendText(ws, rpctest::Reply(id, json::array({"first", std::string(2000, 'a')})));
       },
       false, "error: reply exceeds the limit of 1024 bytes", "first",
       "error: connection closed after another reply exceeded the limit", 2},
      {"null id, the batch alone in flight", false, 2,
       [&](WebSocket& ws, uint64_t) { SendText(ws, nullIdError); }, false, "", nullptr,
       "error: batch refused: batch requests are not supported", 1},
      {"null id, two in flight", true, 2,
       [&](WebSocket& ws, uint64_t) { SendText(ws, nullIdError); }, true, "", "single", "0x1", 4},
      {"not JSON, two in flight", true, 2,
       [](WebSocket& ws, uint64_t) { SendText(ws, "<html>502 Bad Gateway</html>"); }, true, "",
       "single", "0x1", 4},
      {"notification and unknown id, two in flight", true, 1,
       [](WebSocket& ws, uint64_t id) {
         SendText(ws, R"({"jsonrpc":"2.0","method":"eth_subscription","params":{}})");
         SendText(ws, rpctest::Reply(id + 1000, "late"));
       },
       true, "", "single", "0x1", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::optional<uint64_t> singleId;
    int sent = 0;
    bool batchSeen = false;
    FaultServer server(webSocketServer([&](WebSocket& ws, const json& request) {
      std::lock_guard lock(mutex);
      ++sent;
      if (!request.is_array()) {
        // The first try waits for the batch; a second one is answered at once.
        if (singleId) SendText(ws, rpctest::Reply(request["id"], "single"));
        singleId = request["id"].get<uint64_t>();
        return;
      }
      if (!std::exchange(batchSeen, true)) {
        c.first(ws, singleId.value_or(0));
        if (!c.answer) return;
        if (c.single) SendText(ws, rpctest::Reply(*singleId, "single"));
      }
      SendText(ws, json::array({json::parse(rpctest::Reply(request[0]["id"], "0x1"))}).dump());
    }));
    auto clients = dial(server.Url("ws"), 2,
                        {.maxReplyBytes = 1024,
                         .retry = {.base = std::chrono::milliseconds(1), .maxTries = c.tries}});
    ASSERT_EQ(clients.size(), 2u);
    // An error's text after the endpoint's name, if it has one.
    const auto text = [](const errors::Error& e) {
      const std::string message = e.Message();
      const std::size_t named = message.find("\": ");
      return "error: " + (named == std::string::npos ? message : message.substr(named + 3));
    };
    std::string single;
    rpc::TreeReader reader;  // a streamed call, as eth_getLogs is
    std::optional<std::jthread> first;
    if (c.single) {
      first.emplace([&] {
        auto result = clients[0]->Call("eth_getLogs", json::array(), reader);
        if (!result) single = text(result.error());
      });
      const auto arrived = [&] {
        std::lock_guard lock(mutex);
        return singleId.has_value();
      };
      while (!arrived()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<rpc::Request> requests{{"eth_chainId", json::array()}};
    auto batch = clients[1]->CallBatch(requests);
    first.reset();
    EXPECT_EQ(single, c.result);
    EXPECT_EQ(reader.value().is_array() ? reader.value()[0] : reader.value(), c.read);
    if (!batch) {
      EXPECT_EQ(text(batch.error()), c.batch);
    } else {
      ASSERT_EQ(batch->size(), 1u);
      ASSERT_TRUE((*batch)[0].has_value()) << (*batch)[0].error().Message();
      EXPECT_EQ((*batch)[0]->dump(), json(c.batch).dump());
    }
    std::lock_guard lock(mutex);
    EXPECT_EQ(sent, c.sent);
  }
}

// A reader whose first Begin() waits until `ready` holds (a caller slow to decode).
class SlowReader final : public rpc::ResultReader {
 public:
  explicit SlowReader(std::function<bool()> ready) : ready_(std::move(ready)) {}
  void Begin() override {
    if (std::exchange(first_, false)) {
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (!ready_() && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    tree_.Begin();
  }
  errors::Result<void> On(const rpc::Event& event) override { return tree_.On(event); }
  errors::Result<void> End() override { return tree_.End(); }
  json& value() { return tree_.value(); }

 private:
  std::function<bool()> ready_;
  bool first_ = true;
  rpc::TreeReader tree_;
};

// A node that floods the connection with messages that no request waits for, faster than the
// request decodes them, gets the connection closed once it holds more than a bounded count or
// size of them: the request fails as dropped and is answered on a new connection.
TEST_F(PipelinedClients, AFloodOfMessagesForNoRequestClosesTheConnection) {
  struct Case {
    std::string name;
    int count;
    std::string message;
  } cases[] = {
      {"many notifications", 3000,
       R"({"jsonrpc":"2.0","method":"eth_subscription","params":{"result":"0x1"}})"},
      {"large replies to an unknown id", 200, rpctest::Reply(999'999, std::string(60'000, 'a'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> accepted = 0;
    std::atomic<bool> firstClosed = false;
    FaultServer server([&](Socket& socket) {
      const bool flooding = ++accepted == 1;
      bool flooded = false;
      webSocketServer([&](WebSocket& ws, const json& request) {
        if (!flooding) return SendText(ws, rpctest::Reply(request["id"], "0x1"));
        if (std::exchange(flooded, true)) return;
        for (int i = 0; i < c.count; ++i) SendText(ws, c.message);
      })(socket);
      // The client closed the connection (or gave up on it).
      if (flooding) firstClosed = true;
    });
    auto clients = dial(server.Url("ws"), 1,
                        {.maxReplyBytes = 64 << 10,
                         .requestTimeout = std::chrono::seconds(2),
                         .retry = {.base = std::chrono::milliseconds(1), .maxTries = 2}});
    ASSERT_EQ(clients.size(), 1u);
    // The caller decodes nothing until the flooded connection is gone.
    SlowReader reader([&] { return firstClosed.load(); });
    auto result = clients[0]->Call("eth_getLogs", json::array(), reader);
    ASSERT_TRUE(result.has_value()) << result.error().Message();
    EXPECT_EQ(reader.value(), "0x1");
    EXPECT_TRUE(firstClosed);
    EXPECT_EQ(server.connections(), 2);
  }
}

}  // namespace

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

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

TEST(WebSocketClient, SkipsNotificationsAndOtherIdsUntilItsReply) {
  std::vector<json> seen;
  FaultServer server(webSocketServer([&](WebSocket& ws, const json& request) {
    seen.push_back(request);
    uint64_t id = request["id"];
    SendText(ws, R"({"jsonrpc":"2.0","method":"eth_subscription","params":{"subscription":"0x9",)"
                 R"("result":{"number":"0x5"}}})");
    SendText(ws, rpctest::Reply(id + 100, "0xbad"));
    SendText(ws, rpctest::Reply(id, "0x" + std::to_string(id)));
  }));
  auto client = rpc::Client::Dial(server.Url("ws", "/ws/SECRETKEY"));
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

TEST(WebSocketClient, BrokenConversationsFailTheCallAndTheNextCallReconnects) {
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
                                    {.maxReplyBytes = 1024, .retry = {.maxTries = 1}});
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

TEST(WebSocketClient, DeclinedHandshakeFailsTheDial) {
  FaultServer server([](Socket& socket) {
    boost::beast::flat_buffer buffer;
    if (rpctest::ReadRequest(socket, buffer)) {
      rpctest::WriteRaw(socket, rpctest::HttpResponse(401, "Unauthorized", "bad key"));
    }
  });
  auto client = rpc::Client::Dial(server.Url("ws", "/SECRETKEY"));
  ASSERT_FALSE(client.has_value());
  EXPECT_TRUE(client.error().Message().starts_with("dial \"" + server.Url("ws", "") +
                                                   "\": websocket: bad handshake"))
      << client.error().Message();
}

}  // namespace

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/eth/jsonrpc.hpp"
#include "lib/rpc/rpc.hpp"
#include "tests/support/process.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A fresh anvil node (chain 31337, at block 0) on a free loopback port for each test.
class AnvilNode : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* anvil = std::getenv("SCANNER_TEST_ANVIL");
    ASSERT_NE(anvil, nullptr) << "SCANNER_TEST_ANVIL is not set";
    testsupport::ProcessOptions options;
    options.argv = {anvil, "--port", port};
    node = std::make_unique<testsupport::Process>(options);
    ASSERT_TRUE(node->WaitForStdout("Listening on", 60s)) << node->Stdout() << node->Stderr();
  }

  const std::string port = std::to_string(testsupport::FreePort());
  std::unique_ptr<testsupport::Process> node;
};

TEST_F(AnvilNode, AnswersOverHttpAndWebSocket) {
  for (const char* scheme : {"http", "ws"}) {
    SCOPED_TRACE(scheme);
    auto client = rpc::Client::Dial(std::string(scheme) + "://127.0.0.1:" + port);
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    auto chainId = (*client)->Call("eth_chainId", json::array());
    ASSERT_TRUE(chainId.has_value()) << chainId.error().Message();
    EXPECT_EQ(*chainId, "0x7a69");  // anvil's default chain, 31337
    auto block = (*client)->Call("eth_blockNumber", json::array());
    ASSERT_TRUE(block.has_value()) << block.error().Message();
    EXPECT_EQ(*block, "0x0");
    auto unknown = (*client)->Call("eth_noSuchMethod", json::array());
    ASSERT_FALSE(unknown.has_value());
    // The node's own message and code (anvil answers -32601 over HTTP, -32602 over WebSocket).
    EXPECT_TRUE(unknown.error().Is(errors::Kind::kRpc)) << unknown.error().Message();
    EXPECT_TRUE(unknown.error().code() <= -32600 && unknown.error().code() >= -32699)
        << unknown.error().code();
    EXPECT_FALSE(unknown.error().Message().empty());
    EXPECT_EQ(unknown.error().Message().find("(code"), std::string::npos)
        << unknown.error().Message();
  }
}

TEST_F(AnvilNode, AnswersABatchOfCallsOverHttpAndWebSocket) {
  // The identity precompile (address 4) returns its input: each call's reply shows which input
  // it answers, so replies matched to the wrong request would show.
  eth::Address identity{};
  identity[19] = 4;
  for (const char* scheme : {"http", "ws"}) {
    SCOPED_TRACE(scheme);
    auto client = rpc::Client::Dial(std::string(scheme) + "://127.0.0.1:" + port);
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    constexpr std::size_t kCalls = 20;
    std::vector<rpc::Request> batch;
    for (std::size_t i = 0; i < kCalls; ++i) {
      eth::Bytes input(i + 1, static_cast<uint8_t>(i));
      batch.push_back({std::string(eth::kCall), eth::CallParams(identity, input)});
    }
    // One element the node refuses on its own: the others still succeed.
    batch.push_back(
        {std::string(eth::kCall), json::array({json::object({{"to", "0x12"}}), "latest"})});
    auto outcomes = (*client)->CallBatch(batch);
    ASSERT_TRUE(outcomes.has_value()) << outcomes.error().Message();
    ASSERT_EQ(outcomes->size(), batch.size());
    for (std::size_t i = 0; i < kCalls; ++i) {
      ASSERT_TRUE((*outcomes)[i].has_value()) << i << ": " << (*outcomes)[i].error().Message();
      EXPECT_EQ(eth::DecodeBytes(*(*outcomes)[i]).value(),
                eth::Bytes(i + 1, static_cast<uint8_t>(i)))
          << i;
    }
    ASSERT_FALSE(outcomes->back().has_value());
    EXPECT_TRUE(outcomes->back().error().Is(errors::Kind::kRpc))
        << outcomes->back().error().Message();
  }
}

}  // namespace

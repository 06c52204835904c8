#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/rpc/rpc.hpp"
#include "tests/support/process.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(AnvilNode, AnswersOverHttpAndWebSocket) {
  const char* anvil = std::getenv("SCANNER_TEST_ANVIL");
  ASSERT_NE(anvil, nullptr) << "SCANNER_TEST_ANVIL is not set";
  std::string port = std::to_string(testsupport::FreePort());
  testsupport::ProcessOptions options;
  options.argv = {anvil, "--port", port};
  testsupport::Process node(options);
  ASSERT_TRUE(node.WaitForStdout("Listening on", 60s)) << node.Stdout() << node.Stderr();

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
    EXPECT_TRUE(std::regex_search(unknown.error().Message(), std::regex(R"(. \(code -326\d\d\)$)")))
        << unknown.error().Message();
  }
}

}  // namespace

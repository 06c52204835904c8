#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/rpc/rpc.hpp"

namespace {

using nlohmann::json;

TEST(DecodeReply, ReturnsTheResultOfAValidEnvelope) {
  struct Case {
    const char* body;
    json want;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"result":"0x1a"})", "0x1a"},
      // Type checks of results belong to the callers: a number comes back as a number.
      {R"({"jsonrpc":"2.0","id":7,"result":26})", 26},
      {R"({"jsonrpc":"2.0","id":7,"result":null})", nullptr},
      {R"({"result":[{"a":1}],"id":7,"jsonrpc":"2.0"})", json::array({{{"a", 1}}})},
      {R"( {"jsonrpc":"2.0","id":7,"result":{},"error":null} )", json::object()},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("case " + std::to_string(i) + ": " + cases[i].body);
    auto result = rpc::DecodeReply(cases[i].body, 7);
    ASSERT_TRUE(result.has_value()) << result.error().Message();
    EXPECT_EQ(*result, cases[i].want);
  }
}

TEST(DecodeReply, RejectsBrokenEnvelopesAndPassesNodeErrorsOn) {
  struct Case {
    const char* body;
    const char* error;  // the whole error text
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"header not found"}})",
       "header not found (code -32000)"},
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})",
       "parse error (code -32700)"},
      {R"({"jsonrpc":"2.0","id":7,"error":{"code":3,"message":"execution reverted","data":"0x"}})",
       "execution reverted (code 3)"},
      {R"({"jsonrpc":"2.0","id":7})", "invalid JSON-RPC reply: no \"result\" or \"error\""},
      {R"({"jsonrpc":"2.0","id":7,"error":null})",
       "invalid JSON-RPC reply: no \"result\" or \"error\""},
      {R"({"jsonrpc":"1.0","id":7,"result":"0x1"})",
       "invalid JSON-RPC reply: \"jsonrpc\" is not \"2.0\""},
      {R"({"id":7,"result":"0x1"})", "invalid JSON-RPC reply: \"jsonrpc\" is not \"2.0\""},
      {R"({"jsonrpc":"2.0","id":8,"result":"0x1"})",
       "invalid JSON-RPC reply: \"id\" does not match the request"},
      {R"({"jsonrpc":"2.0","id":"7","result":"0x1"})",
       "invalid JSON-RPC reply: \"id\" does not match the request"},
      {R"({"jsonrpc":"2.0","id":7.0,"result":"0x1"})",
       "invalid JSON-RPC reply: \"id\" does not match the request"},
      {R"({"jsonrpc":"2.0","id":null,"result":"0x1"})",
       "invalid JSON-RPC reply: \"id\" does not match the request"},
      {R"({"jsonrpc":"2.0","id":8,"error":{"code":1,"message":"x"}})",
       "invalid JSON-RPC reply: \"id\" does not match the request"},
      {R"({"jsonrpc":"2.0","result":"0x1"})", "invalid JSON-RPC reply: no \"id\""},
      {R"({"jsonrpc":"2.0","id":7,"error":"boom"})",
       "invalid JSON-RPC reply: \"error\" is not an object"},
      {R"({"jsonrpc":"2.0","id":7,"error":{"message":"boom"}})",
       "invalid JSON-RPC reply: \"error\" lacks an integer \"code\" or a string \"message\""},
      {R"({"jsonrpc":"2.0","id":7,"error":{"code":1,"message":5}})",
       "invalid JSON-RPC reply: \"error\" lacks an integer \"code\" or a string \"message\""},
      {R"([{"jsonrpc":"2.0","id":7,"result":"0x1"}])", "invalid JSON-RPC reply: not a JSON object"},
      {"\"0x1\"", "invalid JSON-RPC reply: not a JSON object"},
      {"", "invalid JSON-RPC reply: empty body"},
      {" \r\n", "invalid JSON-RPC reply: empty body"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("case " + std::to_string(i) + ": " + cases[i].body);
    auto result = rpc::DecodeReply(cases[i].body, 7);
    ASSERT_FALSE(result.has_value()) << result->dump();
    EXPECT_EQ(result.error().Message(), cases[i].error);
  }
}

TEST(DecodeReply, RejectsTextThatIsNotJson) {
  const char* bodies[] = {
      "{not json",
      R"({"jsonrpc":"2.0","id":7,"res)",  // a body cut short
      R"({"jsonrpc":"2.0","id":7,"result":"0x1"} trailing)",
      "<html>Bad Gateway</html>",
      "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":\"\xff\"}",
      "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[",
  };
  for (std::size_t i = 0; i < std::size(bodies); ++i) {
    SCOPED_TRACE("case " + std::to_string(i) + ": " + bodies[i]);
    auto result = rpc::DecodeReply(bodies[i], 7);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().Message().starts_with("invalid JSON-RPC reply: "))
        << result.error().Message();
    EXPECT_EQ(result.error().Message().find("json.exception"), std::string::npos);
  }
}

}  // namespace

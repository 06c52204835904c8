#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
    std::string error;                 // the whole error text
    std::optional<int64_t> code = {};  // the node's code, for a JSON-RPC error object
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"header not found"}})",
       "header not found", -32000},
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})",
       "parse error", -32700},
      {R"({"jsonrpc":"2.0","id":7,"error":{"code":3,"message":"execution reverted","data":"0x"}})",
       "execution reverted", 3},
      // The message is kept exactly as sent: blanks, escapes, line breaks and all.
      {R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":" bad\tparams\n\u00e9 (x) "}})",
       " bad\tparams\n\u00e9 (x) ", -32602},
      {R"({"jsonrpc":"2.0","id":7,"error":{"code":0,"message":""}})", "", 0},
      {R"({"jsonrpc":"2.0","id":7,"error":{"code":-9223372036854775808,"message":"m"}})", "m",
       INT64_MIN},
      {R"({"jsonrpc":"2.0","id":7,"error":{"code":9223372036854775808,"message":"m"}})",
       "invalid JSON-RPC reply: \"error\" has a \"code\" beyond the signed 64-bit range"},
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
      // A result read before its id is dropped when the id does not match.
      {R"({"result":"0x1","jsonrpc":"2.0","id":8})",
       "invalid JSON-RPC reply: \"id\" does not match the request"},
      {R"({"jsonrpc":"2.0","id":7,"result":"0x1","result":"0x2"})",
       "invalid JSON-RPC reply: \"result\" appears twice"},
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
    EXPECT_EQ(result.error().Is(errors::Kind::kRpc), cases[i].code.has_value());
    if (cases[i].code) {
      EXPECT_EQ(result.error().code(), *cases[i].code);
    }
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

TEST(DecodeReply, LimitsTheNestingToSixtyFourLevels) {
  auto nested = [](int levels) {
    return R"({"jsonrpc":"2.0","id":7,"result":)" + std::string(static_cast<size_t>(levels), '[') +
           std::string(static_cast<size_t>(levels), ']') + "}";
  };
  // The envelope is one level: 63 in the result make 64.
  auto deepest = rpc::DecodeReply(nested(63), 7);
  ASSERT_TRUE(deepest.has_value()) << deepest.error().Message();
  auto deeper = rpc::DecodeReply(nested(64), 7);
  ASSERT_FALSE(deeper.has_value());
  EXPECT_EQ(deeper.error().Message(), "invalid JSON-RPC reply: nested deeper than 64 levels");
  EXPECT_TRUE(deeper.error().Is(errors::Kind::kInvalidReply));
}

TEST(DecodeBatchReply, MatchesRepliesByIdInAnyOrder) {
  // Three requests with ids 1, 2 and 3; each case names the outcome of each: a result (JSON
  // text) or "!" and the start of the error text.
  struct Case {
    const char* body;
    std::vector<std::string> want;
  } cases[] = {
      {R"([{"jsonrpc":"2.0","id":3,"result":"c"},{"jsonrpc":"2.0","id":1,"result":"a"},)"
       R"({"jsonrpc":"2.0","id":2,"result":"b"}])",
       {R"("a")", R"("b")", R"("c")"}},
      {R"([{"jsonrpc":"2.0","id":3,"result":"c"},{"jsonrpc":"2.0","id":1,"result":"a"}])",
       {R"("a")", "!no reply to this element of the batch", R"("c")"}},
      {R"([{"jsonrpc":"2.0","id":1,"result":"a"},)"
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"execution reverted"}},)"
       R"({"jsonrpc":"2.0","id":3,"result":null}])",
       {R"("a")", "!execution reverted", "null"}},
      // A result before its id is kept until the id names its request.
      {R"([{"result":{"x":[1,{"y":2}]},"jsonrpc":"2.0","id":2},{"jsonrpc":"2.0","id":1,"result":1},)"
       R"({"id":3,"result":[],"jsonrpc":"2.0"}])",
       {"1", R"({"x":[1,{"y":2}]})", "[]"}},
      // Ids we did not send, a second reply to an id, and elements that are no objects are
      // dropped; a broken element fails only its own request.
      {R"([{"jsonrpc":"2.0","id":9,"result":"z"},{"jsonrpc":"2.0","id":1,"result":"a"},)"
       R"({"jsonrpc":"2.0","id":1,"result":"again"},7,[{"id":2}],)"
       R"({"jsonrpc":"1.0","id":3,"result":"c"}])",
       {R"("a")", "!no reply to this element", "!invalid JSON-RPC reply: \"jsonrpc\""}},
      {"[]",
       {"!no reply to this element", "!no reply to this element", "!no reply to this element"}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("case " + std::to_string(i) + ": " + cases[i].body);
    std::vector<rpc::ResultReader*> readers(3, nullptr);
    auto outcomes = rpc::DecodeBatchReply(cases[i].body, readers);
    ASSERT_TRUE(outcomes.has_value()) << outcomes.error().Message();
    ASSERT_EQ(outcomes->size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
      const std::string& want = cases[i].want[k];
      const auto& got = (*outcomes)[k];
      if (want.starts_with('!')) {
        ASSERT_FALSE(got.has_value()) << k << ": " << got->dump();
        EXPECT_TRUE(got.error().Message().starts_with(want.substr(1))) << got.error().Message();
      } else {
        ASSERT_TRUE(got.has_value()) << k << ": " << got.error().Message();
        EXPECT_EQ(*got, json::parse(want)) << k;
      }
    }
  }
  // The kinds: a node's error object, and a missing reply.
  auto outcomes = rpc::DecodeBatchReply(cases[2].body, std::vector<rpc::ResultReader*>(3));
  EXPECT_EQ((*outcomes)[1].error().code(), -32000);
  EXPECT_TRUE((*outcomes)[1].error().Is(errors::Kind::kRpc));
  outcomes = rpc::DecodeBatchReply(cases[1].body, std::vector<rpc::ResultReader*>(3));
  EXPECT_TRUE((*outcomes)[1].error().Is(errors::Kind::kInvalidReply));
}

/// A reader that writes down each event as "<depth><kind>[:<value>]" and refuses its
/// `refuseAt`-th event (counted from 0).
class Recorder final : public rpc::ResultReader {
 public:
  explicit Recorder(int refuseAt = -1) : refuseAt_(refuseAt) {}
  void Begin() override {
    events.clear();
    ++begins;
  }
  errors::Result<void> On(const rpc::Event& event) override {
    using K = rpc::Event::Kind;
    std::string line = std::to_string(event.depth);
    switch (event.kind) {
      case K::kNull:
        line += "null";
        break;
      case K::kBoolean:
        line += event.boolean ? "true" : "false";
        break;
      case K::kInteger:
        line += "i:" + std::to_string(event.integer);
        break;
      case K::kUnsigned:
        line += "u:" + std::to_string(event.unsignedValue);
        break;
      case K::kFloat:
        line += "f:" + std::to_string(event.floating);
        break;
      case K::kString:
        line += "s:" + *event.text;
        break;
      case K::kBinary:
        line += "bin";
        break;
      case K::kStartObject:
        line += "{";
        break;
      case K::kKey:
        line += "k:" + *event.text;
        break;
      case K::kEndObject:
        line += "}";
        break;
      case K::kStartArray:
        line += "[";
        break;
      case K::kEndArray:
        line += "]";
        break;
    }
    events.push_back(line);
    if (static_cast<int>(events.size()) - 1 == refuseAt_) return errors::Fail("refused " + line);
    return {};
  }
  errors::Result<void> End() override {
    ++ends;
    return {};
  }

  std::vector<std::string> events;
  int begins = 0;
  int ends = 0;

 private:
  int refuseAt_;
};

TEST(ResultReader, TakesOneWholeResultAtItsDepthsOrStopsAtARefusal) {
  const std::vector<std::string> all = {"0{",   "1k:a",  "1[", "2u:1", "2i:-2", "2f:1.500000",
                                        "2s:x", "2true", "1]", "1k:b", "1null", "0}"};
  struct Case {
    std::string body;
    int refuseAt;
    std::vector<std::string> events;  // what the reader was handed
    std::string error;                // empty: success, and End() was called once
  };
  const std::string result = R"({"a":[1,-2,1.5,"x",true],"b":null})";
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":7,"result":)" + result + "}", -1, all, ""},
      // A result before the id goes to the reader at once; the id confirms it.
      {R"({"result":)" + result + R"(,"jsonrpc":"2.0","id":7})", -1, all, ""},
      {R"({"jsonrpc":"2.0","id":7,"result":"0x1"})", -1, {"0s:0x1"}, ""},
      // The reader's refusal ends its events and is the outcome; End() is not called.
      {R"({"jsonrpc":"2.0","id":7,"result":)" + result + "}",
       3,
       {"0{", "1k:a", "1[", "2u:1"},
       "refused 2u:1"},
      // The envelope's own flaw wins over the reader's.
      {R"({"jsonrpc":"1.0","id":7,"result":)" + result + "}",
       0,
       {"0{"},
       "invalid JSON-RPC reply: \"jsonrpc\" is not \"2.0\""},
      // An id that turns into ours after the result was skipped: the reader never saw it.
      {R"({"jsonrpc":"2.0","id":"x","result":"0x1","id":7})",
       -1,
       {},
       "invalid JSON-RPC reply: incomplete result"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i) + ": " + cases[i].body);
    Recorder reader(cases[i].refuseAt);
    auto outcome = rpc::DecodeReply(cases[i].body, 7, reader);
    EXPECT_EQ(reader.events, cases[i].events);
    EXPECT_EQ(reader.begins, 1);
    if (cases[i].error.empty()) {
      ASSERT_TRUE(outcome) << outcome.error().Message();
      EXPECT_EQ(reader.ends, 1);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().Message(), cases[i].error);
      EXPECT_EQ(reader.ends, 0);
    }
  }

  // In a batch: a result before its id is kept as a tree and replayed with the same events; a
  // reader takes one result only, so an element whose id changed after its result fails both
  // requests it touched.
  Recorder first;
  Recorder second;
  Recorder third;
  std::vector<rpc::ResultReader*> readers = {&first, &second, &third};
  auto outcomes = rpc::DecodeBatchReply(
      R"([{"result":)" + result + R"(,"jsonrpc":"2.0","id":3},)" +
          R"({"jsonrpc":"2.0","id":1,"result":"a","id":2},{"jsonrpc":"2.0","id":1,"result":"b"}])",
      readers);
  ASSERT_TRUE(outcomes) << outcomes.error().Message();
  EXPECT_EQ(third.events, all);
  ASSERT_TRUE((*outcomes)[2]) << (*outcomes)[2].error().Message();
  EXPECT_EQ(third.ends, 1);
  EXPECT_EQ(first.events, std::vector<std::string>{"0s:a"});
  for (std::size_t k : {0u, 1u}) {
    ASSERT_FALSE((*outcomes)[k]) << k;
    EXPECT_EQ((*outcomes)[k].error().Message(), "invalid JSON-RPC reply: incomplete result") << k;
  }
  EXPECT_EQ(first.ends + second.ends, 0);
}

TEST(DecodeBatchReply, TellsARefusedBatchFromABrokenReply) {
  struct Case {
    const char* body;
    errors::Kind kind;
    std::string error;
    int64_t code = 0;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"batch not supported"}})",
       errors::Kind::kBatchRefused, "batch refused: batch not supported", -32600},
      {R"({"jsonrpc":"2.0","id":1,"result":"0x1"})", errors::Kind::kBatchRefused,
       "batch refused: the reply is not an array"},
      {R"("0x1")", errors::Kind::kBatchRefused, "batch refused: the reply is not an array"},
      {R"([{"jsonrpc":"2.0","id":1,"result":"0x1"})", errors::Kind::kInvalidReply,
       "invalid JSON-RPC reply: "},
      {"", errors::Kind::kInvalidReply, "invalid JSON-RPC reply: empty body"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("case " + std::to_string(i) + ": " + cases[i].body);
    auto outcomes = rpc::DecodeBatchReply(cases[i].body, std::vector<rpc::ResultReader*>(2));
    ASSERT_FALSE(outcomes.has_value());
    EXPECT_TRUE(outcomes.error().Message().starts_with(cases[i].error))
        << outcomes.error().Message();
    EXPECT_EQ(outcomes.error().kind(), cases[i].kind);
    EXPECT_EQ(outcomes.error().code(), cases[i].code);
  }
}

}  // namespace

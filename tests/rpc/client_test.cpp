// The client's policies over a real loopback connection: JSON-RPC batches over HTTP and
// WebSocket, retries of transient failures (on a FakeClock, so no test sleeps through a
// back-off), the request-rate limit, the observer's events, and the table of refusals.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/clock/clock.hpp"
#include "lib/errors/errors.hpp"
#include "lib/rpc/rpc.hpp"
#include "tests/rpc/fault_server.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using rpctest::FaultServer;
using rpctest::Socket;

/// What a scripted server answers to one request body: raw bytes, and whether to close the
/// connection after them.
struct Answer {
  std::string raw;
  bool close = false;
};
using Script = std::vector<std::function<Answer(const std::string& body)>>;

/// Answers the n-th request (over every connection) with script[n], the last entry for any
/// later one; counts the requests.
FaultServer::Handler scripted(Script script, std::atomic<int>& requests) {
  return [script = std::move(script), &requests](Socket& socket) {
    boost::beast::flat_buffer buffer;
    while (auto request = rpctest::ReadRequest(socket, buffer)) {
      std::size_t n = static_cast<std::size_t>(requests++);
      Answer answer = script[std::min(n, script.size() - 1)](request->body());
      rpctest::WriteRaw(socket, answer.raw);
      if (answer.close) return;
    }
  };
}

/// A 200 reply with `result` for the request's id.
std::function<Answer(const std::string&)> ok(json result) {
  return [result](const std::string& body) {
    return Answer{
        rpctest::HttpResponse(200, "OK", rpctest::Reply(rpctest::RequestId(body), result))};
  };
}

/// A reply with the status line and headers as given, and no body.
std::function<Answer(const std::string&)> status(std::string head) {
  return [head](const std::string&) {
    return Answer{"HTTP/1.1 " + head + "\r\nContent-Length: 0\r\n\r\n"};
  };
}

/// A JSON-RPC error object for the request's id.
std::function<Answer(const std::string&)> rpcError(int code, std::string message) {
  return [=](const std::string& body) {
    json reply = {{"jsonrpc", "2.0"},
                  {"id", rpctest::RequestId(body)},
                  {"error", {{"code", code}, {"message", message}}}};
    return Answer{rpctest::HttpResponse(200, "OK", reply.dump())};
  };
}

/// Half a reply, then the connection closes.
std::function<Answer(const std::string&)> cutOff() {
  return [](const std::string&) {
    return Answer{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"jsonrpc\":", true};
  };
}

/// The reply to a batch body: each element answered with its method name as result, in reverse
/// order, except that a method "fail" gets an error object and a method "skip" no reply.
std::string batchReply(const std::string& body) {
  json requests = json::parse(body);
  json replies = json::array();
  for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
    const json& r = *it;
    if (r["method"] == "skip") continue;
    if (r["method"] == "fail") {
      replies.push_back({{"jsonrpc", "2.0"},
                         {"id", r["id"]},
                         {"error", {{"code", 3}, {"message", "execution reverted"}}}});
    } else {
      replies.push_back({{"jsonrpc", "2.0"}, {"id", r["id"]}, {"result", r["method"]}});
    }
  }
  return replies.dump();
}

std::vector<rpc::Request> requests(std::initializer_list<const char*> methods) {
  std::vector<rpc::Request> out;
  for (const char* m : methods) out.push_back({m, json::array()});
  return out;
}

TEST(Batch, OneRequestManyRepliesMatchedById) {
  std::atomic<int> seen = 0;
  std::string lastBody;
  FaultServer server(scripted({[&](const std::string& body) {
                                lastBody = body;
                                return Answer{rpctest::HttpResponse(200, "OK", batchReply(body))};
                              }},
                              seen));
  auto client = rpc::Client::Dial(server.Url());
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  rpc::TreeReader reader;
  auto batch = requests({"a", "fail", "skip", "b"});
  batch[3].reader = &reader;
  auto outcomes = (*client)->CallBatch(batch);
  ASSERT_TRUE(outcomes.has_value()) << outcomes.error().Message();
  EXPECT_EQ(seen, 1);  // one HTTP request for the whole batch
  ASSERT_EQ(outcomes->size(), 4u);
  EXPECT_EQ((*outcomes)[0].value(), "a");
  EXPECT_EQ((*outcomes)[1].error().Message(), "execution reverted");
  EXPECT_EQ((*outcomes)[1].error().code(), 3);
  EXPECT_EQ((*outcomes)[2].error().Message(), "no reply to this element of the batch");
  EXPECT_TRUE((*outcomes)[3].has_value());
  EXPECT_EQ(reader.value(), "b");  // the result went to the element's reader

  // Ids are unique per client: a second batch uses new ones.
  json first = json::parse(lastBody);
  ASSERT_TRUE((*client)->CallBatch(requests({"c", "d"})).has_value());
  json second = json::parse(lastBody);
  for (const json& a : first) {
    for (const json& b : second) EXPECT_NE(a["id"], b["id"]);
  }
}

TEST(Batch, NodesThatRefuseBatchesAreToldApart) {
  struct Case {
    Script script;
    errors::Kind kind;
    std::string error;  // the start of the error text
  };
  std::vector<Case> cases;
  cases.push_back(
      {{status("400 Bad Request")}, errors::Kind::kBatchRefused, "batch refused: 400 Bad Request"});
  cases.push_back({{status("413 Payload Too Large")}, errors::Kind::kTooLarge, "413 Payload"});
  cases.push_back(
      {{[](const std::string&) {
         return Answer{rpctest::HttpResponse(200, "OK",
                                             R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,)"
                                             R"("message":"batch requests are disabled"}})")};
       }},
       errors::Kind::kBatchRefused,
       "batch refused: batch requests are disabled"});
  cases.push_back({{ok("0x1")}, errors::Kind::kBatchRefused, "batch refused: the reply is not"});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    std::atomic<int> seen = 0;
    FaultServer server(scripted(cases[i].script, seen));
    auto client = rpc::Client::Dial(server.Url());
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    auto outcomes = (*client)->CallBatch(requests({"a", "b"}));
    ASSERT_FALSE(outcomes.has_value());
    EXPECT_EQ(outcomes.error().kind(), cases[i].kind) << outcomes.error().Message();
    EXPECT_TRUE(outcomes.error().Message().starts_with(cases[i].error))
        << outcomes.error().Message();
    EXPECT_EQ(seen, 1);  // refusals are not tried again
  }
}

TEST(Batch, OverWebSocketSkipsNotifications) {
  FaultServer server(rpctest::ServeWebSocket([](rpctest::WebSocket& ws,
                                                const std::string& message) {
    rpctest::SendText(ws, R"({"jsonrpc":"2.0","method":"eth_subscription","params":{"result":1}})");
    rpctest::SendText(ws, batchReply(message));
  }));
  auto client = rpc::Client::Dial(server.Url("ws"));
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  auto outcomes = (*client)->CallBatch(requests({"x", "y"}));
  ASSERT_TRUE(outcomes.has_value()) << outcomes.error().Message();
  EXPECT_EQ((*outcomes)[0].value(), "x");
  EXPECT_EQ((*outcomes)[1].value(), "y");
}

// A node's error message may quote an endpoint of its own with a key in it, or echo ours: every
// URL in it is cut down to scheme://host:port and the pieces of our URL are masked, for a call
// and for a batch refused as a whole; the code and kind stay the node's.
TEST(NodeErrors, URLsAndOurKeyInTheMessageAreMasked) {
  struct Case {
    std::string message;  // what the node says
    std::string shown;    // what the error reads
  } cases[] = {
      {"upstream https://host.example/v3/SECRETKEY failed",
       "upstream https://host.example:443 failed"},
      {"dial wss://user:SECRETPASS@node.example:8546/ws?apikey=SECRETKEY: connection refused",
       "dial wss://node.example:8546: connection refused"},
      {"backend (see HTTP://Node.Example/rpc/SECRETKEY).\nretry",
       "backend (see http://Node.Example:80).\nretry"},
      {"redis://:SECRETPASS@cache:6379/0 is down", "redis://cache:6379 is down"},
      {"invalid project id OURSECRET", "invalid project id ***"},
      {"header not found", "header not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::atomic<int> requests = 0;
    FaultServer server(scripted({rpcError(-32000, c.message)}, requests));
    auto client =
        rpc::Client::Dial(server.Url("http", "/v1/OURSECRET"), {.retry = {.maxTries = 1}});
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    auto call = (*client)->Call("eth_blockNumber", json::array());
    ASSERT_FALSE(call.has_value());
    EXPECT_EQ(call.error().Message(), c.shown);
    EXPECT_TRUE(call.error().Is(errors::Kind::kRpc));
    EXPECT_EQ(call.error().code(), -32000);

    std::vector<rpc::Request> batchRequests{{"eth_chainId", json::array()}};
    auto batch = (*client)->CallBatch(batchRequests);
    ASSERT_FALSE(batch.has_value());
    EXPECT_EQ(batch.error().Message(), "batch refused: " + c.shown);
  }
}

TEST(Retry, TransientFailuresAreTriedAgainOnTheClock) {
  struct Case {
    std::string name;
    Script script;
    int requests;       // what the server saw
    std::string error;  // the final error text, or empty for success
    std::chrono::milliseconds minSlept = 0ms, maxSlept = 0ms;
    std::vector<rpc::Outcome> events;
  };
  using O = rpc::Outcome;
  std::vector<Case> cases = {
      {"429 with Retry-After",
       {status("429 Too Many Requests\r\nRetry-After: 7"), ok("0x1")},
       2,
       "",
       7s,
       7s,
       {O::kRateLimited, O::kOk}},
      {"503 then success",
       {status("503 Service Unavailable"), ok("0x1")},
       2,
       "",
       0ms,
       250ms,
       {O::kRetried, O::kOk}},
      {"connection closed mid-reply",
       {cutOff(), ok("0x1")},
       2,
       "",
       0ms,
       250ms,
       {O::kRetried, O::kOk}},
      {"six failures",
       {status("503 Service Unavailable")},
       6,
       "503 Service Unavailable",
       0ms,
       7750ms,
       {O::kRetried, O::kRetried, O::kRetried, O::kRetried, O::kRetried, O::kError}},
      {"size refusal",
       {rpcError(-32005, "query returned more than 10000 results"), ok("0x1")},
       1,
       "query returned more than 10000 results",
       0ms,
       0ms,
       {O::kRefusedSize}},
      {"reverted call",
       {rpcError(3, "execution reverted"), ok("0x1")},
       1,
       "execution reverted",
       0ms,
       0ms,
       {O::kError}},
      {"total budget",
       {status("429 Too Many Requests\r\nRetry-After: 25")},
       3,
       "429 Too Many Requests",
       50s,
       50s,
       {O::kRateLimited, O::kRateLimited, O::kRateLimited}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> seen = 0;
    FaultServer server(scripted(c.script, seen));
    clocks::FakeClock clock;
    std::vector<rpc::CallEvent> events;
    rpc::Options options{.clock = &clock,
                         .observer = [&](const rpc::CallEvent& e) { events.push_back(e); }};
    auto client = rpc::Client::Dial(server.Url(), options);
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    auto result = (*client)->Call("eth_blockNumber", json::array());
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().Message();
      EXPECT_EQ(*result, "0x1");
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(result.error().Message().starts_with(c.error)) << result.error().Message();
    }
    EXPECT_EQ(seen, c.requests);
    EXPECT_GE(clock.Slept(), c.minSlept);
    EXPECT_LE(clock.Slept(), c.maxSlept);
    ASSERT_EQ(events.size(), c.events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].method, "eth_blockNumber");
      EXPECT_EQ(events[i].count, 1u);
      EXPECT_EQ(events[i].outcome, c.events[i]) << "event " << i;
    }
  }
}

TEST(Retry, OnlyTheFailedElementsOfABatchAreSentAgain) {
  std::vector<std::string> bodies;
  std::atomic<int> seen = 0;
  FaultServer server(scripted(
      {[&](const std::string& body) {
        bodies.push_back(body);
        // The first try: "b" is rate limited, "a" succeeds.
        json replies = json::array();
        for (const json& r : json::parse(body)) {
          if (r["method"] == "b" && bodies.size() == 1) {
            replies.push_back({{"jsonrpc", "2.0"},
                               {"id", r["id"]},
                               {"error", {{"code", -32029}, {"message", "slow down"}}}});
          } else {
            replies.push_back({{"jsonrpc", "2.0"}, {"id", r["id"]}, {"result", r["method"]}});
          }
        }
        return Answer{rpctest::HttpResponse(200, "OK", replies.dump())};
      }},
      seen));
  clocks::FakeClock clock;
  std::vector<rpc::CallEvent> events;
  auto client = rpc::Client::Dial(
      server.Url(),
      {.clock = &clock, .observer = [&](const rpc::CallEvent& e) { events.push_back(e); }});
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  auto batch = requests({"a", "b", "a"});
  auto outcomes = (*client)->CallBatch(batch);
  ASSERT_TRUE(outcomes.has_value()) << outcomes.error().Message();
  EXPECT_EQ((*outcomes)[0].value(), "a");
  EXPECT_EQ((*outcomes)[1].value(), "b");
  EXPECT_EQ((*outcomes)[2].value(), "a");
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(json::parse(bodies[1]).size(), 1u);
  // Events group the requests of one method and outcome: a x2 ok, b rate limited; then b ok.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].method, "a");
  EXPECT_EQ(events[0].count, 2u);
  EXPECT_EQ(events[0].outcome, rpc::Outcome::kOk);
  EXPECT_EQ(events[1].method, "b");
  EXPECT_EQ(events[1].outcome, rpc::Outcome::kRateLimited);
  EXPECT_EQ(events[2].method, "b");
  EXPECT_EQ(events[2].outcome, rpc::Outcome::kOk);
}

// A batch that fails as a whole on every try fails as a whole, as on its first try: the caller
// sees a node that is down, not a hundred elements that each failed.
TEST(Retry, ABatchThatNeverGetsThroughFailsAsAWhole) {
  std::atomic<int> seen = 0;
  FaultServer server(scripted({status("503 Service Unavailable")}, seen));
  clocks::FakeClock clock;
  auto client = rpc::Client::Dial(server.Url(), {.clock = &clock});
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  auto outcomes = (*client)->CallBatch(requests({"a", "b"}));
  ASSERT_FALSE(outcomes.has_value());
  EXPECT_TRUE(outcomes.error().Message().starts_with("503 Service Unavailable"))
      << outcomes.error().Message();
  EXPECT_EQ(seen, 6);
}

// The back-off wait ends at once on either stop: the clock's (every client on it) or the
// client's own Interrupt().
TEST(Retry, AStoppedClockEndsTheWaitWithCancelled) {
  for (bool byClock : {true, false}) {
    SCOPED_TRACE(byClock ? "clock stopped" : "client interrupted");
    std::atomic<int> seen = 0;
    FaultServer server(scripted({status("503 Service Unavailable\r\nRetry-After: 30")}, seen));
    clocks::SteadyClock clock;
    auto client = rpc::Client::Dial(server.Url(), {.clock = &clock});
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    std::thread stopper([&] {
      std::this_thread::sleep_for(200ms);
      if (byClock) {
        clock.Stop();
      } else {
        (*client)->Interrupt();
      }
    });
    auto start = std::chrono::steady_clock::now();
    auto result = (*client)->Call("eth_blockNumber", json::array());
    stopper.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().Is(errors::Kind::kCancelled)) << result.error().Message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(seen, 1);
  }
}

TEST(RateLimit, SpacesRequestsOnTheClock) {
  std::atomic<int> seen = 0;
  FaultServer server(scripted({[](const std::string& body) {
                                if (body.starts_with("[")) {
                                  return Answer{rpctest::HttpResponse(200, "OK", batchReply(body))};
                                }
                                return ok("0x1")(body);
                              }},
                              seen));
  clocks::FakeClock clock;
  auto client = rpc::Client::Dial(server.Url(), {.maxRequestsPerSecond = 4, .clock = &clock});
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  // Four a second: one every 250 ms; a batch of four counts as four.
  std::vector<std::chrono::milliseconds> sentAt;
  auto call = [&] { ASSERT_TRUE((*client)->Call("eth_blockNumber", json::array()).has_value()); };
  for (int i = 0; i < 3; ++i) {
    call();
    sentAt.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock.Slept()));
  }
  ASSERT_TRUE((*client)->CallBatch(requests({"a", "b", "c", "d"})).has_value());
  sentAt.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock.Slept()));
  call();
  sentAt.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock.Slept()));
  EXPECT_EQ(sentAt, (std::vector<std::chrono::milliseconds>{0ms, 250ms, 500ms, 750ms, 1750ms}));
  // Time that passed on its own counts: after a second of idleness nothing waits.
  clock.Advance(10s);
  auto before = clock.Slept();
  call();
  EXPECT_EQ(clock.Slept(), before);
}

TEST(Classify, OneRowPerRefusal) {
  using C = rpc::ErrorClass;
  using K = errors::Kind;
  struct Row {
    errors::Error error;
    C want;
    bool rateLimited = false;
  };
  auto http = [](int status, std::string text = "") {
    return errors::Error(std::to_string(status) + " x" + text, K::kHttp, status);
  };
  auto node = [](int64_t code, std::string text) { return errors::Error(text, K::kRpc, code); };
  const std::vector<Row> rows = {
      // HTTP statuses
      {http(429), C::kTransient, true},
      {http(502), C::kTransient},
      {http(503), C::kTransient},
      {http(504), C::kTransient},
      {http(408), C::kTransient},
      {http(413), C::kTooLarge},
      {http(401), C::kPermanent},
      {http(500), C::kPermanent},
      {http(400, ": Too Many Requests"), C::kTransient, true},
      // Transport kinds, also under a wrap
      {errors::Error("EOF", K::kTransport), C::kTransient},
      {errors::Error::Wrap("Post \"x\": ", errors::Error("reset", K::kTransport)), C::kTransient},
      {errors::Error("timed out after 60s", K::kTimeout), C::kTransient},
      {errors::Error("reply exceeds the limit of 1 bytes", K::kTooLarge), C::kTooLarge},
      {errors::Error("interrupted", K::kCancelled), C::kPermanent},
      {errors::Error("batch refused: x", K::kBatchRefused), C::kPermanent},
      {errors::Error("invalid JSON-RPC reply: x", K::kInvalidReply), C::kPermanent},
      // JSON-RPC codes without a size complaint
      {node(-32005, "limit exceeded"), C::kTransient},
      {node(-32029, "slow down"), C::kTransient, true},
      {node(-32000, "Rate Limit reached"), C::kTransient, true},
      {node(-32000, "too many requests, please retry"), C::kTransient, true},
      // Size refusals, one row per wording
      {node(-32005, "query returned more than 10000 results"), C::kTooLarge},
      {node(-32005, "block range is too wide"), C::kTooLarge},
      {node(-32000, "eth_getLogs block range too large, range: 100000, max: 10000"), C::kTooLarge},
      {node(-32600, "range too large, max range: 5000"), C::kTooLarge},
      {node(-32000, "query exceeds max results 20000, retry with the range 1-2"), C::kTooLarge},
      {node(-32602,
            "Log response size exceeded. You can make eth_getLogs requests with up to a 2K block "
            "range and no limit on the response size"),
       C::kTooLarge},
      {node(-32000, "query timeout exceeded"), C::kTooLarge},
      {node(-32614, "eth_getLogs is limited to a 10,000 range"), C::kTooLarge},
      {node(-32602, "invalid params: requested range is too big"), C::kTooLarge},
      {node(-32005, "result size over the limit"), C::kTooLarge},
      // Permanent
      {node(3, "execution reverted"), C::kPermanent},
      {node(-32000, "execution reverted: ERC20: transfer amount exceeds balance"), C::kPermanent},
      {node(-32602, "invalid argument 0: hex string without 0x prefix"), C::kPermanent},
      {node(-32601, "the method eth_foo does not exist"), C::kPermanent},
      {errors::Error("something else"), C::kPermanent},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i) + ": " + rows[i].error.Message());
    EXPECT_EQ(rpc::Classify(rows[i].error), rows[i].want);
    EXPECT_EQ(rpc::IsRateLimited(rows[i].error), rows[i].rateLimited);
  }
}

TEST(SuggestedRange, ReadsTheRangeThatProvidersPropose) {
  struct Row {
    std::string message;
    std::optional<rpc::BlockRange> want;
  };
  const std::vector<Row> rows = {
      {"query returned more than 10000 results. Try with this block range [0x1a2b, 0x1b00].",
       rpc::BlockRange{0x1a2b, 0x1b00}},
      {"Log response size exceeded. this block range should work: [0x10, 0x20]",
       rpc::BlockRange{0x10, 0x20}},
      {"this block range should work: [100,200]", rpc::BlockRange{100, 200}},
      {"query returned more than 10000 results", std::nullopt},
      {"block range [0x10, oops]", std::nullopt},
      {"block range too large, see [docs]", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    EXPECT_EQ(rpc::SuggestedRange(row.message), row.want);
  }
}

}  // namespace

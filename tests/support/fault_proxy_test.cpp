// The fault proxy in front of a real anvil node, reached with the service's own JSON-RPC client
// (retries off, so that each fault shows as it is sent) and, where the exact bytes matter
// (headers, the shape of a refusal), with a raw HTTP request: one check per fault.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/eth/eth.hpp"
#include "lib/eth/jsonrpc.hpp"
#include "lib/rpc/rpc.hpp"
#include "tests/support/chain.hpp"
#include "tests/support/fault_proxy.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::FaultProxy;

// Runs calls through a local fault-injecting proxy to a live chain node and checks what the caller
// gets back. One node serves the whole suite, so its block height carries over from test to test,
// while the proxy and the client are built anew for each test, with faults off and counters at
// zero. A test switches on a fault with a setter, sends requests through the client or as raw HTTP
// bytes, then compares the reply, the error's class and the proxy's counters. Expected heights are
// read from the node directly, around the proxy.
class FaultProxyTest : public ::testing::Test {
 protected:
  // The node is started once and kept in a raw static pointer, which this suite owns until
  // TearDownTestSuite. The 40 blocks give the tests room: ranges such as 0x3 to 0xf exist, a range
  // from 0 to latest is over a cap of 10, and the head can be lowered by 5 without going below
  // zero.
  static void SetUpTestSuite() {
    anvil = testsupport::Anvil::Start().release();
    anvil->Mine(40);
  }
  static void TearDownTestSuite() {
    delete anvil;
    anvil = nullptr;
  }

  // A new proxy per test lets the tests assert absolute counter values and leaves no fault behind
  // for the next one. The ASSERT stops the setup before the result is dereferenced if the proxy
  // did not start.
  void SetUp() override {
    auto started = FaultProxy::Start(anvil->HttpUrl());
    ASSERT_TRUE(started) << started.error().Message();
    proxy = std::move(*started);
    client = dial(proxy->Url());
  }

  // A client that sends every request once: no retries hide a fault.
  static std::unique_ptr<rpc::Client> dial(const std::string& url) {
    rpc::Options options;
    // One try also keeps the counters exact: a retried 503 would add to serverErrors without
    // adding a failed call on the test's side.
    options.retry.maxTries = 1;
    options.requestTimeout = 10s;
    auto c = rpc::Client::Dial(url, options);
    // A throw is used because gtest's ASSERT macros return void and cannot stand in a function
    // that returns a value.
    if (!c) throw std::runtime_error(c.error().Message());
    return std::move(*c);
  }

  // One HTTP request on a connection of its own; the whole reply as text.
  std::string rawPost(std::string_view body) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(proxy->port()));
    // The receive timeout bounds the read loop: if the proxy keeps the connection open without
    // sending, recv fails after 10 s and the test goes on with whatever text arrived.
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      // Connection: close makes the end of the reply visible as the end of the stream, so the loop
      // below needs no parsing of reply lengths. Content-Length is required because the proxy
      // takes no chunked request bodies.
      std::string request = fmt::format(
          "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
          "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
          body.size(), body);
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      char buf[4096];
      // Ends on 0 (peer closed) and on -1 (timeout or reset) alike, so a cut-off reply comes back
      // as the part received. A failed connect skips the loop and gives an empty string.
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
        reply.append(buf, static_cast<size_t>(n));
      }
    }
    ::close(fd);
    return reply;
  }

  static std::string bodyOf(const std::string& reply) {
    // The first blank line ends the HTTP head; the 4 skips its two CRLF pairs. A reply without
    // one, such as an empty string after a failed connect, gives an empty body.
    size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? "" : reply.substr(end + 4);
  }

  static std::vector<rpc::Request> requests(std::initializer_list<std::string_view> methods) {
    std::vector<rpc::Request> out;
    // Each request gets empty params, so this suits only methods that need none.
    for (std::string_view m : methods) out.push_back({std::string(m), json::array(), nullptr});
    return out;
  }

  static json getLogs(std::string_view from, std::string_view to) {
    // The bounds go into the single filter object as given, so both hex quantities and tags such
    // as "latest" work.
    return json::array({{{"fromBlock", from}, {"toBlock", to}}});
  }

  static inline testsupport::Anvil* anvil = nullptr;
  // Declared before the client so that it is destroyed after it: members go in reverse order, and
  // the client's connections end while the proxy is still running.
  std::unique_ptr<FaultProxy> proxy;
  std::unique_ptr<rpc::Client> client;
};

TEST_F(FaultProxyTest, ForwardsAndCountsBatchElementsByMethod) {
  auto chainId = client->Call("eth_chainId", json::array());
  ASSERT_TRUE(chainId) << chainId.error().Message();
  EXPECT_EQ(*chainId, anvil->Rpc("eth_chainId", json::array()));
  const auto batch = requests({"eth_blockNumber", "eth_chainId", "eth_blockNumber"});
  auto replies = client->CallBatch(batch);
  ASSERT_TRUE(replies) << replies.error().Message();
  ASSERT_EQ(replies->size(), 3u);
  for (const auto& r : *replies) EXPECT_TRUE(r) << r.error().Message();

  // WebSocket passes through too.
  auto ws = dial(proxy->WsUrl());
  auto overWs = ws->Call("eth_chainId", json::array());
  ASSERT_TRUE(overWs) << overWs.error().Message();
  EXPECT_EQ(*overWs, *chainId);

  const testsupport::FaultCounters c = proxy->Counters();
  // The single call and the batch are one HTTP request each; the WebSocket connection has a
  // counter of its own.
  EXPECT_EQ(c.httpRequests, 2u);
  EXPECT_EQ(c.batches, 1u);
  EXPECT_EQ(c.requestsByMethod.at("eth_blockNumber"), 2u);
  // One from the single call and one from inside the batch. The eth_chainId sent over WebSocket is
  // not in this count, since that traffic passes through unparsed.
  EXPECT_EQ(c.requestsByMethod.at("eth_chainId"), 2u);
  EXPECT_EQ(c.webSocketConnections, 1u);
  const json printed = json::parse(testsupport::CountersJson(c));
  EXPECT_EQ(printed["requests_by_method"]["eth_chainId"], 2);
  EXPECT_EQ(printed["http_requests"], 2);
  proxy->ResetCounters();
  EXPECT_EQ(proxy->Counters().httpRequests, 0u);
}

TEST_F(FaultProxyTest, LatencyDelaysEachRequest) {
  // Set before the WebSocket client dials. Only a lower bound is checked below, so a slow machine
  // cannot fail the test.
  proxy->SetLatency(150ms);
  auto ws = dial(proxy->WsUrl());  // over WebSocket, what the client sends waits the latency
  for (rpc::Client* over : {client.get(), ws.get()}) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(over->Call("eth_blockNumber", json::array()));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  }
}

TEST_F(FaultProxyTest, RateCapAnswers429PastTheCapCountingBatchElements) {
  // With a cap of 4, the batch of three uses 3 and the next call makes 4, which is still allowed;
  // the call after that would be the fifth and is refused. All of them have to fall within the
  // same one-second window.
  proxy->SetMaxRps(4);
  auto batch = client->CallBatch(requests({"eth_blockNumber", "eth_chainId", "eth_blockNumber"}));
  ASSERT_TRUE(batch) << batch.error().Message();
  ASSERT_TRUE(client->Call("eth_blockNumber", json::array()));
  auto refused = client->Call("eth_blockNumber", json::array());
  ASSERT_FALSE(refused);
  const errors::Error* http = refused.error().Find(errors::Kind::kHttp);
  ASSERT_NE(http, nullptr) << refused.error().Message();
  EXPECT_EQ(http->code(), 429);
  EXPECT_TRUE(rpc::IsRateLimited(refused.error()));

  // Sent at once, while the window is still full, to check the exact status line, header and body
  // that the client hides.
  const std::string raw = rawPost(R"({"jsonrpc":"2.0","id":1,"method":"eth_chainId"})");
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 429 Too Many Requests\r\n")) << raw;
  EXPECT_NE(raw.find("\r\nRetry-After: 1\r\n"), std::string::npos) << raw;
  EXPECT_EQ(json::parse(bodyOf(raw)),
            json::parse(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32005,)"
                        R"("message":"rate limit exceeded"}})"));
  // The client's refused call and the raw one.
  EXPECT_EQ(proxy->Counters().rateLimited, 2u);

  std::this_thread::sleep_for(1100ms);  // the window has passed
  EXPECT_TRUE(client->Call("eth_blockNumber", json::array()));

  proxy->SetMaxRps(1, testsupport::RateLimitBody::kText);
  // The call just made still counts towards the new cap of 1, so it has to leave the one-second
  // window first. The next call then takes the only slot and the raw request after it is refused.
  std::this_thread::sleep_for(1100ms);
  ASSERT_TRUE(client->Call("eth_blockNumber", json::array()));
  const std::string text = rawPost(R"({"jsonrpc":"2.0","id":1,"method":"eth_chainId"})");
  EXPECT_TRUE(text.starts_with("HTTP/1.1 429 ")) << text;
  EXPECT_EQ(bodyOf(text), "Too Many Requests");
}

TEST_F(FaultProxyTest, LogRangeOverTheCapGetsTheProvidersWording) {
  using testsupport::LogRangeWording;
  // One provider's refusal: the JSON-RPC error code and the full message for the request below.
  struct Case {
    LogRangeWording wording;
    int code;
    std::string message;
    bool suggests;  // the wording names the range to ask for
  };
  // Cap 10, asked [0x3, 0xf]: 13 blocks; the range that would work is [0x3, 0xc].
  const std::vector<Case> cases = {
      {LogRangeWording::kAlchemy, -32602,
       "Log response size exceeded. You can make eth_getLogs requests with up to a 2K block "
       "range and no limit on the response size, or you can request any block range with a cap "
       "of 10K logs in the response. Based on your parameters, this block range should work: "
       "[0x3, 0xc]",
       true},
      {LogRangeWording::kAlchemyFreeTier, -32600,
       "Under the Free tier plan, you can make eth_getLogs requests with up to a 10 block range. "
       "Based on your parameters, this block range should work: [0x3, 0xc]. Upgrade to PAYG for "
       "expanded block range.",
       true},
      {LogRangeWording::kInfura, -32005,
       "query returned more than 10000 results. Try with this block range [0x3, 0xc].", true},
      {LogRangeWording::kQuickNode, -32614, "eth_getLogs is limited to a 10 range", false},
      {LogRangeWording::kPublicNode, -32701, "exceed maximum block range: 10", false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i << ": " << cases[i].message);
    // Replaces the wording of the previous round; the cap stays at 10 throughout.
    proxy->SetLogRangeCap(10, cases[i].wording);
    auto refused = client->Call("eth_getLogs", getLogs("0x3", "0xf"));
    ASSERT_FALSE(refused);
    if (cases[i].wording == LogRangeWording::kQuickNode) {
      // QuickNode refuses a single request with HTTP 413 around the JSON-RPC error.
      const errors::Error* http = refused.error().Find(errors::Kind::kHttp);
      ASSERT_NE(http, nullptr) << refused.error().Message();
      EXPECT_EQ(http->code(), 413);
      EXPECT_EQ(rpc::Classify(refused.error()), rpc::ErrorClass::kTooLarge);
      // Searched for rather than compared whole, because here the provider's text is only a part
      // of the HTTP error's message.
      EXPECT_NE(refused.error().Message().find(cases[i].message), std::string::npos)
          << refused.error().Message();
      // The id 7 shows that the refusal carries the request's own id inside the 413 body.
      const std::string raw = rawPost(
          R"({"jsonrpc":"2.0","id":7,"method":"eth_getLogs","params":[{"fromBlock":"0x3","toBlock":"0xf"}]})");
      EXPECT_TRUE(raw.starts_with("HTTP/1.1 413 ")) << raw;
      EXPECT_EQ(json::parse(bodyOf(raw)),
                json({{"jsonrpc", "2.0"},
                      {"id", 7},
                      {"error", {{"code", -32614}, {"message", cases[i].message}}}}));
    } else {
      const errors::Error* rpcError = refused.error().Find(errors::Kind::kRpc);
      ASSERT_NE(rpcError, nullptr) << refused.error().Message();
      EXPECT_EQ(rpcError->code(), cases[i].code);
      EXPECT_EQ(rpcError->Message(), cases[i].message);
      EXPECT_EQ(rpc::Classify(refused.error()), rpc::ErrorClass::kTooLarge);
    }
    // Feeds the wording to the client's own parser, to show that the two agree. From 0x3 with a
    // cap of 10 the last block is 3 + 10 - 1 = 12, or 0xc; wordings that name no range must give
    // nothing.
    auto suggested = rpc::SuggestedRange(cases[i].message);
    EXPECT_EQ(suggested.has_value(), cases[i].suggests);
    if (suggested) {
      EXPECT_EQ(*suggested, (rpc::BlockRange{3, 12}));
    }

    // Within the cap the node answers.
    auto within = client->Call("eth_getLogs", getLogs("0x3", "0xc"));
    ASSERT_TRUE(within) << within.error().Message();
    EXPECT_TRUE(within->is_array());
  }

  // In a batch only the wide request is refused (with HTTP 200 for every wording); a tag counts
  // as the head it names.
  proxy->SetLogRangeCap(10, LogRangeWording::kInfura);
  const uint64_t head = anvil->BlockNumber();
  // The first element runs from block 0 to the head, more than 40 blocks, and is refused; the last
  // one spans two blocks and passes. The refused element suggests 0x0 to 0x9, again ten blocks.
  std::vector<rpc::Request> batch = {{"eth_getLogs", getLogs("0x0", "latest"), nullptr},
                                     {"eth_blockNumber", json::array(), nullptr},
                                     {"eth_getLogs", getLogs("0x1", "0x2"), nullptr}};
  auto replies = client->CallBatch(batch);
  ASSERT_TRUE(replies) << replies.error().Message();
  ASSERT_EQ(replies->size(), 3u);
  ASSERT_FALSE((*replies)[0]);
  EXPECT_EQ((*replies)[0].error().Message(),
            "query returned more than 10000 results. Try with this block range [0x0, 0x9].");
  ASSERT_TRUE((*replies)[1]);
  // Replies are matched by position, so a refusal put in the wrong slot would show up here.
  EXPECT_EQ(eth::DecodeQuantity((*replies)[1].value()).value(), head);
  EXPECT_TRUE((*replies)[2]);
  // One client call per wording, plus the raw QuickNode request and the wide element of the batch:
  // 5 + 2 = 7.
  EXPECT_EQ(proxy->Counters().rangeRefusals, cases.size() + 2);
}

TEST_F(FaultProxyTest, BatchesAreRefusedWhenTold) {
  using testsupport::BatchRefusal;
  const auto three = requests({"eth_blockNumber", "eth_chainId", "eth_blockNumber"});
  struct Case {
    std::optional<uint64_t> maxSize;
    BatchRefusal how;
    std::string reply;  // raw status line and body for a batch of three
  };
  // A limit of 0 and a limit of 2 both refuse a batch of three but with different messages. Keys
  // stand in alphabetical order because the received body is parsed and dumped again, and
  // nlohmann::json sorts object keys.
  const std::vector<Case> cases = {
      {0, BatchRefusal::kJsonRpcError,
       "HTTP/1.1 200 OK "
       R"({"error":{"code":-32600,"message":"batch requests are not supported"},"id":null,"jsonrpc":"2.0"})"},
      {2, BatchRefusal::kHttp400,
       "HTTP/1.1 400 Bad Request "
       R"({"error":{"code":-32600,"message":"batch too large"},"id":null,"jsonrpc":"2.0"})"},
      {2, BatchRefusal::kGethArray,
       "HTTP/1.1 200 OK "
       R"([{"error":{"code":-32600,"message":"batch too large"},"id":1,"jsonrpc":"2.0"}])"},
  };
  // Written out by hand so that the ids are known: the geth form must carry id 1, that of the
  // first request.
  const std::string rawBatch = R"([{"jsonrpc":"2.0","id":1,"method":"eth_blockNumber"},)"
                               R"({"jsonrpc":"2.0","id":2,"method":"eth_chainId"},)"
                               R"({"jsonrpc":"2.0","id":3,"method":"eth_blockNumber"}])";
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i);
    proxy->SetMaxBatchSize(cases[i].maxSize, cases[i].how);
    const std::string raw = rawPost(rawBatch);
    // Joins the status line, without its CRLF, and the normalised body into one string, so a
    // single comparison covers both.
    EXPECT_EQ(raw.substr(0, raw.find("\r\n")) + " " + json::parse(bodyOf(raw)).dump(),
              cases[i].reply);
    // The geth form answers three requests with an array of one, so it is checked only in its raw
    // shape and not through the client.
    if (cases[i].how != BatchRefusal::kGethArray) {
      auto refused = client->CallBatch(three);
      ASSERT_FALSE(refused);
      EXPECT_TRUE(refused.error().Is(errors::Kind::kBatchRefused)) << refused.error().Message();
    }
    // A single request always passes.
    EXPECT_TRUE(client->Call("eth_blockNumber", json::array()));
  }
  // The limit is inclusive: three requests pass a maximum of three.
  proxy->SetMaxBatchSize(3);
  auto accepted = client->CallBatch(three);
  ASSERT_TRUE(accepted) << accepted.error().Message();
  // Three raw batches and the two sent by the client; single requests and the accepted batch add
  // nothing.
  EXPECT_EQ(proxy->Counters().batchRefusals, 5u);
}

TEST_F(FaultProxyTest, ErrorsAndDropsFollowTheirRates) {
  // A probability of 1 makes the fault certain, so the error's shape can be checked without
  // chance.
  proxy->SetErrorRate(1);
  auto failed = client->Call("eth_blockNumber", json::array());
  ASSERT_FALSE(failed);
  const errors::Error* http = failed.error().Find(errors::Kind::kHttp);
  ASSERT_NE(http, nullptr) << failed.error().Message();
  EXPECT_EQ(http->code(), 503);

  proxy->SetErrorRate(0.5);
  int errorsSeen = 0;
  for (int i = 0; i < 40; ++i) {
    if (!client->Call("eth_blockNumber", json::array())) ++errorsSeen;
  }
  // About 20 failures are expected from 40 calls at 0.5; the wide bounds, 6 to 34, only rule out a
  // rate that is ignored or applied to nearly every call.
  EXPECT_GT(errorsSeen, 5);
  EXPECT_LT(errorsSeen, 35);
  // The extra one is the call made at rate 1. Equality holds only if each failed call was answered
  // by exactly one 5xx.
  EXPECT_EQ(proxy->Counters().serverErrors, static_cast<uint64_t>(errorsSeen + 1));

  // A dropped reply: the node has handled the request, the client sees the connection go.
  proxy->SetErrorRate(0);
  proxy->SetDropRate(1);
  // evm_mine leaves a mark on the chain, so the height, read around the proxy, proves that the
  // node ran the request although its reply was lost. The error rate is cleared first because a
  // 503 would stop the request before it reached the node.
  const uint64_t before = anvil->BlockNumber();
  auto dropped = client->Call("evm_mine", json::array());
  ASSERT_FALSE(dropped);
  EXPECT_EQ(rpc::Classify(dropped.error()), rpc::ErrorClass::kTransient)
      << dropped.error().Message();
  EXPECT_EQ(anvil->BlockNumber(), before + 1);
  EXPECT_EQ(proxy->Counters().drops, 1u);
  proxy->SetDropRate(0);
  EXPECT_TRUE(client->Call("eth_blockNumber", json::array()));
}

TEST_F(FaultProxyTest, FailingMethodsAnswer503WhileOtherMethodsPass) {
  proxy->SetFailingMethods({"eth_getLogs"});
  auto logs = client->Call("eth_getLogs", getLogs("0x1", "0x2"));
  ASSERT_FALSE(logs);
  const errors::Error* http = logs.error().Find(errors::Kind::kHttp);
  ASSERT_NE(http, nullptr) << logs.error().Message();
  EXPECT_EQ(http->code(), 503);
  // A batch that carries one of them fails whole; the head still answers.
  const std::vector<rpc::Request> mixed{{"eth_blockNumber", json::array(), nullptr},
                                        {"eth_getLogs", getLogs("0x1", "0x2"), nullptr}};
  // The call itself fails, not just the eth_getLogs element, because the 503 answers the whole
  // HTTP request.
  EXPECT_FALSE(client->CallBatch(mixed));
  auto head = client->Call("eth_blockNumber", json::array());
  ASSERT_TRUE(head) << head.error().Message();
  EXPECT_EQ(eth::DecodeQuantity(*head).value(), anvil->BlockNumber());
  // Counted per HTTP answer: one for the single call and one for the batch, however many requests
  // it held.
  EXPECT_EQ(proxy->Counters().serverErrors, 2u);

  proxy->SetFailingMethods({});
  auto healed = client->Call("eth_getLogs", getLogs("0x1", "0x2"));
  EXPECT_TRUE(healed) << healed.error().Message();
}

TEST_F(FaultProxyTest, HeadBehindLowersTheBlockNumberUntilCleared) {
  // Nothing mines during this test, so one reading serves for all the comparisons.
  const uint64_t head = anvil->BlockNumber();
  proxy->SetHeadBehind(5);
  auto lagging = client->Call("eth_blockNumber", json::array());
  ASSERT_TRUE(lagging) << lagging.error().Message();
  EXPECT_EQ(eth::DecodeQuantity(*lagging).value(), head - 5);
  // The block number has to be lowered inside a batch too, here in the second position.
  auto batch = client->CallBatch(requests({"eth_chainId", "eth_blockNumber"}));
  ASSERT_TRUE(batch) << batch.error().Message();
  EXPECT_EQ(eth::DecodeQuantity((*batch)[1].value()).value(), head - 5);
  proxy->SetHeadBehind(std::nullopt);
  EXPECT_EQ(eth::DecodeQuantity(client->Call("eth_blockNumber", json::array()).value()).value(),
            head);
}

TEST_F(FaultProxyTest, OutageDropsRequestsUntilRestored) {
  // The allowance is used up by the first call; the second finds the node down and loses its
  // connection without any HTTP answer, hence a transport error and not an HTTP one.
  proxy->FailAfter(1);
  EXPECT_TRUE(client->Call("eth_blockNumber", json::array()));
  auto down = client->Call("eth_blockNumber", json::array());
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().Is(errors::Kind::kTransport)) << down.error().Message();
  // A client with no earlier connection must fail as well. The helper throws if dialling fails, so
  // the failure has to come from the call.
  EXPECT_FALSE(dial(proxy->Url())->Call("eth_blockNumber", json::array()));
  proxy->Restore();
  // The same client recovers without being dialled again, although its connection was closed
  // during the outage.
  EXPECT_TRUE(client->Call("eth_blockNumber", json::array()));
  // A lower bound, because the counter takes in both dropped requests and connections closed on
  // arrival, so one failed call may add more than one.
  EXPECT_GE(proxy->Counters().outageDrops, 2u);
}

}  // namespace

// RpcNode against a real anvil node, over http and over ws: a test token is deployed, minted,
// moved and burnt, and the four node operations must report exactly what happened.

#include "lib/eth/node.hpp"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lib/rpc/rpc.hpp"
#include "tests/rpc/fault_server.hpp"
#include "tests/support/chain.hpp"
#include "tests/support/process.hpp"

namespace {

using testsupport::Anvil;
using testsupport::HolderAddress;
using testsupport::Tx;

// The chain starts at this block, as a long-running chain would be far along.
constexpr uint64_t kGenesis = 7000000;
// A fixed time for the first mint's block, far after anything the node has mined before.
constexpr int64_t kMintTime = 4000000000;
const std::string kMaxUint256 =
    "115792089237316195423570985008687907853269984665640564039457584007913129639935";
const std::string kBig =
    "57896044618658097711785492504343953926634992332820282019728792003956564819968";

const eth::Address kAlice = HolderAddress(1);
const eth::Address kBob = HolderAddress(2);
const eth::Address kCarol = HolderAddress(3);
const eth::Address kDave = HolderAddress(4);
const eth::Address kErin = HolderAddress(5);

// One Transfer event as the test expects to read it back.
struct Expected {
  Tx tx;
  eth::Address from;
  eth::Address to;
  std::string amount;
};

class NodeTest : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    testsupport::AnvilOptions options;
    options.chainId = 421614;
    options.genesisNumber = kGenesis;
    anvil_ = Anvil::Start(options);
    token_ = anvil_->DeployToken();
    deployBlock_ = anvil_->BlockNumber();

    anvil_->SetNextBlockTimestamp(kMintTime);
    transfers_.push_back({anvil_->Mint(token_, kAlice, 1000), {}, kAlice, "1000"});
    transfers_.push_back({anvil_->Transfer(token_, kAlice, kBob, 300), kAlice, kBob, "300"});
    transfers_.push_back({anvil_->Burn(token_, kBob, 100), kBob, {}, "100"});
    transfers_.push_back({anvil_->Mint(token_, kCarol, kBig), {}, kCarol, kBig});
    // Two recipients in one block.
    anvil_->SetAutomine(false);
    Tx dave = anvil_->Mint(token_, kDave, 5);
    Tx erin = anvil_->Mint(token_, kErin, 7);
    anvil_->Mine(1);
    anvil_->SetAutomine(true);
    dave.blockNumber = anvil_->Receipt(dave.hash);
    erin.blockNumber = anvil_->Receipt(erin.hash);
    transfers_.push_back({dave, {}, kDave, "5"});
    transfers_.push_back({erin, {}, kErin, "7"});

    // Another token's transfers must not show in the first token's logs; it has many holders.
    batchToken_ = anvil_->DeployToken();
    for (uint64_t i = 0; i < kBatchHolders; ++i) batchHolders_.push_back(HolderAddress(100 + i));
    anvil_->MintBatch(batchToken_, batchHolders_, "3");
    anvil_->Mine(10);
  }
  static void TearDownTestSuite() { anvil_.reset(); }

  std::unique_ptr<eth::RpcNode> Dial() {
    auto node = eth::RpcNode::Dial(GetParam() == "ws" ? anvil_->WsUrl() : anvil_->HttpUrl());
    EXPECT_TRUE(node) << node.error().Message();
    return node ? std::move(*node) : nullptr;
  }

  static eth::LogFilter transfers(uint64_t from, uint64_t to) {
    eth::LogFilter filter;
    filter.fromBlock = from;
    filter.toBlock = to;
    filter.addresses = {token_};
    filter.topics = {{eth::transferEventTopic}};
    return filter;
  }

  static inline std::unique_ptr<Anvil> anvil_;
  static inline eth::Address token_{};
  static inline uint64_t deployBlock_ = 0;
  static inline std::vector<Expected> transfers_;
  static constexpr uint64_t kBatchHolders = 1234;
  static inline eth::Address batchToken_{};
  static inline std::vector<eth::Address> batchHolders_;
};

TEST_P(NodeTest, BlockNumberIsTheLatestBlock) {
  auto node = Dial();
  ASSERT_TRUE(node);
  auto number = node->BlockNumber();
  ASSERT_TRUE(number) << number.error().Message();
  EXPECT_EQ(*number, anvil_->BlockNumber());
  EXPECT_GT(deployBlock_, kGenesis);
  EXPECT_EQ(anvil_->Rpc("eth_chainId", nlohmann::json::array()), "0x66eee");
  EXPECT_GE(*number, transfers_.back().tx.blockNumber + 10);
}

TEST_P(NodeTest, FilterLogsReturnsTheTokensTransfersInOrder) {
  auto node = Dial();
  ASSERT_TRUE(node);
  auto logs = node->FilterLogs(transfers(deployBlock_, anvil_->BlockNumber()));
  ASSERT_TRUE(logs) << logs.error().Message();
  ASSERT_EQ(logs->size(), transfers_.size());
  for (size_t i = 0; i < logs->size(); ++i) {
    const eth::Log& log = (*logs)[i];
    const Expected& want = transfers_[i];
    EXPECT_EQ(log.address, token_) << "log " << i;
    ASSERT_EQ(log.topics.size(), 3u) << "log " << i;
    EXPECT_EQ(log.topics[0], eth::transferEventTopic) << "log " << i;
    EXPECT_EQ(eth::AddressFromTopic(log.topics[1]), want.from) << "log " << i;
    EXPECT_EQ(eth::AddressFromTopic(log.topics[2]), want.to) << "log " << i;
    EXPECT_EQ(eth::BigEndianToDecimal(log.data), want.amount) << "log " << i;
    EXPECT_EQ(log.blockNumber, want.tx.blockNumber) << "log " << i;
    EXPECT_EQ(log.txHash, want.tx.hash) << "log " << i;
    EXPECT_FALSE(log.removed) << "log " << i;
  }
  // The last two were mined together: one block, consecutive log indexes.
  const eth::Log& dave = (*logs)[logs->size() - 2];
  const eth::Log& erin = (*logs)[logs->size() - 1];
  EXPECT_EQ(dave.blockNumber, erin.blockNumber);
  EXPECT_EQ(erin.logIndex, dave.logIndex + 1);

  // A window of one block, a window without transfers, another topic.
  uint64_t burnBlock = transfers_[2].tx.blockNumber;
  auto one = node->FilterLogs(transfers(burnBlock, burnBlock));
  ASSERT_TRUE(one) << one.error().Message();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].txHash, transfers_[2].tx.hash);
  auto none = node->FilterLogs(transfers(erin.blockNumber + 1, anvil_->BlockNumber()));
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
  eth::LogFilter approvals = transfers(deployBlock_, anvil_->BlockNumber());
  approvals.topics = {{eth::Keccak256("Approval(address,address,uint256)")}};
  auto noApprovals = node->FilterLogs(approvals);
  ASSERT_TRUE(noApprovals) << noApprovals.error().Message();
  EXPECT_TRUE(noApprovals->empty());
}

TEST_P(NodeTest, FilterLogsReadsALargeReply) {
  auto node = Dial();
  ASSERT_TRUE(node);
  eth::LogFilter filter = transfers(deployBlock_, anvil_->BlockNumber());
  filter.addresses = {batchToken_};
  auto logs = node->FilterLogs(filter);
  ASSERT_TRUE(logs) << logs.error().Message();
  ASSERT_EQ(logs->size(), batchHolders_.size());
  for (size_t i = 0; i < logs->size(); ++i) {
    ASSERT_EQ(eth::AddressFromTopic((*logs)[i].topics.at(2)), batchHolders_[i]) << "log " << i;
  }
  auto balance = node->CallContract(batchToken_, eth::BalanceOfCallData(batchHolders_.back()));
  ASSERT_TRUE(balance) << balance.error().Message();
  EXPECT_EQ(eth::BigEndianToDecimal(*balance), "3");
}

// A log query whose reply outgrows the limit fails as too large; over HTTP the part that came
// names the blocks that fit: a range from the same start that holds the first logs, whole.
TEST_P(NodeTest, ALogReplyOverTheLimitSuggestsTheBlocksThatFit) {
  eth::NodeOptions options;
  options.rpc.maxReplyBytes = 1500;  // two or three of the token's logs
  auto dialed =
      eth::RpcNode::Dial(GetParam() == "ws" ? anvil_->WsUrl() : anvil_->HttpUrl(), options);
  ASSERT_TRUE(dialed) << dialed.error().Message();
  auto& node = **dialed;
  const eth::LogFilter all = transfers(deployBlock_, anvil_->BlockNumber());
  auto refused = node.FilterLogs(all);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(errors::Kind::kTooLarge)) << refused.error().Message();
  const auto range = rpc::SuggestedRange(refused.error());
  if (GetParam() == "ws") {
    EXPECT_FALSE(range);  // the message was dropped as it came
    return;
  }
  ASSERT_TRUE(range);
  EXPECT_EQ(range->from, all.fromBlock);
  EXPECT_LT(range->to, transfers_.back().tx.blockNumber);
  auto fits = node.FilterLogs(transfers(range->from, range->to));
  ASSERT_TRUE(fits) << fits.error().Message();
  ASSERT_FALSE(fits->empty());
  for (size_t i = 0; i < fits->size(); ++i) {
    EXPECT_EQ((*fits)[i].txHash, transfers_[i].tx.hash) << "log " << i;
  }
}

TEST_P(NodeTest, BlockTimestampReadsTheHeader) {
  auto node = Dial();
  ASSERT_TRUE(node);
  auto time = node->BlockTimestamp(transfers_[0].tx.blockNumber);
  ASSERT_TRUE(time) << time.error().Message();
  EXPECT_EQ(*time, kMintTime);

  // A block the node does not know is answered as null: no timestamp, and no failure.
  auto missing = node->BlockTimestamp(anvil_->BlockNumber() + 1000);
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_EQ(*missing, std::nullopt);
}

TEST_P(NodeTest, CallContractReadsBalances) {
  auto node = Dial();
  ASSERT_TRUE(node);
  struct Case {
    eth::Address holder;
    std::string balance;
  };
  const std::vector<Case> cases = {
      {kAlice, "700"},          {kBob, "200"},         {kCarol, kBig}, {kDave, "5"}, {kErin, "7"},
      {HolderAddress(99), "0"}, {eth::Address{}, "0"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto reply = node->CallContract(token_, eth::BalanceOfCallData(cases[i].holder));
    ASSERT_TRUE(reply) << "case " << i << ": " << reply.error().Message();
    EXPECT_EQ(reply->size(), 32u) << "case " << i;
    EXPECT_EQ(eth::BigEndianToDecimal(*reply), cases[i].balance) << "case " << i;
  }

  // An address without code answers with no bytes, which reads as zero.
  auto empty = node->CallContract(kAlice, eth::BalanceOfCallData(kBob));
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(eth::BigEndianToDecimal(*empty), "0");

  // A call that reverts (burning more than a balance) is an error carrying the node's message.
  eth::Bytes burn = eth::BalanceOfCallData(kBob);
  auto selector = eth::Selector("burn(address,uint256)");
  std::copy(selector.begin(), selector.end(), burn.begin());
  burn.resize(burn.size() + 32, 0xff);
  auto reverted = node->CallContract(token_, burn);
  ASSERT_FALSE(reverted);
  EXPECT_NE(reverted.error().Message().find("revert"), std::string::npos)
      << reverted.error().Message();
}

TEST_P(NodeTest, TransportErrorsNameOnlyTheEndpoint) {
  std::string url = (GetParam() == "ws" ? "ws" : "http") + std::string("://127.0.0.1:") +
                    std::to_string(testsupport::FreePort()) + "/v2/secret-key?token=hunter2";
  auto node = eth::RpcNode::Dial(url);
  std::optional<errors::Error> failure;
  if (!node) {
    failure = node.error();
  } else if (auto number = (*node)->BlockNumber(); !number) {
    failure = number.error();
  }
  ASSERT_TRUE(failure) << "nothing listens there";
  EXPECT_NE(failure->Message().find("127.0.0.1"), std::string::npos) << failure->Message();
  EXPECT_EQ(failure->Message().find("secret"), std::string::npos) << failure->Message();
  EXPECT_EQ(failure->Message().find("hunter2"), std::string::npos) << failure->Message();
}

// A node whose replies are well formed JSON-RPC but whose results are not what the method
// returns: each read fails with a text that names the method and what is wrong.
TEST(RpcNodeReplies, ABadResultNamesTheMethod) {
  // Every request, alone or in a batch, is answered with the result set for its method.
  std::map<std::string, nlohmann::json> results = {
      {"eth_blockNumber", 16},
      {"eth_call", "0x123"},
      {"eth_getCode", "0x"},
      {"eth_getBlockByNumber", "0x1"},
      {"eth_getLogs", nlohmann::json::object()},
  };
  auto answer = [&](const nlohmann::json& request) {
    return nlohmann::json{{"jsonrpc", "2.0"},
                          {"id", request.at("id")},
                          {"result", results.at(request.at("method").get<std::string>())}};
  };
  rpctest::FaultServer server(
      rpctest::ServeWebSocket([&](rpctest::WebSocket& ws, const std::string& message) {
        nlohmann::json request = nlohmann::json::parse(message);
        nlohmann::json reply = nlohmann::json::array();
        if (!request.is_array()) {
          reply = answer(request);
        } else {
          for (const nlohmann::json& r : request) reply.push_back(answer(r));
        }
        rpctest::SendText(ws, reply.dump());
      }));
  eth::NodeOptions options;
  options.bulk = eth::BulkMode::kBatch;
  auto dialed = eth::RpcNode::Dial(server.Url("ws"), options);
  ASSERT_TRUE(dialed) << dialed.error().Message();
  eth::RpcNode& node = **dialed;

  struct Case {
    std::optional<errors::Error> got;
    std::string want;
  };
  auto failure = [](const auto& result) -> std::optional<errors::Error> {
    if (result) return std::nullopt;
    return result.error();
  };
  const uint64_t blocks[] = {1, 2};
  const eth::Address holders[] = {kAlice, kBob};
  const std::vector<Case> cases = {
      {failure(node.BlockNumber()),
       "invalid eth_blockNumber reply: quantity must be a hex string, got number"},
      {failure(node.CallContract(kAlice, eth::BalanceOfCallData(kBob))),
       "invalid eth_call reply: hex text \"0x123\" has an odd number of digits"},
      {failure(node.BlockTimestamp(1)),
       "invalid eth_getBlockByNumber reply: block must be an object, got string"},
      {failure(node.FilterLogs(eth::LogFilter{})),
       "invalid eth_getLogs reply: logs must be an array, got object"},
      // In a batch each element fails alone, in the reader's words.
      {failure(node.BlockTimestamps(blocks)[1]), "block must be an object, got string"},
      {failure(node.BalancesOf(kAlice, holders)[1]),
       "hex text \"0x123\" has an odd number of digits"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(cases[i].got) << "case " << i;
    EXPECT_EQ(cases[i].got->Message(), cases[i].want) << "case " << i;
    EXPECT_EQ(cases[i].got->kind(), errors::Kind::kOther) << "case " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, NodeTest, ::testing::Values("http", "ws"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace

// Balances read in bulk against a real anvil node, three ways: Multicall3 (our own contract at
// the canonical address), JSON-RPC batches (no Multicall3), and one request per holder. Every
// way prints the same lines and leaves the same rows: a holder whose balanceOf reverts inside a
// chunk fails alone, the first-five rule holds across chunk boundaries, a Multicall3 call that
// fails as a whole is split, and batches refused in the middle of a run fall back to single
// requests, said once.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "holders/scanner.hpp"
#include "lib/log/log.hpp"
#include "lib/orm/orm.hpp"
#include "models/holder.hpp"
#include "tests/support/chain.hpp"
#include "tests/support/fault_proxy.hpp"
#include "tests/support/process.hpp"
#include "tests/support/rows.hpp"

namespace {

using testsupport::Anvil;
using testsupport::HolderAddress;
constexpr auto text = testsupport::RowText;

// What one run of a full scan leaves: the service's lines and the rows.
struct Outcome {
  std::vector<std::string> lines;
  std::vector<std::string> rows;
};

class BulkReads : public ::testing::Test {
 protected:
  void SetUp() override {
    anvil = Anvil::Start();
    token = anvil->DeployToken();
    deployBlock = anvil->BlockNumber();
    // Twelve holders: three of them fall back to zero, one cannot be asked (its balanceOf
    // reverts), the rest hold different amounts.
    for (uint64_t i = 1; i <= 12; ++i) anvil->Mint(token, HolderAddress(i), i * 1000);
    for (uint64_t i : {uint64_t{2}, uint64_t{3}, uint64_t{9}})
      anvil->Burn(token, HolderAddress(i), i * 1000);
    anvil->Poison(token, HolderAddress(7));
  }

  // A full scan of the token as YT-A through `url`, on a fresh SQLite file.
  Outcome scan(const std::string& url, eth::BulkMode mode, size_t maxChunk) {
    testsupport::TempDir dir;
    auto db =
        orm::DB::OpenSqlite({.path = (dir.path() / "bulk.db").string()}, testsupport::QuietLog());
    EXPECT_TRUE(db);
    EXPECT_TRUE((*db)->AutoMigrate(models::AllModels()));
    holders::Config config;
    config.ChainID = 421614;
    config.RPCURL = url;
    config.YTVaults = {{"YT-A", eth::ChecksumAddress(token), deployBlock}};
    if (lpToken) {
      config.YTLPAddress = eth::ChecksumAddress(*lpToken);
      config.DeploymentBlocks.YTLP = lpDeployBlock;
    }
    config.PollInterval = std::chrono::seconds(10);
    config.BatchSize = 9999;
    holders::Runtime runtime;
    runtime.node.bulk = mode;
    runtime.node.maxChunk = maxChunk;
    runtime.node.concurrency = concurrency;
    if (maxTries > 0) runtime.node.rpc.retry.maxTries = maxTries;
    Outcome out;
    logging::SetSink([&](std::string_view e) { out.lines.emplace_back(e.substr(20)); });
    auto scanner = holders::NewScanner(config, **db, runtime);
    if (!scanner) {
      ADD_FAILURE() << scanner.error().Message();
      logging::SetSink(nullptr);
      return out;
    }
    if (run) {
      run(**scanner);
    } else {
      EXPECT_TRUE((*scanner)->scanAll());
    }
    for (int pass = 0; pass < extraPasses; ++pass) {
      if (beforeExtraPass) beforeExtraPass();
      EXPECT_TRUE((*scanner)->saveYTHolders(config.YTVaults[0]));
    }
    logging::SetSink(nullptr);
    auto rows = (*db)->Query("SELECT * FROM holder_snapshots ORDER BY holder_address");
    EXPECT_TRUE(rows);
    for (const orm::Row& r : *rows) {
      out.rows.push_back(text(r, "holder_address") + " " + text(r, "token_type") + " " +
                         text(r, "balance") + " " + text(r, "first_seen"));
    }
    return out;
  }

  std::unique_ptr<Anvil> anvil;
  eth::Address token{};
  uint64_t deployBlock = 0;
  int extraPasses = 0;
  std::function<void()> beforeExtraPass;
  size_t concurrency = 1;
  int maxTries = 0;                     // 0: the default retries
  std::optional<eth::Address> lpToken;  // a second token, as ytLP
  uint64_t lpDeployBlock = 0;
  std::function<void(holders::Scanner&)> run;  // instead of the full scan
};

size_t count(const std::vector<std::string>& lines, std::string_view needle) {
  size_t n = 0;
  for (const auto& l : lines) n += l.find(needle) != std::string::npos ? 1u : 0u;
  return n;
}

// How many requests of `method` the proxy saw since the last call, and how many batches.
std::pair<uint64_t, uint64_t> seen(testsupport::FaultProxy& proxy, const std::string& method) {
  const auto c = proxy.Counters();
  proxy.ResetCounters();
  auto it = c.requestsByMethod.find(method);
  return {it == c.requestsByMethod.end() ? 0 : it->second, c.batches};
}

TEST_F(BulkReads, EveryWayPrintsTheSameLinesAndLeavesTheSameRows) {
  auto started = testsupport::FaultProxy::Start(anvil->HttpUrl());
  ASSERT_TRUE(started) << started.error().Message();
  testsupport::FaultProxy& proxy = **started;
  const Outcome single = scan(proxy.Url(), eth::BulkMode::kSingle, 4);
  // The headers of the new holders come in one batch whatever the balances' way.
  EXPECT_EQ(seen(proxy, "eth_call"), std::make_pair(uint64_t{12}, uint64_t{1}));
  ASSERT_EQ(single.rows.size(), 8u);  // 12 holders, 3 at zero, 1 failing
  EXPECT_EQ(
      count(single.lines, "❌ [YT-A] CallContract 失败: " + eth::ChecksumAddress(HolderAddress(7)) +
                              " - execution reverted: poisoned holder"),
      1u);
  EXPECT_EQ(count(single.lines, "   • 错误数: 1"), 1u);

  // Batches of four (no Multicall3 on the chain yet), then Multicall3 in chunks of four.
  const Outcome batch = scan(proxy.Url(), eth::BulkMode::kAuto, 4);
  EXPECT_EQ(batch.lines, single.lines);
  EXPECT_EQ(batch.rows, single.rows);
  EXPECT_EQ(seen(proxy, "eth_call"), std::make_pair(uint64_t{12}, uint64_t{4}));
  anvil->InstallMulticall3();
  const Outcome multicall = scan(proxy.Url(), eth::BulkMode::kAuto, 4);
  EXPECT_EQ(multicall.lines, single.lines);
  EXPECT_EQ(multicall.rows, single.rows);
  EXPECT_EQ(seen(proxy, "eth_call"), std::make_pair(uint64_t{3}, uint64_t{1}));
}

// A Multicall3 call too heavy for the node's gas cap fails as a whole: it is split in halves
// until the pieces pass, and the lines and rows are those of single requests.
TEST_F(BulkReads, MulticallThatFailsAsAWholeIsSplit) {
  auto started = testsupport::FaultProxy::Start(anvil->HttpUrl());
  ASSERT_TRUE(started) << started.error().Message();
  testsupport::FaultProxy& proxy = **started;
  const Outcome single = scan(proxy.Url(), eth::BulkMode::kSingle, 500);
  anvil->InstallMulticall3();
  // eth_call is capped at the block gas limit: too little for twelve balanceOf calls at once.
  anvil->Rpc("evm_setBlockGasLimit", nlohmann::json::array({"0x13880"}));  // 80,000
  proxy.ResetCounters();
  const Outcome split = scan(proxy.Url(), eth::BulkMode::kMulticall, 500);
  EXPECT_EQ(split.lines, single.lines);
  EXPECT_EQ(split.rows, single.rows);
  const uint64_t calls = seen(proxy, "eth_call").first;
  EXPECT_GT(calls, 2u);   // the whole call failed and was split
  EXPECT_LT(calls, 12u);  // but did not fall back to one call per holder
}

// Batches that the node stops taking in the middle of a run: the rest goes one by one, said
// once, and the lines stay those of single requests.
TEST_F(BulkReads, BatchesRefusedMidRunFallBackToSingleRequests) {
  auto proxy = testsupport::FaultProxy::Start(anvil->HttpUrl());
  ASSERT_TRUE(proxy) << proxy.error().Message();
  const Outcome single = scan(anvil->HttpUrl(), eth::BulkMode::kSingle, 4);
  extraPasses = 1;
  beforeExtraPass = [&] { (*proxy)->SetMaxBatchSize(0, testsupport::BatchRefusal::kJsonRpcError); };
  const Outcome refused = scan((*proxy)->Url(), eth::BulkMode::kBatch, 4);
  const std::string notice = "⚠️  节点不接受 JSON-RPC 批量请求";
  EXPECT_EQ(count(refused.lines, notice), 1u);
  std::vector<std::string> lines;
  for (const auto& l : refused.lines) {
    if (l.find(notice) == std::string::npos) lines.push_back(l);
  }
  // The full scan's lines, then the extra pass's, which repeats the refresh lines.
  ASSERT_GT(lines.size(), single.lines.size());
  EXPECT_EQ(std::vector<std::string>(
                lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(single.lines.size())),
            single.lines);
  // The extra pass read every balance one by one: one failing holder, as in the full scan.
  EXPECT_EQ(count(refused.lines, "   • 错误数: 1"), 2u);
  EXPECT_EQ(count(refused.lines, "   • 已处理: 12"), 2u);
  EXPECT_EQ(refused.rows, single.rows);
}

// Chunks in flight together (up to four at once, each on a connection of its own, or all on one
// WebSocket) give the lines and rows of one chunk after the other, with batches and with
// Multicall3; a chunk that fails in flight fails its own holders alone, the others keep the
// balances they read.
TEST_F(BulkReads, ChunksInFlightTogetherGiveTheSameLinesAndRows) {
  auto started = testsupport::FaultProxy::Start(anvil->HttpUrl());
  ASSERT_TRUE(started) << started.error().Message();
  testsupport::FaultProxy& proxy = **started;
  const Outcome single = scan(proxy.Url(), eth::BulkMode::kSingle, 4);
  proxy.ResetCounters();

  concurrency = 4;
  const Outcome batch = scan(proxy.Url(), eth::BulkMode::kBatch, 4);
  EXPECT_EQ(batch.lines, single.lines);
  EXPECT_EQ(batch.rows, single.rows);
  EXPECT_EQ(seen(proxy, "eth_call"), std::make_pair(uint64_t{12}, uint64_t{4}));
  anvil->InstallMulticall3();
  const Outcome multicall = scan(proxy.Url(), eth::BulkMode::kMulticall, 4);
  EXPECT_EQ(multicall.lines, single.lines);
  EXPECT_EQ(multicall.rows, single.rows);
  EXPECT_EQ(seen(proxy, "eth_call"), std::make_pair(uint64_t{3}, uint64_t{1}));
  // Over WebSocket the chunks share one connection, their replies matched by id.
  for (const eth::BulkMode mode : {eth::BulkMode::kMulticall, eth::BulkMode::kBatch}) {
    const Outcome ws = scan(proxy.WsUrl(), mode, 4);
    EXPECT_EQ(ws.lines, single.lines);
    EXPECT_EQ(ws.rows, single.rows);
    EXPECT_EQ(proxy.Counters().webSocketConnections, 1u);
    proxy.ResetCounters();
  }

  // The call that carries holders 5 to 8 is answered 503 (no retries); the calls of 1 to 4 and
  // of 9 to 12, in flight beside it, keep their outcomes.
  maxTries = 1;
  proxy.SetFailingText(eth::Hex(HolderAddress(5)).substr(2));
  const Outcome failed = scan(proxy.Url(), eth::BulkMode::kMulticall, 4);
  for (uint64_t i = 1; i <= 12; ++i) {
    const std::string failure =
        "❌ [YT-A] CallContract 失败: " + eth::ChecksumAddress(HolderAddress(i)) + " - 503";
    EXPECT_EQ(count(failed.lines, failure), i >= 5 && i <= 8 ? 1u : 0u) << i;
  }
  std::vector<std::string> kept;
  for (const std::string& row : single.rows) {
    bool inFailedChunk = false;
    for (uint64_t i = 5; i <= 8; ++i) {
      inFailedChunk |= row.starts_with(eth::ChecksumAddress(HolderAddress(i)));
    }
    if (!inFailedChunk) kept.push_back(row);
  }
  EXPECT_EQ(failed.rows, kept);
}

// With requests in flight together, the first holders of the next token (ytLP after the last
// vault) are read while a pass ends. A scan up to one block, then the blocks after it, whose
// logs bring ytLP a new holder and move some of its balances: the lines and rows are those of
// one request after the other, and no balance is asked twice (the early read is the one used,
// the new holder is read after it).
TEST_F(BulkReads, TheNextTokensFirstHoldersReadEarlyGiveTheSameLinesAndRows) {
  auto started = testsupport::FaultProxy::Start(anvil->HttpUrl());
  ASSERT_TRUE(started) << started.error().Message();
  testsupport::FaultProxy& proxy = **started;
  anvil->InstallMulticall3();
  lpToken = anvil->DeployToken();
  lpDeployBlock = anvil->BlockNumber();
  for (uint64_t i = 21; i <= 28; ++i) anvil->Mint(*lpToken, HolderAddress(i), i * 10);
  const uint64_t scanned = anvil->BlockNumber();
  anvil->Mint(*lpToken, HolderAddress(30), 5);                           // a new holder
  anvil->Transfer(*lpToken, HolderAddress(22), HolderAddress(27), 100);  // two balances move
  anvil->Transfer(*lpToken, HolderAddress(21), HolderAddress(22), 210);  // 21 falls to zero
  const uint64_t head = anvil->BlockNumber();
  std::vector<uint64_t> tickCalls;
  run = [&](holders::Scanner& s) {
    ASSERT_TRUE(s.scanYTVaults(scanned, true));
    ASSERT_TRUE(s.scanYTLP(lpDeployBlock, scanned));
    s.setLastScannedBlock(scanned);
    proxy.ResetCounters();
    ASSERT_TRUE(s.scanYTVaults(head, false));
    ASSERT_TRUE(s.scanYTLP(scanned + 1, head));
    tickCalls.push_back(seen(proxy, "eth_call").first);
  };

  const Outcome oneByOne = scan(proxy.Url(), eth::BulkMode::kMulticall, 4);
  concurrency = 4;
  const Outcome together = scan(proxy.Url(), eth::BulkMode::kMulticall, 4);
  EXPECT_EQ(together.lines, oneByOne.lines);
  EXPECT_EQ(together.rows, oneByOne.rows);
  EXPECT_EQ(count(oneByOne.lines, "Found 1 new addresses, total tracking: 9"), 1u);
  // YT-A: 12 holders in three calls; ytLP: its first 8 holders in two (read early), the new one
  // in a third.
  EXPECT_EQ(tickCalls, (std::vector<uint64_t>{6, 6}));
}

}  // namespace

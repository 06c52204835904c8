// The fault matrix: the real `scanner` binary riding through what hosted nodes and a bad day
// do to it (block-range caps, rate limits, 503s and dropped connections, kills during a scan, a
// database outage, a restarted node, a lagging replica, a reorganisation). Each case ends with
// the stored rows checked against the balances on the chain: no row lost, none duplicated.
// The node's faults come from our loopback proxy (tests/support/fault_proxy.hpp) in front of a
// real anvil node; the rows go to an SQLite file, or to a private MariaDB server where the
// database itself fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/eth/eth.hpp"
#include "tests/support/chain.hpp"
#include "tests/support/fault_proxy.hpp"
#include "tests/support/lines.hpp"
#include "tests/support/mariadb.hpp"
#include "tests/support/process.hpp"
#include "tests/support/rows.hpp"
#include "tests/support/service.hpp"
#include "tests/support/service_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::FaultProxy;
using testsupport::HolderAddress;
using testsupport::Messages;
using testsupport::Process;
using testsupport::Token;
using testsupport::lines::kPollingStarted;
using testsupport::lines::kRangeRefused;
using testsupport::lines::kSaveFailed;
using testsupport::lines::kTickDone;
using testsupport::lines::kTickFailed;
using Env = std::map<std::string, std::optional<std::string>>;
constexpr auto text = testsupport::RowText;
constexpr auto npos = std::string::npos;

constexpr int64_t kChain = 421614;

// What the service prints only when something failed for good.
constexpr std::string_view kFailureMarks[] = {"✗", "❌", "Scanner failed"};

// `log` has no line that reports a failure.
testing::AssertionResult noFailureLines(const std::string& log) {
  for (std::string_view mark : kFailureMarks) {
    if (log.find(mark) != npos) {
      return testing::AssertionFailure() << "\"" << mark << "\" in the log:\n" << log;
    }
  }
  return testing::AssertionSuccess();
}

class Faults : public testsupport::ServiceFixture {
 protected:
  // YT-A and ytLP, with `vaultHolders` and `lpHolders` recipients minted one block each (the
  // first holders hold both). The registry names deployment blocks `span` blocks below the real
  // ones, so that a full scan covers that many blocks more.
  void makeHistory(size_t vaultHolders, size_t lpHolders, uint64_t span = 0) {
    Token a = deploy("YT-A"), lp = deploy("ytLP");
    a.deployBlock -= span;
    lp.deployBlock -= span;
    tokens = {a, lp};
    for (size_t i = 0; i < std::max(vaultHolders, lpHolders); ++i) {
      const eth::Address who = HolderAddress(++lastHolder);
      people.push_back(who);
      if (i < vaultHolders) anvil->Mint(a.address, who, 100 + i);
      if (i < lpHolders) anvil->Mint(lp.address, who, 7 + i);
    }
    writeRegistry({a}, lp);
  }

  // Mints to one new holder of each token, all in one new block, so that a tick sees all of
  // them or none.
  void mintToNewHolders() {
    anvil->SetAutomine(false);
    for (const Token& t : tokens) {
      const eth::Address who = HolderAddress(++lastHolder);
      people.push_back(who);
      anvil->Mint(t.address, who, 1000 + lastHolder);
    }
    anvil->Mine(1);
    anvil->SetAutomine(true);
  }

  // A fault proxy in front of anvil; its random faults are drawn from `seed`.
  FaultProxy& startProxy(uint64_t seed = 1) {
    testsupport::FaultProxyOptions o;
    o.seed = seed;
    auto started = FaultProxy::Start(anvil->HttpUrl(), o);
    if (!started) throw std::runtime_error(started.error().Message());
    proxy = std::move(*started);
    return *proxy;
  }

  // The service on chain 421614 against the node at `url`, with `extra` settings on top.
  std::unique_ptr<Process> startService(const std::string& url, Env extra = {}) {
    extra.emplace("CHAIN_ID", std::to_string(kChain));
    extra.emplace("ARB_SEPOLIA_RPC", url);
    return startScanner(std::move(extra));
  }

  void expectRowsMatchChain() { ServiceFixture::expectRowsMatchChain(tokens, people, kChain); }

  // A new holder of each token in one new block: the next tick of `scanner` stores their rows
  // and its progress reaches the head.
  void expectTickStoresNewHolders(Process& scanner) {
    const size_t mark = scanner.Stderr().size();
    mintToNewHolders();
    ASSERT_TRUE(waitFor(scanner, kTickDone, mark));
    expectRowsMatchChain();
    EXPECT_EQ(storedProgress(kChain), anvil->BlockNumber());
  }

  // Whether `holder` has a row of any token.
  bool hasRow(const eth::Address& holder) {
    for (const orm::Row& row : snapshots(kChain)) {
      if (text(row, "holder_address") == eth::ChecksumAddress(holder)) return true;
    }
    return false;
  }

  std::vector<Token> tokens;
  std::vector<eth::Address> people;
  uint64_t lastHolder = 0;
  std::unique_ptr<FaultProxy> proxy;
};

// ---------------------------------------------------------------------------------------------
// A hosted node that caps eth_getLogs at 1,000 blocks, in two providers' words: one that
// suggests a range (the window becomes that range) and one that does not (the window halves).

struct RangeCase {
  std::string name;
  testsupport::LogRangeWording wording;
  std::string_view words;  // a piece of the node's message, quoted in the ↘ line
  bool suggests;           // whether the message names a range that works
};

class RangeCap : public Faults, public testing::WithParamInterface<RangeCase> {};

TEST_P(RangeCap, WindowsShrinkToTheCapAndEveryHolderIsFound) {
  makeHistory(4, 2, /*span=*/3000);
  FaultProxy& node = startProxy();
  node.SetLogRangeCap(1000, GetParam().wording);
  auto scanner = startService(node.Url());
  ASSERT_TRUE(waitFor(*scanner, kPollingStarted));
  expectRowsMatchChain();
  EXPECT_EQ(storedProgress(kChain), anvil->BlockNumber());

  // The first window reaches from the registry's deployment block to the head; it is asked
  // again from the same block with the suggested 1,000 blocks, or with half as many.
  const Token& a = tokens[0];
  const uint64_t head = anvil->BlockNumber();
  const uint64_t tried = head - a.deployBlock + 1;
  const std::string log = Messages(scanner->Stderr());
  const std::string refusal = fmt::format("{}{} - {}...\n{}", testsupport::lines::kLogWindow,
                                          a.deployBlock, head, kRangeRefused);
  const size_t at = log.find(refusal);
  ASSERT_NE(at, npos) << log;
  const std::string line =
      log.substr(at + refusal.size(), log.find('\n', at + refusal.size()) - at - refusal.size());
  EXPECT_NE(line.find(GetParam().words), npos) << line;
  EXPECT_NE(line.find(fmt::format("，改为 {} 个区块重试", GetParam().suggests ? 1000 : tried / 2)),
            npos)
      << line;
  EXPECT_GT(node.Counters().rangeRefusals, 0u);

  ASSERT_NO_FATAL_FAILURE(expectTickStoresNewHolders(*scanner));
  EXPECT_TRUE(noFailureLines(Messages(scanner->Stderr())));
}

INSTANTIATE_TEST_SUITE_P(
    Wordings, RangeCap,
    testing::Values(RangeCase{"Alchemy", testsupport::LogRangeWording::kAlchemy,
                              "this block range should work", true},
                    RangeCase{"QuickNode", testsupport::LogRangeWording::kQuickNode,
                              "eth_getLogs is limited to a 1,000 range", false}),
    [](const auto& p) { return p.param.name; });

// ---------------------------------------------------------------------------------------------
// Transient refusals: answered by waiting and asking again, never by a failure line.

TEST_F(Faults, RateLimitOfTwentyRequestsPerSecond) {
  // 15 and 10 recipients in blocks of their own: the header batches and the calls of the full
  // scan arrive within a second, well over the cap.
  makeHistory(15, 10);
  FaultProxy& node = startProxy();
  node.SetMaxRps(20);
  auto scanner = startService(node.Url());
  ASSERT_TRUE(waitFor(*scanner, kPollingStarted));
  expectRowsMatchChain();
  ASSERT_NO_FATAL_FAILURE(expectTickStoresNewHolders(*scanner));
  RecordProperty("proxy", testsupport::CountersJson(node.Counters()));
  EXPECT_GT(node.Counters().rateLimited, 0u);
  EXPECT_TRUE(noFailureLines(Messages(scanner->Stderr())));
}

// A node that admits fewer requests per second than one header batch holds (21 recipients in
// blocks of their own: 21 eth_getBlockByNumber in one batch, each counted by the provider).
// Without RPC_MAX_RPS every try of the whole batch is refused with 429 until the batch is sent
// in smaller parts; with it, no batch carries more elements than one second allows.

struct HeaderBatchCase {
  std::string name;
  Env settings;  // the service's settings on top of the node's URL
  bool capped;   // whether RPC_MAX_RPS is set: then the node hardly ever answers 429
};

class RateLimitBelowOneHeaderBatch : public Faults,
                                     public testing::WithParamInterface<HeaderBatchCase> {};

TEST_P(RateLimitBelowOneHeaderBatch, EveryHolderIsFound) {
  makeHistory(21, 0);
  FaultProxy& node = startProxy();
  node.SetMaxRps(20);
  auto scanner = startService(node.Url(), GetParam().settings);
  ASSERT_TRUE(waitFor(*scanner, kPollingStarted));
  expectRowsMatchChain();
  EXPECT_TRUE(noFailureLines(Messages(scanner->Stderr())));
  if (!GetParam().capped) {
    EXPECT_GT(node.Counters().rateLimited, 0u);  // the case is there: whole batches were refused
  } else {
    // A batch goes out a whole second after the one before; when the first reached the proxy
    // a little later than the second does, both fall in one of its sliding one-second windows
    // and one 429 (retried) may follow. Never the stream of refusals the uncapped node sees.
    EXPECT_LE(node.Counters().rateLimited, 2u);
  }
}

// The cap is set below the node's, as the README advises: the node's one-second window and our
// spacing never line up to the millisecond.
INSTANTIATE_TEST_SUITE_P(Caps, RateLimitBelowOneHeaderBatch,
                         testing::Values(HeaderBatchCase{"NoCap", {}, false},
                                         HeaderBatchCase{
                                             "RateCapSetBelow", {{"RPC_MAX_RPS", "15"}}, true}),
                         [](const auto& p) { return p.param.name; });

TEST_F(Faults, ServerErrorsAndConnectionsDroppedMidReply) {
  // Windows of 100 blocks over 3,000: some 70 requests in the full scan, so that the proxy's
  // draws (seeded, so the same every run) hit both kinds of fault.
  makeHistory(6, 4, /*span=*/3000);
  FaultProxy& node = startProxy(/*seed=*/1);
  node.SetErrorRate(0.05);
  node.SetDropRate(0.05);
  auto scanner = startService(node.Url(), {{"LOG_WINDOW_BLOCKS", "100"}});
  ASSERT_TRUE(waitFor(*scanner, kPollingStarted));
  expectRowsMatchChain();
  ASSERT_NO_FATAL_FAILURE(expectTickStoresNewHolders(*scanner));
  const testsupport::FaultCounters seen = node.Counters();
  RecordProperty("proxy", testsupport::CountersJson(seen));
  EXPECT_GT(seen.serverErrors, 0u);
  EXPECT_GT(seen.drops, 0u);
  EXPECT_TRUE(noFailureLines(Messages(scanner->Stderr())));
}

// ---------------------------------------------------------------------------------------------
// SIGKILL in the middle of a scan: nothing after the last committed pass is kept, and the
// restart scans again without duplicating a row.

TEST_F(Faults, KilledDuringTheFullScan) {
  makeHistory(3, 2);
  FaultProxy& node = startProxy();
  node.SetLatency(600ms);  // the ytLP pass takes seconds: the kill lands inside it
  auto scanner = startService(node.Url());
  ASSERT_TRUE(waitFor(*scanner, "📊 [YT-A] 查询完成统计"));
  scanner->Signal(SIGKILL);
  ASSERT_TRUE(scanner->Wait(10s));
  EXPECT_EQ(storedProgress(kChain), 0u);
  EXPECT_EQ(snapshots(kChain).size(), 3u) << "the YT-A pass was committed, ytLP's was not";

  node.SetLatency(0ms);
  scanner = startService(node.Url());
  ASSERT_TRUE(waitFor(*scanner, kPollingStarted));
  const std::string log = Messages(scanner->Stderr());
  EXPECT_NE(log.find("📊 首次扫描，从部署区块开始..."), npos) << log;
  expectRowsMatchChain();
  EXPECT_EQ(snapshots(kChain).size(), 5u);
  EXPECT_EQ(storedProgress(kChain), anvil->BlockNumber());
  EXPECT_TRUE(noFailureLines(log));
}

TEST_F(Faults, KilledDuringATick) {
  makeHistory(3, 2);
  FaultProxy& node = startProxy();
  auto scanner = startService(node.Url());
  ASSERT_TRUE(waitFor(*scanner, kPollingStarted));
  const uint64_t progress = storedProgress(kChain);
  ASSERT_EQ(progress, anvil->BlockNumber());

  node.SetLatency(600ms);  // the ytLP pass of the tick takes seconds: the kill lands inside it
  const size_t mark = scanner->Stderr().size();
  mintToNewHolders();
  ASSERT_TRUE(waitFor(*scanner, "Found new blocks", mark, 30s));
  ASSERT_TRUE(waitFor(*scanner, "📊 [YT-A] 查询完成统计", mark, 30s));
  scanner->Signal(SIGKILL);
  ASSERT_TRUE(scanner->Wait(10s));
  EXPECT_EQ(storedProgress(kChain), progress);

  node.SetLatency(0ms);
  scanner = startService(node.Url());
  ASSERT_TRUE(waitFor(*scanner, kTickDone));
  const std::string log = Messages(scanner->Stderr());
  EXPECT_NE(log.find(testsupport::lines::ResumedFrom(progress) + "\n"), npos) << log;
  EXPECT_NE(
      log.find(fmt::format("    Block range: {} -> {}\n", progress + 1, anvil->BlockNumber())),
      npos)
      << log;
  expectRowsMatchChain();
  EXPECT_EQ(snapshots(kChain).size(), 7u);
  EXPECT_EQ(storedProgress(kChain), anvil->BlockNumber());
  EXPECT_TRUE(noFailureLines(log));
}

// ---------------------------------------------------------------------------------------------
// The database server stopped for 30 s under a running service (a private MariaDB server).

class DatabaseOutage : public Faults {
 protected:
  void TearDown() override {
    store = testsupport::Store{};  // the test's connection and database go before the server
    mariadb.reset();
  }
  std::unique_ptr<testsupport::MariaDBServer> mariadb;
};

TEST_F(DatabaseOutage, ThirtySecondsWithoutTheDatabase) {
  mariadb = std::make_unique<testsupport::MariaDBServer>(dir.path() / "mariadb");
  store = testsupport::mysqlStore(mariadb->server());
  makeHistory(3, 2);
  auto scanner = startService(anvil->HttpUrl());
  ASSERT_TRUE(waitFor(*scanner, kPollingStarted));
  const uint64_t progress = storedProgress(kChain);
  ASSERT_EQ(progress, anvil->BlockNumber());

  ASSERT_EQ(mariadb->Pause().status, 0);
  const auto back = std::chrono::steady_clock::now() + 30s;
  const size_t mark = scanner->Stderr().size();
  // New holders, then the chain moves on for 15 s, so that the ticks in the outage have blocks
  // to scan and rows to write; the ticks of its last 15 s find nothing new.
  mintToNewHolders();
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(5s);
    anvil->Mine(1);
  }
  std::this_thread::sleep_until(back);
  ASSERT_TRUE(scanner->Running());
  // No tick completed while the server was down: the progress stayed where it was, and the
  // ticks after the outage scan the same blocks again.
  const std::string outage = Messages(scanner->Stderr().substr(mark));
  EXPECT_EQ(outage.find(kTickDone), npos) << outage;
  ASSERT_EQ(mariadb->Resume().status, 0);
  // Each tick in the outage that had blocks to scan said that its rows were not written.
  size_t failedTicks = 0;
  for (size_t at = outage.find(kSaveFailed); at != npos; at = outage.find(kSaveFailed, at + 1)) {
    ++failedTicks;
  }
  EXPECT_GE(failedTicks, 2u * tokens.size()) << outage;

  // The next block after the outage: its tick writes the rows of the holders found meanwhile.
  anvil->Mine(1);
  const uint64_t head = anvil->BlockNumber();
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  while (storedProgress(kChain) != head && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(storedProgress(kChain), head) << Messages(scanner->Stderr().substr(mark));
  expectRowsMatchChain();
  EXPECT_EQ(snapshots(kChain).size(), 7u);
  EXPECT_TRUE(scanner->Running());
}

// ---------------------------------------------------------------------------------------------
// The node restarted under a running service, with its chain kept (anvil's --state file) and on
// the same port: the service's next requests reach it again, over http and over ws.

class NodeRestart : public Faults, public testing::WithParamInterface<std::string> {
 protected:
  testsupport::AnvilOptions anvilOptions() const override {
    testsupport::AnvilOptions o = ServiceFixture::anvilOptions();
    o.port = port;
    o.extraArgs = {"--state", (dir.path() / "anvil-state.json").string()};
    return o;
  }
  const int port = testsupport::FreePort();
};

TEST_P(NodeRestart, TheServiceReconnects) {
  makeHistory(3, 2);
  const std::string url = GetParam() == "ws" ? anvil->WsUrl() : anvil->HttpUrl();
  auto scanner = startService(url);
  ASSERT_TRUE(waitFor(*scanner, kPollingStarted));
  const uint64_t head = anvil->BlockNumber();

  // Down for a whole tick: the tick fails after its retries, nothing is saved.
  anvil->Stop();
  const size_t down = scanner->Stderr().size();
  ASSERT_TRUE(waitFor(*scanner, kTickFailed, down, 40s));
  EXPECT_EQ(storedProgress(kChain), head);
  anvil = testsupport::Anvil::Start(anvilOptions());
  ASSERT_EQ(anvil->BlockNumber(), head) << "the node came back with its chain";

  const size_t up = scanner->Stderr().size();
  mintToNewHolders();
  ASSERT_TRUE(waitFor(*scanner, kTickDone, up, 40s));
  expectRowsMatchChain();
  EXPECT_EQ(snapshots(kChain).size(), 7u);
  EXPECT_EQ(storedProgress(kChain), anvil->BlockNumber());
  EXPECT_TRUE(noFailureLines(Messages(scanner->Stderr().substr(up))));
}

INSTANTIATE_TEST_SUITE_P(Transports, NodeRestart, testing::Values("http", "ws"),
                         [](const auto& p) { return p.param; });

// ---------------------------------------------------------------------------------------------
// A node whose head moves backwards: a replica behind a load balancer that lags 5 blocks.

TEST_F(Faults, HeadMovesBackwards) {
  makeHistory(3, 2);
  FaultProxy& node = startProxy();
  auto scanner = startService(node.Url());
  ASSERT_TRUE(waitFor(*scanner, kPollingStarted));
  const uint64_t progress = storedProgress(kChain);
  ASSERT_EQ(progress, anvil->BlockNumber());

  node.SetHeadBehind(5);
  const size_t mark = scanner->Stderr().size();
  mintToNewHolders();
  ASSERT_TRUE(waitFor(*scanner,
                      fmt::format("{}{})", testsupport::lines::kNoNewBlocks, progress - 4), mark));
  EXPECT_EQ(storedProgress(kChain), progress) << "stored progress never goes back";

  node.SetHeadBehind(std::nullopt);
  const size_t caught = scanner->Stderr().size();
  ASSERT_TRUE(waitFor(*scanner, kTickDone, caught));
  EXPECT_EQ(storedProgress(kChain), anvil->BlockNumber());
  expectRowsMatchChain();
  EXPECT_TRUE(noFailureLines(Messages(scanner->Stderr())));
}

// ---------------------------------------------------------------------------------------------
// A reorganisation of the 3 latest blocks that gives a transfer another recipient, while the
// service leaves 5 blocks for confirmations: the old recipient is never seen.

TEST_F(Faults, ReorganisationWithinTheConfirmations) {
  makeHistory(3, 2);
  anvil->Mine(5);  // the history is confirmed
  auto scanner = startService(anvil->HttpUrl(), {{"CONFIRMATIONS", "5"}});
  ASSERT_TRUE(waitFor(*scanner, kPollingStarted));
  EXPECT_EQ(storedProgress(kChain), anvil->BlockNumber() - 5);

  // A transfer to `dropped`, 3 blocks deep, is seen by a tick only below the confirmations.
  const Token& a = tokens[0];
  const eth::Address from = people[0], dropped = HolderAddress(90), fresh = HolderAddress(91);
  const uint64_t block = anvil->Transfer(a.address, from, dropped, 3).blockNumber;
  anvil->Mine(2);
  const size_t mark = scanner->Stderr().size();
  ASSERT_TRUE(waitFor(*scanner, kTickDone, mark));
  EXPECT_LT(storedProgress(kChain), block);

  // The 3 blocks are replaced: the transfer goes to `fresh` in the first of them.
  const nlohmann::json replacement = anvil->ForceTransferTx(a.address, from, fresh, 3);
  anvil->Rpc(
      "anvil_reorg",
      nlohmann::json::array({3, nlohmann::json::array({nlohmann::json::array({replacement, 0})})}));
  ASSERT_EQ(anvil->BalanceOf(a.address, dropped), "0");
  ASSERT_EQ(anvil->BalanceOf(a.address, fresh), "3");
  people.push_back(dropped);
  people.push_back(fresh);

  anvil->Mine(5);  // the replacement blocks are confirmed
  const size_t confirmed = scanner->Stderr().size();
  ASSERT_TRUE(waitFor(*scanner, kTickDone, confirmed));
  EXPECT_EQ(storedProgress(kChain), anvil->BlockNumber() - 5);
  expectRowsMatchChain();
  EXPECT_TRUE(hasRow(fresh));
  EXPECT_FALSE(hasRow(dropped));
  EXPECT_TRUE(noFailureLines(Messages(scanner->Stderr())));
}

}  // namespace

// The real `scanner` binary against a real anvil node with real token contracts, on SQLite and
// on the private MariaDB instance: full scan across a log-window boundary, incremental scans,
// resume after a restart, chain 97 over WebSocket, and a node that is down at start (the
// database outage is in faults_test).
// Every chain has Multicall3 at its canonical address except chain 97's, so that balances are
// also read without it (JSON-RPC batches) against a real node.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/eth/eth.hpp"
#include "lib/orm/orm.hpp"
#include "tests/support/chain.hpp"
#include "tests/support/fault_proxy.hpp"
#include "tests/support/lines.hpp"
#include "tests/support/process.hpp"
#include "tests/support/rows.hpp"
#include "tests/support/service.hpp"
#include "tests/support/service_fixture.hpp"

namespace {

constexpr auto text = testsupport::RowText;

using namespace std::chrono_literals;
using testsupport::Anvil;
using testsupport::HolderAddress;
using testsupport::Messages;
using testsupport::ServiceFixture;
using testsupport::Token;
using testsupport::lines::kPollingStarted;
using testsupport::lines::kTickDone;

class EndToEnd : public ServiceFixture, public ::testing::WithParamInterface<std::string> {
 protected:
  std::string storeKind() const override { return GetParam(); }
};

TEST_P(EndToEnd, FullScanIncrementalScansAndResume) {
  const eth::Address alice = HolderAddress(1), bob = HolderAddress(2), carol = HolderAddress(3),
                     dave = HolderAddress(4), erin = HolderAddress(5), frank = HolderAddress(6),
                     george = HolderAddress(7);
  const std::vector<eth::Address> people{alice, bob, carol, dave, erin, frank, george};
  Token a = deploy("YT-A"), b = deploy("YT-B"), c = deploy("YT-C"), lp = deploy("ytLP");
  const std::vector<Token> tokens{a, b, c, lp};

  anvil->Mint(a.address, alice, 100);
  const uint64_t aliceBlock = anvil->BlockNumber();
  anvil->Mint(a.address, bob, 50);
  anvil->Transfer(a.address, alice, carol, 30);
  anvil->Burn(a.address, bob, 50);  // bob falls to zero before any refresh: never stored
  anvil->Mint(a.address, dave, 10);
  // The registry's deployment block of YT-A lies 10,000 blocks before this one, so the full
  // scan's first window ends here and the rest of the history falls into the second window.
  a.deployBlock = anvil->BlockNumber() - 9999;
  anvil->Transfer(a.address, dave, alice, 10);
  anvil->SetAutomine(false);
  anvil->Mint(a.address, erin, 5);  // two new recipients in one block
  anvil->Mint(a.address, frank, 6);
  anvil->Mine(1);
  anvil->SetAutomine(true);
  anvil->Mint(b.address, alice, 7);
  // 2^255: a 77-digit balance (a second mint must not overflow the total supply).
  anvil->Mint(
      lp.address, alice,
      std::string("57896044618658097711785492504343953926634992332820282019728792003956564819968"));
  anvil->Mint(lp.address, carol, 1);
  writeRegistry({a, b, c}, lp);

  auto scanner = startScanner({{"CHAIN_ID", "421614"}, {"ARB_SEPOLIA_RPC", anvil->HttpUrl()}});
  ASSERT_TRUE(waitFor(*scanner, "⏰ 开始轮询，每 2s 扫一次新区块..."));
  const uint64_t head = anvil->BlockNumber();
  EXPECT_EQ(storedProgress(421614), head);
  expectRowsMatchChain(tokens, people, 421614);
  EXPECT_EQ(snapshots(421614).size(), 7u);  // alice x3, carol x2, erin, frank
  for (const orm::Row& row : snapshots(421614)) {
    if (text(row, "holder_address") == eth::ChecksumAddress(alice) &&
        text(row, "token_type") == "YT-A") {
      EXPECT_EQ(text(row, "first_seen"), std::to_string(anvil->BlockTimestamp(aliceBlock)));
    }
  }
  const std::string err = Messages(scanner->Stderr());
  // Two windows for YT-A, each with events.
  const std::string windows = fmt::format(
      "    Querying blocks {} - {}...\n    ✓ Got 5 events\n    Querying blocks {} - {}...\n"
      "    ✓ Got 3 events\n",
      a.deployBlock, a.deployBlock + 9999, a.deployBlock + 10000, head);
  EXPECT_NE(err.find(windows), std::string::npos) << err;
  EXPECT_NE(err.find("    Found 6 new addresses, total tracking: 6\n"), std::string::npos) << err;

  // New transfers: carol falls to zero and keeps her row, dave rises again, george is new.
  const size_t carolRowsBefore = snapshots(421614).size();
  anvil->Transfer(a.address, carol, erin, 30);
  anvil->Transfer(a.address, alice, dave, 3);
  anvil->Mint(b.address, george, 2);
  ASSERT_TRUE(waitFor(*scanner, kTickDone));
  expectRowsMatchChain(tokens, people, 421614);
  EXPECT_EQ(snapshots(421614).size(), carolRowsBefore + 2);
  // carol rises again: the same row is updated.
  const size_t mark = scanner->Stderr().size();
  anvil->Mint(a.address, carol, 4);
  ASSERT_TRUE(waitFor(*scanner, kTickDone, mark));
  expectRowsMatchChain(tokens, people, 421614);
  EXPECT_EQ(snapshots(421614).size(), carolRowsBefore + 2);
  EXPECT_EQ(storedProgress(421614), anvil->BlockNumber());

  // Restart: it resumes from the stored block without a full scan and reloads the registry.
  scanner->Signal(SIGTERM);
  scanner->Wait(10s);
  const uint64_t progress = storedProgress(421614);
  scanner = startScanner({{"CHAIN_ID", "421614"}, {"ARB_SEPOLIA_RPC", anvil->HttpUrl()}});
  ASSERT_TRUE(waitFor(*scanner, kPollingStarted));
  std::string restart = Messages(scanner->Stderr());
  EXPECT_NE(restart.find(testsupport::lines::ResumedFrom(progress) + "\n"), std::string::npos);
  EXPECT_NE(restart.find(fmt::format("▶️  从数据库加载了 {} 个历史地址\n",
                                     snapshots(421614).size())),
            std::string::npos);
  EXPECT_EQ(restart.find("首次扫描"), std::string::npos);
  EXPECT_EQ(restart.find("Current block:"), std::string::npos);
  // A transfer after the restart is found by the first tick; known holders are refreshed.
  anvil->Transfer(a.address, erin, george, 1);
  ASSERT_TRUE(waitFor(*scanner, kTickDone));
  expectRowsMatchChain(tokens, people, 421614);

  // A node that lags behind the stored progress: nothing is scanned, nothing written.
  scanner->Signal(SIGTERM);
  scanner->Wait(10s);
  exec("UPDATE scanner_state SET last_scanned_block = ? WHERE chain_id = 421614",
       {anvil->BlockNumber() + 1000});
  scanner = startScanner({{"CHAIN_ID", "421614"}, {"ARB_SEPOLIA_RPC", anvil->HttpUrl()}});
  ASSERT_TRUE(waitFor(
      *scanner, fmt::format("{}{})", testsupport::lines::kNoNewBlocks, anvil->BlockNumber())));
  EXPECT_EQ(storedProgress(421614), anvil->BlockNumber() + 1000);
}

TEST_P(EndToEnd, NodeOutageIsReportedAndTheRangeIsScannedAgain) {
  Token a = deploy("YT-A"), lp = deploy("ytLP");
  anvil->Mint(a.address, HolderAddress(1), 10);
  writeRegistry({a}, lp);
  auto started = testsupport::FaultProxy::Start(anvil->HttpUrl());
  ASSERT_TRUE(started) << started.error().Message();
  testsupport::FaultProxy& proxy = **started;
  auto scanner = startScanner(
      {{"CHAIN_ID", "421614"},
       {"ARB_SEPOLIA_RPC", fmt::format("http://user:SECRET-KEY@127.0.0.1:{}", proxy.port())}});
  ASSERT_TRUE(waitFor(*scanner, kPollingStarted));
  const uint64_t before = storedProgress(421614);

  // The head request of the next tick (with the hash of the block the last scan ended at) and
  // the hashes of its blocks get through, the log query does not.
  anvil->Mint(a.address, HolderAddress(2), 20);
  proxy.FailAfter(2);
  ASSERT_TRUE(
      waitFor(*scanner, std::string(testsupport::lines::kTickFailed) + "failed to query logs: "));
  EXPECT_EQ(storedProgress(421614), before);
  proxy.Restore();
  ASSERT_TRUE(waitFor(*scanner, kTickDone));
  const std::string err = Messages(scanner->Stderr());
  const std::string range = fmt::format("    Block range: {} -> ", before + 1);
  size_t first = err.find(range);
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(err.find(range, first + 1), std::string::npos) << "the same range is scanned again";
  EXPECT_EQ(storedProgress(421614), anvil->BlockNumber());
  expectRowsMatchChain({a, lp}, {HolderAddress(1), HolderAddress(2)}, 421614);
  EXPECT_EQ(err.find("SECRET-KEY"), std::string::npos);
  EXPECT_EQ(scanner->Stdout().find("SECRET-KEY"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Stores, EndToEnd, ::testing::Values("sqlite", "mysql"),
                         [](const auto& p) { return p.param; });

class Chain97 : public ServiceFixture {
 protected:
  testsupport::AnvilOptions anvilOptions() const override {
    testsupport::AnvilOptions o;
    o.chainId = 97;
    return o;
  }
  bool multicall3() const override { return false; }
};

TEST_F(Chain97, ScansOverWebSocket) {
  Token a = deploy("YT-A"), c = deploy("YT-C"), lp = deploy("ytLP");
  anvil->Mint(a.address, HolderAddress(1), 11);
  anvil->Mint(c.address, HolderAddress(2), 12);
  anvil->Mint(lp.address, HolderAddress(1), 13);
  writeRegistry({a, c}, lp, /*arb=*/false);
  auto scanner = startScanner({{"CHAIN_ID", "+97"},
                               {"BSC_TESTNET_RPC", anvil->WsUrl()},
                               {"ARB_SEPOLIA_RPC", "http://127.0.0.1:1"}});
  ASSERT_TRUE(waitFor(*scanner, kPollingStarted));
  const std::string err = Messages(scanner->Stderr());
  EXPECT_NE(err.find("🔗 Chain ID: 97\n"), std::string::npos);
  EXPECT_NE(err.find("RPC: ws://127.0.0.1:"), std::string::npos);
  expectRowsMatchChain({a, c, lp}, {HolderAddress(1), HolderAddress(2)}, 97);
  EXPECT_EQ(snapshots(97).size(), 3u);
  EXPECT_EQ(storedProgress(97), anvil->BlockNumber());
  EXPECT_EQ(storedProgress(421614), 0u);
}

// LOG_FORMAT=json on MariaDB (where every statement is logged): every line the service writes,
// on standard error and on standard output (the statement log), is one JSON object with its
// time, level and message, and the facts of the lines are keys of their own.
class JsonLogs : public ServiceFixture {
 protected:
  std::string storeKind() const override { return "mysql"; }
};

TEST_F(JsonLogs, EveryLineOfARunIsOneJsonObject) {
  Token a = deploy("YT-A"), b = deploy("YT-B"), lp = deploy("ytLP");
  anvil->Mint(a.address, HolderAddress(1), 10);
  anvil->Mint(lp.address, HolderAddress(2), 20);
  writeRegistry({a, b}, lp);
  auto scanner = startScanner({{"ARB_SEPOLIA_RPC", anvil->HttpUrl()}, {"LOG_FORMAT", "json"}});
  ASSERT_TRUE(waitFor(*scanner, kPollingStarted));
  anvil->Mint(b.address, HolderAddress(3), 30);
  ASSERT_TRUE(waitFor(*scanner, kTickDone));
  scanner->Signal(SIGTERM);
  ASSERT_EQ(scanner->Wait(30s), 0);

  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}[+-]\d\d:\d\d)");
  // Parses every line of one stream; a line that is not an object fails the test.
  const auto parse = [&](const std::string& stream, std::string_view name) {
    std::vector<nlohmann::json> entries;
    for (const std::string& line : testsupport::Lines(stream)) {
      if (line.empty()) continue;
      nlohmann::json entry = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
      EXPECT_TRUE(entry.is_object()) << name << ": " << line;
      if (!entry.is_object()) continue;
      EXPECT_TRUE(entry["time"].is_string() &&
                  std::regex_match(entry["time"].get<std::string>(), rfc3339))
          << line;
      EXPECT_TRUE(entry["level"] == "info" || entry["level"] == "warn" || entry["level"] == "error")
          << line;
      EXPECT_TRUE(entry["msg"].is_string()) << line;
      entries.push_back(std::move(entry));
    }
    return entries;
  };
  const auto log = parse(scanner->Stderr(), "service log");
  const auto sql = parse(scanner->Stdout(), "statement log");
  // The first entry whose message starts with `start`; an empty object (and a failure) when
  // there is none.
  const auto find = [](const std::vector<nlohmann::json>& entries, std::string_view start) {
    for (const auto& entry : entries) {
      if (entry["msg"].get<std::string>().starts_with(start)) return entry;
    }
    ADD_FAILURE() << "no entry starts with " << start;
    return nlohmann::json::object();
  };
  EXPECT_EQ(find(log, "=== Holder Scanner Service ===")["level"], "info");
  EXPECT_EQ(find(log, "🔗 Chain ID: 421614")["chain_id"], 421614);
  auto summary = find(log, "📊 [YT-A] 查询完成统计:");
  EXPECT_EQ(summary["token"], "YT-A");
  EXPECT_EQ(summary["total"], 1);
  EXPECT_EQ(summary["positive"], 1);
  EXPECT_EQ(summary["saved"], 1);
  EXPECT_TRUE(summary["took_seconds"].is_number());
  auto window = find(log, testsupport::lines::kLogWindow);
  EXPECT_EQ(window["from_block"], a.deployBlock) << window;
  EXPECT_TRUE(window["to_block"].is_number_unsigned()) << window;
  auto tick = find(log, kTickDone);
  EXPECT_TRUE(tick["took_seconds"].is_number()) << tick;
  EXPECT_EQ(find(log, "⏰ 开始轮询，每 2s 扫一次新区块...")["poll_interval_seconds"], 2.0);
  auto balance = find(log, "   [YT-B] 地址: ");
  EXPECT_EQ(balance["holder"], eth::ChecksumAddress(HolderAddress(3))) << balance;
  EXPECT_EQ(balance["balance"], "30") << balance;
  EXPECT_EQ(find(log, "收到信号 SIGTERM")["signal"], "SIGTERM");

  // The statement log: the statement as the message, its facts beside it.
  auto insert = find(sql, "INSERT INTO `holder_snapshots`");
  EXPECT_EQ(insert["logger"], "sql");
  EXPECT_TRUE(insert["duration_ms"].is_number()) << insert;
  EXPECT_TRUE(insert["source"].is_string()) << insert;
  EXPECT_TRUE(insert["rows"].is_number()) << insert;
  expectRowsMatchChain({a, b, lp}, {HolderAddress(1), HolderAddress(2), HolderAddress(3)}, 421614);
}

using Faults = ServiceFixture;

TEST_F(Faults, NodeDownAtStartEndsTheProcess) {
  Token a = deploy("YT-A"), lp = deploy("ytLP");
  writeRegistry({a}, lp);
  const int port = testsupport::FreePort();
  auto scanner = startScanner(
      {{"ARB_SEPOLIA_RPC", fmt::format("http://user:pw@127.0.0.1:{}/key/SECRET", port)}});
  auto status = scanner->Wait(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  const auto lines = testsupport::Lines(scanner->Stderr());
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find(testsupport::lines::kInitialScanFailed), std::string::npos)
      << lines.back();
  EXPECT_NE(lines.back().find(fmt::format("127.0.0.1:{}", port)), std::string::npos);
  EXPECT_EQ(scanner->Stderr().find("SECRET"), std::string::npos);
  EXPECT_EQ(scanner->Stderr().find("pw@"), std::string::npos);
  EXPECT_EQ(storedProgress(421614), 0u);
}

}  // namespace

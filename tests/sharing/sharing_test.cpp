// Several services on one database, with the real binary, real anvil nodes and the real
// databases (an SQLite file and the private MariaDB instance): two chains whose tokens and
// holders have the same addresses, and two instances of one chain, of which one writes and the
// other waits as a standby that takes over when the writer is killed, paused past its lease or
// stopped. After each step every stored row is compared with balanceOf on its chain.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/eth/eth.hpp"
#include "tests/support/chain.hpp"
#include "tests/support/lines.hpp"
#include "tests/support/process.hpp"
#include "tests/support/service.hpp"
#include "tests/support/service_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::Anvil;
using testsupport::HolderAddress;
using testsupport::Process;
using testsupport::ServiceFixture;
using testsupport::Token;
using testsupport::lines::kLeaseLost;
using testsupport::lines::kPollingStarted;
using testsupport::lines::kStandby;
using testsupport::lines::kTakenOver;
using testsupport::lines::kTickDone;

class Sharing : public ServiceFixture, public ::testing::WithParamInterface<std::string> {
 protected:
  std::string storeKind() const override { return GetParam(); }

  // The registry with both chains' columns: the tokens of `arb` for 421614, of `bsc` for 97.
  void writeBothRegistries(const std::vector<Token>& arb, const std::vector<Token>& bsc) {
    createRegistryTables();
    for (size_t i = 0; i + 1 < arb.size(); ++i) {
      exec(
          "INSERT INTO assets (id, asset_code, contract_address_arb, deploy_block_arb, "
          "contract_address_bsc, deploy_block_bsc) VALUES (?, ?, ?, ?, ?, ?)",
          {static_cast<int64_t>(i + 1), arb[i].code, eth::Hex(arb[i].address), arb[i].deployBlock,
           eth::Hex(bsc[i].address), bsc[i].deployBlock});
    }
    exec(
        "INSERT INTO alp_pools (id, pool_name, pool_address_arb, deploy_block_arb, "
        "pool_address_bsc, deploy_block_bsc, is_active) VALUES (1, 'ytLP pool', ?, ?, ?, ?, 1)",
        {eth::Hex(arb.back().address), arb.back().deployBlock, eth::Hex(bsc.back().address),
         bsc.back().deployBlock});
  }

  // A service of chain 421614 on the test's node, polling every second. With a `host`, it runs
  // under that host name (a UTS namespace of its own), as a replica on another machine would.
  std::unique_ptr<Process> arbService(const std::string& leaseSeconds = "3",
                                      const std::string& host = "") {
    testsupport::ProcessOptions o = testsupport::ScannerOptions(dir.path(), store.env);
    o.env["CHAIN_ID"] = "421614";
    o.env["ARB_SEPOLIA_RPC"] = anvil->HttpUrl();
    o.env["POLL_INTERVAL"] = "1s";
    o.env["LEASE_SECONDS"] = leaseSeconds;
    if (!host.empty()) {
      o.argv = {"unshare", "--uts", "/bin/sh", "-c", R"(hostname "$1" && exec "$0")",
                o.argv[0], host};
    }
    return std::make_unique<Process>(o);
  }

  // YT-A .. ytLP deployed, with `people` holding a few of each.
  std::vector<Token> deployWithHolders(const std::vector<eth::Address>& people) {
    std::vector<Token> tokens{deploy("YT-A"), deploy("YT-B"), deploy("YT-C"), deploy("ytLP")};
    for (size_t i = 0; i < tokens.size(); ++i) {
      anvil->MintBatch(tokens[i].address, people, std::to_string(100 + i));
    }
    return tokens;
  }

  // A few transfers, mints and burns among `people`; returns the block of the last one.
  uint64_t activity(Anvil& node, const std::vector<Token>& tokens,
                    const std::vector<eth::Address>& people, int round) {
    for (const Token& t : tokens) {
      node.Transfer(t.address, people[0], people[1 + static_cast<size_t>(round)], 3);
      node.Mint(t.address, HolderAddress(1000 + static_cast<uint64_t>(round)), 11);
      node.Burn(t.address, people[2], 1);
    }
    return node.BlockNumber();
  }

  std::vector<eth::Address> people(size_t n) {
    std::vector<eth::Address> out;
    for (size_t i = 0; i < n; ++i) out.push_back(HolderAddress(i + 1));
    for (uint64_t r = 0; r < 4; ++r) out.push_back(HolderAddress(1000 + r));
    return out;
  }
};

// The same token and holder addresses on two chains (one deployer, the same nonces), different
// balances: each service keeps its own chain's rows, and neither changes the other's.
TEST_P(Sharing, TwoChainsKeepTheirOwnRows) {
  testsupport::AnvilOptions options = anvilOptions();
  auto bsc = Anvil::Start(options);
  bsc->InstallMulticall3();
  const auto holders = people(8);
  std::vector<Token> arbTokens, bscTokens;
  for (const std::string code : {"YT-A", "YT-B", "YT-C", "ytLP"}) {
    arbTokens.push_back(deploy(code));
    bscTokens.push_back(Token{code, bsc->DeployToken(), bsc->BlockNumber()});
    ASSERT_EQ(arbTokens.back().address, bscTokens.back().address) << code;
  }
  for (size_t i = 0; i < arbTokens.size(); ++i) {
    anvil->MintBatch(arbTokens[i].address, holders, std::to_string(1000 + i));
    bsc->MintBatch(bscTokens[i].address, holders, std::to_string(7 + i));
  }
  writeBothRegistries(arbTokens, bscTokens);

  auto arb = arbService();
  auto bnb = startScanner({{"CHAIN_ID", "97"},
                           {"BSC_TESTNET_RPC", bsc->HttpUrl()},
                           {"POLL_INTERVAL", "1s"},
                           {"LEASE_SECONDS", "3"}});
  ASSERT_TRUE(waitFor(*arb, kPollingStarted));
  ASSERT_TRUE(waitFor(*bnb, kPollingStarted));

  // Later transfers on both chains reach their own rows only.
  const uint64_t arbHead = activity(*anvil, arbTokens, holders, 0);
  const uint64_t bscHead = activity(*bsc, bscTokens, holders, 1);
  ASSERT_TRUE(waitForProgress(*arb, 421614, arbHead));
  ASSERT_TRUE(waitForProgress(*bnb, 97, bscHead));
  expectRowsMatchChain(arbTokens, holders, 421614);
  expectRowsMatchChain(bscTokens, holders, 97, bsc.get());
  EXPECT_EQ(snapshots(421614).size(), snapshots(97).size());

  // After a restart each reloads only its own chain's rows.
  arb->Signal(SIGTERM);
  ASSERT_EQ(arb->Wait(10s), 0);
  const size_t arbRows = snapshots(421614).size();
  arb = arbService();
  ASSERT_TRUE(
      waitFor(*arb, fmt::format("▶️  从数据库加载了 {} 个历史地址", arbRows)));
}

// Two instances of one chain on two hosts: one writes, one waits. The writer paused past its
// lease loses it to the standby and writes nothing after it resumes; the new writer killed hands
// the chain back to the first within the lease and one poll. No holder ever gets two rows.
TEST_P(Sharing, OneWriterPerChainWithHandOver) {
  const auto holders = people(30);
  const auto tokens = deployWithHolders(holders);
  writeRegistry({tokens[0], tokens[1], tokens[2]}, tokens[3]);

  auto first = arbService("3", "replica-1");
  auto second = arbService("3", "replica-2");
  // One of them takes the lease and scans; the other says who holds it and waits.
  auto [writer, standby] = waitForOneWriter(*first, *second, 60s);
  ASSERT_NE(writer, nullptr) << "first:\n"
                             << testsupport::Messages(first->Stderr()) << "second:\n"
                             << testsupport::Messages(second->Stderr());
  expectRowsMatchChain(tokens, holders, 421614);
  EXPECT_EQ(standby->Stderr().find("📊 首次扫描"), std::string::npos);

  // The writer paused for twice the lease: the standby takes over and writes the new blocks.
  writer->Signal(SIGSTOP);
  ASSERT_TRUE(waitFor(*standby, kTakenOver, 0, 30s));
  const uint64_t head = activity(*anvil, tokens, holders, 0);
  ASSERT_TRUE(waitForProgress(*standby, 421614, head));
  std::this_thread::sleep_for(1s);
  size_t resumed = writer->Stderr().size();
  writer->Signal(SIGCONT);
  // It finds the lease lost (its keeper, or the fence of its first write) and waits.
  ASSERT_TRUE(waitFor(*writer, kStandby, resumed, 30s));
  const uint64_t later = activity(*anvil, tokens, holders, 1);
  ASSERT_TRUE(waitForProgress(*standby, 421614, later));
  std::this_thread::sleep_for(2s);
  const std::string after = writer->Stderr().substr(resumed);
  EXPECT_EQ(after.find(kTickDone), std::string::npos) << testsupport::Messages(after);
  EXPECT_EQ(after.find("   • 已保存到数据库: 1"), std::string::npos)
      << testsupport::Messages(after);
  expectRowsMatchChain(tokens, holders, 421614);
  std::swap(writer, standby);

  // The writer killed: the standby takes over within the lease (3 s) and one poll (1 s).
  resumed = standby->Stderr().size();
  const auto killed = std::chrono::steady_clock::now();
  writer->Signal(SIGKILL);
  ASSERT_TRUE(waitFor(*standby, kTakenOver, resumed, 30s));
  const auto tookOver = std::chrono::steady_clock::now() - killed;
  EXPECT_LE(tookOver, 3s + 1s + 1s) << "slack of one second for the test's own polling";
  std::printf("taken over %lld ms after the writer was killed (lease 3 s, poll 1 s)\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(tookOver).count()));
  const uint64_t last = activity(*anvil, tokens, holders, 2);
  ASSERT_TRUE(waitForProgress(*standby, 421614, last));
  expectRowsMatchChain(tokens, holders, 421614);
  showLeaseLines("first", *first);
  showLeaseLines("second", *second);
}

// A rolling deploy: the writer stopped gracefully releases its lease, and the standby takes
// over within seconds although the lease would last 30 s.
TEST_P(Sharing, GracefulStopHandsOverAtOnce) {
  const auto holders = people(4);
  const auto tokens = deployWithHolders(holders);
  writeRegistry({tokens[0], tokens[1], tokens[2]}, tokens[3]);
  auto old = arbService("30");
  ASSERT_TRUE(waitFor(*old, kPollingStarted));
  auto next = arbService("30");
  ASSERT_TRUE(waitFor(*next, kStandby));
  const auto stopped = std::chrono::steady_clock::now();
  old->Signal(SIGTERM);
  ASSERT_EQ(old->Wait(10s), 0);
  ASSERT_TRUE(waitFor(*next, kTakenOver, 0, 30s));
  const auto handedOver = std::chrono::steady_clock::now() - stopped;
  EXPECT_LE(handedOver, 5s);
  std::printf("handed over %lld ms after SIGTERM (lease 30 s)\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(handedOver).count()));
  ASSERT_TRUE(waitFor(*next, "▶️  发现上次扫描记录"));
  const uint64_t head = activity(*anvil, tokens, holders, 0);
  ASSERT_TRUE(waitForProgress(*next, 421614, head));
  expectRowsMatchChain(tokens, holders, 421614);
  showLeaseLines("old", *old);
  showLeaseLines("next", *next);
}

// A pass that lasts longer than the lease (a slow table: every updated YT-A row waits 0.8 s, so
// YT-A's pass of 6 rows takes more than twice the 2-second lease): the writer keeps its lease
// while it writes, the standby never takes over, and the progress moves on.
TEST_P(Sharing, APassLongerThanTheLeaseKeepsItsWriter) {
  if (GetParam() != "mysql") GTEST_SKIP() << "a trigger that sleeps is MariaDB's";
  const auto holders = people(2);
  const auto tokens = deployWithHolders(holders);
  writeRegistry({tokens[0], tokens[1], tokens[2]}, tokens[3]);
  auto writer = arbService("2");
  ASSERT_TRUE(waitFor(*writer, kPollingStarted));
  auto standby = arbService("2");
  ASSERT_TRUE(waitFor(*standby, kStandby));
  exec(
      "CREATE TRIGGER slow_update BEFORE UPDATE ON holder_snapshots FOR EACH ROW "
      "IF NEW.token_type = 'YT-A' THEN DO SLEEP(0.8); END IF");
  const uint64_t start = storedProgress(421614);
  for (int round = 0; round < 2; ++round) {
    const uint64_t head = activity(*anvil, tokens, holders, round);
    ASSERT_TRUE(waitForProgress(*writer, 421614, head, 120s));
  }
  EXPECT_GT(storedProgress(421614), start);
  EXPECT_EQ(standby->Stderr().find(kTakenOver), std::string::npos)
      << testsupport::Messages(standby->Stderr());
  EXPECT_EQ(writer->Stderr().find("失去链"), std::string::npos)
      << testsupport::Messages(writer->Stderr());
  exec("DROP TRIGGER slow_update");
  expectRowsMatchChain(tokens, holders, 421614);
}

INSTANTIATE_TEST_SUITE_P(Stores, Sharing, ::testing::Values("sqlite", "mysql"),
                         [](const auto& p) { return p.param; });

}  // namespace

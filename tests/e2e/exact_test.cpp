// The table stays exact through what everyday chains and deployments do, with the real `scanner`
// binary against anvil, on an SQLite file and on the test run's MariaDB server: reorganisations
// that replace scanned blocks (anvil_reorg), a holder whose balanceOf reverts across a restart
// and a take-over, and the rotation's place across a restart. Each case ends with every row
// equal to balanceOf on the chain and every holder with a balance having a row.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/eth/eth.hpp"
#include "tests/support/chain.hpp"
#include "tests/support/lines.hpp"
#include "tests/support/process.hpp"
#include "tests/support/rows.hpp"
#include "tests/support/service.hpp"
#include "tests/support/service_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::HolderAddress;
using testsupport::Messages;
using testsupport::Process;
using testsupport::Token;
using testsupport::lines::kPollingStarted;
using testsupport::lines::kTickDone;
using Env = std::map<std::string, std::optional<std::string>>;
constexpr auto text = testsupport::RowText;
constexpr int64_t kChain = 421614;
constexpr std::string_view kReorganised = "⚠️  链重组: 区块 ";
constexpr std::string_view kDeeper = "❌ 链重组深于保存的区块";

class Exact : public testsupport::ServiceFixture, public testing::WithParamInterface<std::string> {
 protected:
  std::string storeKind() const override { return GetParam(); }

  // YT-A and ytLP with three holders each.
  void makeTokens() {
    a = deploy("YT-A");
    lp = deploy("ytLP");
    for (uint32_t i = 1; i <= 3; ++i) {
      people.push_back(HolderAddress(i));
      anvil->Mint(a.address, HolderAddress(i), 100 * i);
      anvil->Mint(lp.address, HolderAddress(i), 10 * i);
    }
    writeRegistry({a}, lp);
  }

  std::unique_ptr<Process> startService(Env extra = {}) {
    extra.emplace("CHAIN_ID", std::to_string(kChain));
    extra.emplace("ARB_SEPOLIA_RPC", anvil->HttpUrl());
    extra.emplace("POLL_INTERVAL", "500ms");
    return startScanner(std::move(extra));
  }

  // A tick that completed after offset `from` of `service`'s log, and then the progress at
  // `block`: the rows are the chain's balances at that block.
  testing::AssertionResult settledAt(Process& service, size_t from, uint64_t block) {
    if (auto done = waitFor(service, kTickDone, from); !done) return done;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (storedProgress(kChain) != block) {
      if (std::chrono::steady_clock::now() > deadline) {
        return testing::AssertionFailure()
               << "progress " << storedProgress(kChain) << ", not " << block << "; the log:\n"
               << Messages(service.Stderr());
      }
      std::this_thread::sleep_for(100ms);
    }
    return testing::AssertionSuccess();
  }

  void expectRowsMatchChain() { ServiceFixture::expectRowsMatchChain({a, lp}, people, kChain); }

  bool hasRow(const eth::Address& holder) {
    for (const auto& row : snapshots(kChain)) {
      if (text(row, "holder_address") == eth::ChecksumAddress(holder)) return true;
    }
    return false;
  }

  std::vector<orm::Row> query(const std::string& sql) {
    auto r = store.db->Query(sql);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r ? *r : std::vector<orm::Row>{};
  }

  // Replaces the last `depth` blocks with as many blocks whose first holds `txs` (anvil_reorg).
  void reorganise(uint64_t depth, const std::vector<nlohmann::json>& txs) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& tx : txs) list.push_back(nlohmann::json::array({tx, 0}));
    anvil->Rpc("anvil_reorg", nlohmann::json::array({depth, list}));
  }

  nlohmann::json transferTx(const eth::Address& from, const eth::Address& to, uint64_t amount) {
    return anvil->ForceTransferTx(a.address, from, to, amount);
  }

  Token a, lp;
  std::vector<eth::Address> people;
};

// Reorganisations of 1 and 5 scanned blocks, with 0 and 3 blocks left for confirmations: the
// transfers of the dropped blocks go to holders that the replacement never names (their rows
// must say "0"), and the replacement names a holder of its own (it must get a row).
TEST_P(Exact, ReorganisationsOfScannedBlocksAreRewound) {
  struct Case {
    uint64_t depth;
    uint64_t confirmations;
  };
  const Case cases[] = {{1, 0}, {5, 0}, {1, 3}, {5, 3}};
  makeTokens();
  uint32_t next = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("depth {}, confirmations {}", c.depth, c.confirmations));
    auto service = startService({{"CONFIRMATIONS", std::to_string(c.confirmations)}});
    ASSERT_TRUE(waitFor(*service, kPollingStarted));

    // One transfer to a new holder in each of `depth` blocks, then the blocks that confirm them;
    // the service scans them all.
    std::vector<eth::Address> dropped;
    for (uint64_t i = 0; i < c.depth; ++i) {
      dropped.push_back(HolderAddress(++next));
      anvil->Transfer(a.address, people[0], dropped.back(), 1);
    }
    anvil->Mine(c.confirmations);
    const uint64_t scanned = anvil->BlockNumber() - c.confirmations;
    ASSERT_TRUE(settledAt(*service, service->Stderr().size(), scanned));
    for (const auto& who : dropped) EXPECT_TRUE(hasRow(who));

    // The blocks of those transfers and the ones after them are replaced; the replacement sends
    // to `fresh` instead, and is confirmed as well.
    const eth::Address fresh = HolderAddress(++next);
    const size_t mark = service->Stderr().size();
    reorganise(c.depth + c.confirmations, {transferTx(people[0], fresh, 2)});
    anvil->Mine(c.confirmations + 1);
    ASSERT_TRUE(waitFor(*service, kReorganised, mark));
    ASSERT_TRUE(settledAt(*service, mark, anvil->BlockNumber() - c.confirmations));
    people.insert(people.end(), dropped.begin(), dropped.end());
    people.push_back(fresh);
    expectRowsMatchChain();
    EXPECT_TRUE(hasRow(fresh));
    for (const auto& who : dropped) EXPECT_EQ(anvil->BalanceOf(a.address, who), "0");
    const std::string log = Messages(service->Stderr().substr(mark));
    EXPECT_EQ(log.find(kDeeper), std::string::npos) << log;
    service->Signal(SIGTERM);
    EXPECT_EQ(service->Wait(30s), 0);
  }
}

// A reorganisation deeper than the kept blocks: one error line, a scan from the oldest kept
// block and a read of everyone; a recipient of the replacement after that block gets its row.
TEST_P(Exact, AReorganisationDeeperThanTheKeptBlocksReadsEveryone) {
  makeTokens();
  auto service = startService();
  ASSERT_TRUE(waitFor(*service, kPollingStarted));
  const uint64_t start = storedProgress(kChain);
  // 200 empty blocks scanned in one tick: the kept blocks are the full scan's end and this one.
  anvil->Mine(200);
  ASSERT_TRUE(settledAt(*service, 0, anvil->BlockNumber()));
  const eth::Address dropped = HolderAddress(50), fresh = HolderAddress(51);
  anvil->Transfer(a.address, people[1], dropped, 5);
  ASSERT_TRUE(settledAt(*service, 0, anvil->BlockNumber()));

  // Everything after the full scan's first block is replaced: the replacement's one transfer
  // goes to `fresh` in the newest block.
  const uint64_t head = anvil->BlockNumber();
  const size_t mark = service->Stderr().size();
  const uint64_t depth = head - start + 1;
  nlohmann::json list =
      nlohmann::json::array({nlohmann::json::array({transferTx(people[1], fresh, 7), depth - 1})});
  anvil->Rpc("anvil_reorg", nlohmann::json::array({depth, list}));
  anvil->Mine(1);
  ASSERT_TRUE(waitFor(*service, kDeeper, mark));
  ASSERT_TRUE(settledAt(*service, mark, anvil->BlockNumber()));
  people.push_back(dropped);
  people.push_back(fresh);
  expectRowsMatchChain();
  EXPECT_TRUE(hasRow(fresh));
}

// A holder whose balanceOf reverts (the test token's poison) has no row but is kept as unread,
// across a restart and a take-over by a standby, until the token answers for it again.
TEST_P(Exact, AHolderWhoseBalanceRevertsIsKeptUntilItIsRead) {
  makeTokens();
  const Env lease{{"LEASE_SECONDS", "2"}};
  auto first = startService(lease);
  ASSERT_TRUE(waitFor(*first, kPollingStarted));
  const eth::Address victim = HolderAddress(60);
  anvil->Poison(a.address, victim);
  anvil->Mint(a.address, victim, 42);
  people.push_back(victim);
  ASSERT_TRUE(settledAt(*first, 0, anvil->BlockNumber()));
  EXPECT_FALSE(hasRow(victim));
  auto unread = query("SELECT holder_address FROM scanner_unread_holders");
  ASSERT_EQ(unread.size(), 1u);
  EXPECT_EQ(text(unread[0], "holder_address"), eth::ChecksumAddress(victim));

  // A restart, and then a take-over: the writer is killed and a standby takes the chain.
  first->Signal(SIGTERM);
  ASSERT_EQ(first->Wait(30s), 0);
  auto second = startService(lease);
  ASSERT_TRUE(waitFor(*second, kPollingStarted));
  // A plain restart: the lease was released, and no take-over is said.
  EXPECT_EQ(second->Stderr().find(testsupport::lines::kTakenOver), std::string::npos)
      << Messages(second->Stderr());
  auto standby = startService(lease);
  ASSERT_TRUE(waitFor(*standby, "本实例待命"));
  second->Signal(SIGKILL);
  (void)second->Wait(10s);
  ASSERT_TRUE(waitFor(*standby, kPollingStarted));
  EXPECT_EQ(query("SELECT * FROM scanner_unread_holders").size(), 1u);

  // Cured: the next tick reads it, writes its row and forgets it.
  const size_t mark = standby->Stderr().size();
  anvil->Cure(a.address, victim);
  ASSERT_TRUE(settledAt(*standby, mark, anvil->BlockNumber()));
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!hasRow(victim) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(hasRow(victim)) << Messages(standby->Stderr());
  expectRowsMatchChain();
  EXPECT_TRUE(query("SELECT * FROM scanner_unread_holders").empty());
}

// The rotation of the changes mode resumes where it stood after a restart instead of starting
// over from its first holder.
TEST_P(Exact, TheRotationResumesWhereItStoodAfterARestart) {
  makeTokens();
  std::vector<eth::Address> more;
  for (uint32_t i = 100; i < 140; ++i) more.push_back(HolderAddress(i));
  anvil->MintBatch(a.address, more, "5");
  const Env changes{{"REFRESH_MODE", "changes"}, {"RECONCILE_SECONDS", "60"}};
  auto first = startService(changes);
  ASSERT_TRUE(waitFor(*first, kPollingStarted));
  // A tick with a new block each second moves the rotation by a slice of about a second's
  // share (46 holders over 60 s: one); stop once it stands a few holders past its start.
  const auto position = [&]() -> uint64_t {
    auto r = query("SELECT position FROM scanner_rotation");
    return r.empty() ? 0 : std::stoull(text(r[0], "position"));
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (position() < 5 && std::chrono::steady_clock::now() < deadline) {
    anvil->Mine(1);
    std::this_thread::sleep_for(1s);
  }
  first->Signal(SIGTERM);
  ASSERT_EQ(first->Wait(30s), 0);
  const uint64_t before = position();
  ASSERT_GE(before, 5u) << Messages(first->Stderr());
  ASSERT_LE(before, 20u) << Messages(first->Stderr());

  // After the restart the first slice goes on from `before`; a rotation that started over would
  // stand a slice or two past 0.
  auto second = startService(changes);
  ASSERT_TRUE(waitFor(*second, kPollingStarted));
  anvil->Mine(1);
  ASSERT_TRUE(waitFor(*second, kTickDone));
  EXPECT_GT(position(), before) << Messages(second->Stderr());
}

INSTANTIATE_TEST_SUITE_P(Stores, Exact, testing::Values("sqlite", "mysql"),
                         [](const auto& p) { return p.param; });

}  // namespace

// Which balances a tick reads, against a real anvil node and a real SQLite file, on a fake clock
// (no sleeping): with REFRESH_MODE=changes the holders that the tick's logs move tokens from or
// to, and a rotation that reaches everyone within the reconcile period, so that a balance that
// changes without a Transfer (the test token's rebase) is corrected in time; with all, every
// holder at every tick.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "holders/scanner.hpp"
#include "lib/clock/clock.hpp"
#include "lib/log/log.hpp"
#include "lib/orm/orm.hpp"
#include "models/holder.hpp"
#include "tests/support/chain.hpp"
#include "tests/support/process.hpp"
#include "tests/support/rows.hpp"

namespace {

using testsupport::Anvil;
using testsupport::HolderAddress;
constexpr auto text = testsupport::RowText;

constexpr uint64_t kHolders = 30;

class RefreshModes : public ::testing::Test {
 protected:
  void SetUp() override {
    anvil = Anvil::Start();
    tokenA = anvil->DeployToken();
    tokenB = anvil->DeployToken();
    deployBlock = anvil->BlockNumber();
    // Holders 1..20 hold YT-A, 11..30 hold YT-B: the rotation runs across both tokens.
    for (uint64_t i = 1; i <= kHolders; ++i) {
      if (i <= 20) anvil->Mint(tokenA, HolderAddress(i), i * 1000);
      if (i > 10) anvil->Mint(tokenB, HolderAddress(i), i * 1000);
    }
    auto opened =
        orm::DB::OpenSqlite({.path = (dir.path() / "modes.db").string()}, testsupport::QuietLog());
    ASSERT_TRUE(opened);
    db = std::move(*opened);
    ASSERT_TRUE(db->AutoMigrate(models::AllModels()));
    config.ChainID = 421614;
    config.RPCURL = anvil->HttpUrl();
    config.YTVaults = {{"YT-A", eth::ChecksumAddress(tokenA), deployBlock},
                       {"YT-B", eth::ChecksumAddress(tokenB), deployBlock}};
    config.PollInterval = std::chrono::seconds(10);
    config.BatchSize = 9999;
    config.Reconcile = std::chrono::seconds(100);
    logging::SetSink([this](std::string_view e) { lines.emplace_back(e.substr(20)); });
  }

  void TearDown() override { logging::SetSink(nullptr); }

  holders::Scanner& start(holders::RefreshMode mode) {
    config.Refresh = mode;
    holders::Runtime runtime;
    runtime.clock = &clock;
    auto made = holders::NewScanner(config, *db, runtime);
    EXPECT_TRUE(made) << made.error().Message();
    scanner = std::move(*made);
    EXPECT_TRUE(scanner->scanAll());
    lines.clear();
    return *scanner;
  }

  // One poll period later, a tick over one new block.
  void tick() {
    clock.Advance(config.PollInterval);
    anvil->Mine();
    auto r = scanner->incrementalScan();
    ASSERT_TRUE(r) << r.error().Message();
  }

  // Rows whose balance is not what the chain says.
  std::vector<std::string> stale() {
    std::vector<std::string> out;
    auto rows =
        db->Query("SELECT holder_address, token_type, balance FROM holder_snapshots ORDER BY id");
    EXPECT_TRUE(rows);
    for (const orm::Row& r : *rows) {
      const eth::Address token = text(r, "token_type") == "YT-A" ? tokenA : tokenB;
      auto holder = eth::ParseAddress(text(r, "holder_address"));
      EXPECT_TRUE(holder);
      if (anvil->BalanceOf(token, *holder) != text(r, "balance")) {
        out.push_back(text(r, "token_type") + " " + text(r, "holder_address"));
      }
    }
    return out;
  }

  // Changes every balance without a Transfer event (one block).
  void rebaseEveryone() {
    anvil->SetAutomine(false);
    for (uint64_t i = 1; i <= kHolders; ++i) {
      if (i <= 20) anvil->Rebase(tokenA, HolderAddress(i), i * 1000 + 7);
      if (i > 10) anvil->Rebase(tokenB, HolderAddress(i), i * 1000 + 7);
    }
    anvil->Mine();
    anvil->SetAutomine(true);
  }

  size_t count(std::string_view needle) const {
    size_t n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos ? 1u : 0u;
    return n;
  }

  testsupport::TempDir dir;
  std::unique_ptr<Anvil> anvil;
  eth::Address tokenA{}, tokenB{};
  uint64_t deployBlock = 0;
  std::unique_ptr<orm::DB> db;
  holders::Config config;
  clocks::FakeClock clock;
  std::unique_ptr<holders::Scanner> scanner;
  std::vector<std::string> lines;
};

// Ten ticks of 10 s cover the 100 s reconcile period: a rebase of everyone is corrected a slice
// at a time (40 rows, 4 per tick), and by the tenth tick every row agrees with the chain.
TEST_F(RefreshModes, TheRotationCorrectsEveryoneWithinTheReconcilePeriod) {
  start(holders::RefreshMode::kChanges);
  rebaseEveryone();
  ASSERT_EQ(stale().size(), 40u);
  for (int t = 1; t <= 10; ++t) {
    tick();
    EXPECT_EQ(stale().size(), 40u - 4u * static_cast<size_t>(t)) << "tick " << t;
  }
  // The first tick read 4 holders of YT-A and none of YT-B; each line says where it stands.
  EXPECT_EQ(count("   • 本轮读取: 变更 0 个, 轮换 4 个 (轮换进度: 4/40)\n"), 1u);
  EXPECT_EQ(count("   • 本轮读取: 变更 0 个, 轮换 0 个 (轮换进度: 4/40)\n"), 1u);
  EXPECT_EQ(count("   • 本轮读取: 变更 0 个, 轮换 4 个 (轮换进度: 0/40)\n"), 1u);
  EXPECT_EQ(count("📞 [YT-A] 开始查询 4 个地址的余额\n"), 5u);
}

// The holders a tick's transfers move tokens from and to are read in that tick, the sender
// whose balance falls included; nobody else is read while no time has passed.
TEST_F(RefreshModes, SendersAndRecipientsAreReadInTheTickOfTheirTransfer) {
  start(holders::RefreshMode::kChanges);
  anvil->Transfer(tokenA, HolderAddress(5), HolderAddress(6), 1500);   // two holders
  anvil->Transfer(tokenA, HolderAddress(7), HolderAddress(99), 7000);  // a new one; 7 at zero
  anvil->Rebase(tokenA, HolderAddress(1), 1);                          // not read
  ASSERT_TRUE(scanner->incrementalScan());
  EXPECT_EQ(count("📞 [YT-A] 开始查询 4 个地址的余额\n"), 1u);
  EXPECT_EQ(count("   • 本轮读取: 变更 4 个, 轮换 0 个 (轮换进度: 0/40)\n"), 1u);
  EXPECT_EQ(count("📞 [YT-B] 开始查询 0 个地址的余额\n"), 1u);
  // Holder 7's row says "0" (it sent everything), holder 1 waits for the rotation; everyone
  // else agrees with the chain.
  const std::vector<std::string> want{"YT-A " + eth::ChecksumAddress(HolderAddress(1))};
  EXPECT_EQ(stale(), want);
}

// In the all mode every tick reads every holder, so a rebase is corrected at the next tick; a
// tick that outlasts the poll interval says once an hour that the changes mode would help.
TEST_F(RefreshModes, AllModeCorrectsARebaseAtTheNextTick) {
  start(holders::RefreshMode::kAll);
  rebaseEveryone();
  tick();
  EXPECT_TRUE(stale().empty());
  EXPECT_EQ(count("本轮读取"), 0u);
  EXPECT_EQ(count("REFRESH_MODE=changes"), 0u);  // the tick took no time on this clock
}

}  // namespace

// The scanner against a scripted node and a real SQLite file: the lines and orders of the
// scan loop, the log windows of discovery, discovery and the balance refresh, and what reaches
// storage.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

#include "holders/discovery.hpp"
#include "holders/lease.hpp"
#include "holders/scanner.hpp"
#include "holders/ticker.hpp"
#include "lib/clock/clock.hpp"
#include "lib/log/log.hpp"
#include "lib/orm/orm.hpp"
#include "models/holder.hpp"
#include "tests/holders/scripted_node.hpp"
#include "tests/support/lines.hpp"
#include "tests/support/process.hpp"
#include "tests/support/rows.hpp"

namespace {

constexpr auto text = testsupport::RowText;

using holderstest::Addr;
using holderstest::Amount;
using holderstest::ScriptedNode;
using holderstest::Transfer;

const eth::Address kTokenA = Addr(0xA0);
const eth::Address kTokenB = Addr(0xB0);
const eth::Address kLP = Addr(0x1F);
const eth::Address kZero{};

// Log windows handed over by discovery, unused.
void ignore(const std::vector<eth::Log>&) {}

class ScannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db =
        orm::DB::OpenSqlite({.path = (dir.path() / "scanner.db").string()},
                            orm::LogOptions{.sink = [this](std::string_view e) { sqlLog += e; }});
    ASSERT_TRUE(db) << db.error().Message();
    database = std::move(*db);
    ASSERT_TRUE(database->AutoMigrate(models::AllModels()));
    logging::SetSink([this](std::string_view e) { lines.emplace_back(e.substr(20)); });

    config.ChainID = 421614;
    config.RPCURL = "http://127.0.0.1:1";
    config.YTVaults = {{"YT-A", eth::ChecksumAddress(kTokenA), 100},
                       {"YT-B", eth::ChecksumAddress(kTokenB), 200}};
    config.YTLPAddress = eth::ChecksumAddress(kLP);
    config.DeploymentBlocks.YTLP = 300;
    config.PollInterval = std::chrono::milliseconds(50);
    config.BatchSize = 9999;
  }

  void TearDown() override { logging::SetSink(nullptr); }

  // Builds the scanner over a node the test keeps a pointer to.
  holders::Scanner& make() {
    auto owned = std::make_unique<ScriptedNode>();
    node = owned.get();
    scanner = std::make_unique<holders::Scanner>(config, std::move(owned), *database, clock);
    return *scanner;
  }

  // YT-A alone, in the changes mode, with a rotation that reads nobody while no time passes: a
  // holder is read only when something names it.
  void oneVaultInChangesMode() {
    config.YTVaults.resize(1);
    config.YTLPAddress.clear();
    config.DeploymentBlocks.YTLP = 0;
    config.Refresh = holders::RefreshMode::kChanges;
    config.Reconcile = std::chrono::hours(1);
  }

  // Discovery alone over a node the test keeps a pointer to, with the log windows the scanner
  // gives it (BatchSize + 1 blocks).
  holders::Discovery& discovery() {
    finder.reset();
    ownedNode = std::make_unique<ScriptedNode>();
    node = ownedNode.get();
    finder = std::make_unique<holders::Discovery>(*ownedNode, clock, stopping,
                                                  static_cast<size_t>(config.BatchSize) + 1);
    return *finder;
  }

  std::vector<orm::Row> rows(const std::string& sql) {
    auto r = database->Query(sql);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r ? *r : std::vector<orm::Row>{};
  }

  size_t count(std::string_view needle) const {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(needle) != std::string::npos;
    }));
  }

  testsupport::TempDir dir;
  std::unique_ptr<orm::DB> database;
  std::string sqlLog;
  std::vector<std::string> lines;
  holders::Config config;
  clocks::FakeClock clock;
  holders::Stopping stopping{clock, nullptr, 421614};
  ScriptedNode* node = nullptr;
  std::unique_ptr<holders::Scanner> scanner;
  std::unique_ptr<ScriptedNode> ownedNode;
  std::unique_ptr<holders::Discovery> finder;
};

TEST_F(ScannerTest, LogWindowsCoverTheRangeInOrder) {
  struct Case {
    uint64_t from, to;
    std::vector<std::pair<uint64_t, uint64_t>> windows;
  } cases[] = {
      {100, 100, {{100, 100}}},
      {0, 9999, {{0, 9999}}},
      {5, 10005, {{5, 10004}, {10005, 10005}}},
      {7, 6, {}},
      {UINT64_MAX - 1, UINT64_MAX, {{UINT64_MAX - 1, UINT64_MAX}}},
      {UINT64_MAX - 10000,
       UINT64_MAX,
       {{UINT64_MAX - 10000, UINT64_MAX - 1}, {UINT64_MAX, UINT64_MAX}}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto& s = discovery();
    lines.clear();
    auto logs = s.Logs(kTokenA, eth::transferEventTopic, cases[i].from, cases[i].to, ignore);
    ASSERT_TRUE(logs) << "case " << i;
    std::vector<std::pair<uint64_t, uint64_t>> got;
    for (const auto& f : node->logRequests) {
      got.emplace_back(f.fromBlock, f.toBlock);
      EXPECT_EQ(f.addresses, std::vector<eth::Address>{kTokenA});
      ASSERT_EQ(f.topics.size(), 1u);
      EXPECT_EQ(f.topics[0], std::vector<eth::Hash>{eth::transferEventTopic});
    }
    EXPECT_EQ(got, cases[i].windows) << "case " << i;
    const uint64_t total = cases[i].from > cases[i].to ? 0 : cases[i].to - cases[i].from + 1;
    EXPECT_EQ(lines.front(), fmt::format("    Querying blocks {} -> {} (total: {} blocks)\n",
                                         cases[i].from, cases[i].to, total));
    EXPECT_EQ(lines.back(), "    Total: 0 events\n\n") << "case " << i;
  }
}

TEST_F(ScannerTest, FailedWindowDropsEarlierLogsAndWrapsTheError) {
  auto& s = discovery();
  int window = 0;
  node->onLogs = [&](const eth::LogFilter& f) -> errors::Result<std::vector<eth::Log>> {
    if (++window == 3) return errors::Fail("boom");
    return std::vector<eth::Log>{Transfer(kTokenA, kZero, Addr(1), f.fromBlock)};
  };
  auto logs = s.Logs(kTokenA, eth::transferEventTopic, 0, 30000, ignore);
  EXPECT_EQ(clock.Slept(), std::chrono::milliseconds(200));  // a pause between windows only
  ASSERT_FALSE(logs);
  EXPECT_EQ(logs.error().Message(), "failed to query logs: boom");
  ASSERT_NE(logs.error().Cause(), nullptr);
  EXPECT_EQ(logs.error().Cause()->Message(), "boom");
  const std::vector<std::string> want{
      "    Querying blocks 0 -> 30000 (total: 30001 blocks)\n",
      "    Querying blocks 0 - 9999...\n",
      "    ✓ Got 1 events\n",
      "    Querying blocks 10000 - 19999...\n",
      "    ✓ Got 1 events\n",
      "    Querying blocks 20000 - 29999...\n",
  };
  EXPECT_EQ(lines, want);
}

// A node that serves eth_getLogs over at most 2,000 blocks: the refused window is asked again
// from the same block with the range the node suggests (or half of it without a suggestion),
// the smaller size stays for the next windows and grows back after a run of successes; a
// window of one block that is still refused fails the query.
TEST_F(ScannerTest, LogWindowsAdaptToARangeCap) {
  auto& s = discovery();
  node->onLogs = [&](const eth::LogFilter& f) -> errors::Result<std::vector<eth::Log>> {
    if (f.toBlock - f.fromBlock + 1 <= 2000) return std::vector<eth::Log>{};
    return errors::Fail(fmt::format("Log response size exceeded. Based on your parameters, this "
                                    "block range should work: [{:#x}, {:#x}]",
                                    f.fromBlock, f.fromBlock + 1999),
                        errors::Kind::kRpc, -32602);
  };
  ASSERT_TRUE(s.Logs(kTokenA, eth::transferEventTopic, 100, 20099, ignore));
  std::vector<std::pair<uint64_t, uint64_t>> asked;
  for (const auto& f : node->logRequests) asked.emplace_back(f.fromBlock, f.toBlock);
  const std::vector<std::pair<uint64_t, uint64_t>> want{
      {100, 10099},  // refused, suggests 2,000 blocks
      {100, 2099},    {2100, 4099},   {4100, 6099},
      {6100, 8099},   {8100, 12099},  // grown after four successes, refused again
      {8100, 10099},  {10100, 12099}, {12100, 14099},
      {14100, 16099}, {16100, 20099},  // grown again: refused
      {16100, 18099}, {18100, 20099}};
  EXPECT_EQ(asked, want);
  EXPECT_EQ(count(std::string(testsupport::lines::kRangeRefused) + "Log response size exceeded."),
            3u);
  EXPECT_EQ(count("，改为 2000 个区块重试"), 3u);
  EXPECT_EQ(count("    Querying blocks "), want.size() + 1);

  // Without a suggested range the window halves; one block still refused fails the query.
  auto& fresh = discovery();
  node->onLogs = [&](const eth::LogFilter& f) -> errors::Result<std::vector<eth::Log>> {
    if (f.toBlock - f.fromBlock + 1 <= 2000) return std::vector<eth::Log>{};
    return errors::Fail("block range too large", errors::Kind::kRpc, -32600);
  };
  ASSERT_TRUE(fresh.Logs(kTokenA, eth::transferEventTopic, 0, 9999, ignore));
  EXPECT_EQ(node->logRequests[1].toBlock, 4999u);
  EXPECT_EQ(node->logRequests[2].toBlock, 2499u);
  EXPECT_EQ(node->logRequests[3].toBlock, 1249u);

  auto& stubborn = discovery();
  node->onLogs = [](const eth::LogFilter&) -> errors::Result<std::vector<eth::Log>> {
    return errors::Fail("query returned more than 10000 results", errors::Kind::kRpc, -32005);
  };
  auto failed = stubborn.Logs(kTokenA, eth::transferEventTopic, 0, 3, ignore);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "failed to query logs: query returned more than 10000 results");
  EXPECT_EQ(node->logRequests.back().fromBlock, node->logRequests.back().toBlock);
}

// Ten crowded blocks (5,001 logs each) of which one reply holds one: a window refused for its
// size is asked again with the blocks that the part of the reply that came shows to fit, and
// crowded windows do not count towards a larger one, so the crowd is read a block at a time
// after two refusals instead of one per growth.
TEST_F(ScannerTest, LogWindowsFollowTheBlocksThatCameAndStaySmallInACrowd) {
  auto& s = discovery();
  constexpr uint64_t kCrowdStart = 5000, kCrowdEnd = 5009;
  node->onLogs = [&](const eth::LogFilter& f) -> errors::Result<std::vector<eth::Log>> {
    std::vector<uint64_t> blocks;
    for (uint64_t b = std::max(f.fromBlock, kCrowdStart); b <= std::min(f.toBlock, kCrowdEnd);
         ++b) {
      blocks.push_back(b);
    }
    if (blocks.size() > 1) {
      // The reply breaks off in the second crowded block: the blocks before it came whole.
      errors::Error tooLarge("reply exceeds the limit of 4194304 bytes", errors::Kind::kTooLarge);
      tooLarge.WithSuggestedBlocks(f.fromBlock, blocks[1] - 1);
      return std::unexpected(tooLarge);
    }
    std::vector<eth::Log> out;
    if (!blocks.empty()) out.assign(5001, Transfer(kTokenA, kZero, Addr(1), blocks[0]));
    return out;
  };
  size_t events = 0;
  ASSERT_TRUE(s.Logs(kTokenA, eth::transferEventTopic, 0, 9999,
                     [&](const std::vector<eth::Log>& logs) { events += logs.size(); }));
  EXPECT_EQ(events, 10u * 5001u);
  std::vector<std::pair<uint64_t, uint64_t>> asked;
  for (const auto& f : node->logRequests) asked.emplace_back(f.fromBlock, f.toBlock);
  ASSERT_GE(asked.size(), 16u);
  const std::vector<std::pair<uint64_t, uint64_t>> first{
      {0, 9999},  // refused: the part that came breaks off in block 5001
      {0, 5000},  // the blocks that came whole, one of them crowded
      // The block it broke off in alone, then one block at a time in the crowd.
      {5001, 5001},
      {5002, 5002},
      {5003, 5003},
      {5004, 5004},
      {5005, 5005},
      {5006, 5006},
      {5007, 5007},
      {5008, 5008},
      {5009, 5009},
      {5010, 5010},
      {5011, 5011},
      {5012, 5012},
      {5013, 5013},  // sparse again: grows after four
      {5014, 5015}};
  EXPECT_EQ(std::vector(asked.begin(), asked.begin() + 16), first);
  EXPECT_EQ(count(testsupport::lines::kRangeRefused), 1u);
}

// With confirmations the scans stop that many blocks below the head.
TEST_F(ScannerTest, ConfirmationsKeepTheScanBelowTheHead) {
  config.Confirmations = 5;
  config.YTLPAddress.clear();
  auto& s = make();
  node->heads = {uint64_t{1000}, uint64_t{1003}, uint64_t{1004}};
  ASSERT_TRUE(s.scanAll());
  EXPECT_EQ(node->logRequests.back().toBlock, 995u);
  EXPECT_EQ(s.lastScanned(), 995u);
  node->logRequests.clear();
  ASSERT_TRUE(s.incrementalScan());
  ASSERT_FALSE(node->logRequests.empty());
  EXPECT_EQ(node->logRequests.front().fromBlock, 996u);
  EXPECT_EQ(node->logRequests.front().toBlock, 998u);
  EXPECT_EQ(s.lastScanned(), 998u);
}

TEST_F(ScannerTest, DiscoveryRegistersRecipientsWithTheBlockOfTheirFirstLog) {
  config.YTVaults.resize(1);
  config.YTLPAddress.clear();
  auto& s = make();
  const auto alice = Addr(1), bob = Addr(2), carol = Addr(3), dave = Addr(4);
  node->logs[kTokenA] = {
      Transfer(kTokenA, kZero, alice, 150),  // mint: alice registered at block 150
      Transfer(kTokenA, alice, bob, 160),    // block 160 unknown twice (a lagging replica)...
      Transfer(kTokenA, alice, bob, 170),    // ...then known: bob is stamped with block 160
      Transfer(kTokenA, bob, kZero, 180),    // burn: nobody registered
      Transfer(kTokenA, alice, carol, 190),  // carol twice in one block: one header fetch
      Transfer(kTokenA, alice, carol, 190),
  };
  eth::Log noRecipient = Transfer(kTokenA, alice, dave, 195);
  noRecipient.topics.resize(2);
  node->logs[kTokenA].push_back(noRecipient);
  node->timestamps = {{150, 1500}, {160, 1600}, {170, 1700}, {190, 1900}, {195, 1950}};
  node->unknownFor[160] = 2;

  ASSERT_TRUE(s.scanYTVaults(200, true));
  const auto holders = s.ytHolders().at(config.YTVaults[0].Address).Entries();
  const holders::HolderMap want{{eth::ChecksumAddress(alice), 1500},
                                {eth::ChecksumAddress(bob), 1600},
                                {eth::ChecksumAddress(carol), 1900}};
  EXPECT_EQ(holders, want);
  std::sort(node->blockRequests.begin(), node->blockRequests.end());
  // Once each; the unknown block again until the node knew it.
  EXPECT_EQ(node->blockRequests, (std::vector<uint64_t>{150, 160, 160, 160, 190}));
  EXPECT_EQ(count("    Found 3 new addresses, total tracking: 3\n"), 1u);
  EXPECT_EQ(count("Skipped 1 logs without a recipient topic"), 1u);

  // A later scan never stamps a known address again and fetches no header for it.
  node->blockRequests.clear();
  node->logs[kTokenA].push_back(Transfer(kTokenA, bob, alice, 250));
  s.setLastScannedBlock(200);
  ASSERT_TRUE(s.scanYTVaults(300, false));
  EXPECT_EQ(s.ytHolders().at(config.YTVaults[0].Address).Entries(), want);
  EXPECT_TRUE(node->blockRequests.empty());
  EXPECT_EQ(node->logRequests.back().fromBlock, 201u);
}

// A block that the node's own logs name but whose header it keeps answering as null (a replica
// behind the others) is asked again with growing waits and then fails the scan: no progress is
// saved, so the recipient is found again at the next tick instead of being lost.
TEST_F(ScannerTest, HeaderThatStaysUnknownFailsTheScan) {
  config.YTVaults.resize(1);
  config.YTLPAddress.clear();
  auto& s = make();
  node->logs[kTokenA] = {Transfer(kTokenA, kZero, Addr(1), 250)};
  node->heads = {uint64_t{300}};
  const auto slept = clock.Slept();
  auto r = s.scanAll();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "failed to get block 250: the node does not know a block that its own logs name");
  EXPECT_EQ(std::count(node->blockRequests.begin(), node->blockRequests.end(), 250u), 6);
  EXPECT_GE(clock.Slept() - slept, std::chrono::milliseconds(250 + 500 + 1000 + 2000 + 4000));
  EXPECT_EQ(s.lastScanned(), 0u);
  EXPECT_TRUE(s.ytHolders().at(config.YTVaults[0].Address).empty());

  node->timestamps = {{250, 2500}};
  ASSERT_TRUE(s.scanAll());
  EXPECT_EQ(s.ytHolders().at(config.YTVaults[0].Address).Entries(),
            (holders::HolderMap{{eth::ChecksumAddress(Addr(1)), 2500}}));
}

// A header that cannot be read fails the scan like a failed window: nobody of that pass is
// lost, and the next scan asks again.
TEST_F(ScannerTest, UnreadableHeaderFailsTheScanAndIsAskedAgain) {
  config.YTLPAddress.clear();
  auto& s = make();
  node->logs[kTokenA] = {Transfer(kTokenA, kZero, Addr(1), 250)};
  node->logs[kTokenB] = {Transfer(kTokenB, kZero, Addr(2), 250),
                         Transfer(kTokenB, kZero, Addr(3), 260)};
  node->timestamps = {{250, 2500}, {260, 2600}};
  node->headerFailures.emplace(260, errors::Error("503 Service Unavailable"));
  node->heads = {uint64_t{300}};
  auto r = s.scanAll();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to get block 260: 503 Service Unavailable");
  EXPECT_EQ(s.lastScanned(), 0u);
  // Block 250 was read once for both vaults of the scan.
  EXPECT_EQ(std::count(node->blockRequests.begin(), node->blockRequests.end(), 250u), 1);

  node->headerFailures.clear();
  ASSERT_TRUE(s.scanAll());
  EXPECT_EQ(s.ytHolders().at(config.YTVaults[1].Address).Entries(),
            (holders::HolderMap{{eth::ChecksumAddress(Addr(2)), 2500},
                                {eth::ChecksumAddress(Addr(3)), 2600}}));
}

TEST_F(ScannerTest, RefreshShowsTheFirstFiveAndCountsEveryEntry) {
  config.YTVaults.resize(1);
  auto& s = make();
  // 20 holders, all with zero balances; one call fails.
  for (uint32_t i = 1; i <= 20; ++i) {
    node->logs[kTokenA].push_back(Transfer(kTokenA, kZero, Addr(i), 100 + i));
    node->timestamps[100 + i] = 1000 + i;
  }
  node->balances[{kTokenA, Addr(7)}] = errors::Fail("execution reverted");
  ASSERT_TRUE(s.scanYTVaults(500, true));

  // Lines after the two header lines, up to the summary.
  auto head = std::find(lines.begin(), lines.end(), "📞 [YT-A] 开始查询 20 个地址的余额\n");
  ASSERT_NE(head, lines.end());
  EXPECT_EQ(*(head + 1), "📍 [YT-A] 合约地址: " + config.YTVaults[0].Address + "\n");
  std::vector<std::string> entries(head + 2, head + 2 + 5);
  const std::string failure =
      "❌ [YT-A] CallContract 失败: " + eth::ChecksumAddress(Addr(7)) + " - execution reverted\n";
  const bool failedEarly = std::find(entries.begin(), entries.end(), failure) != entries.end();
  const size_t balanceLines = count("   [YT-A] 地址: ");
  EXPECT_EQ(balanceLines, failedEarly ? 4u : 5u);
  EXPECT_EQ(count(failure), 1u);
  for (const auto& l : lines) {
    if (l.find("   [YT-A] 地址: ") == 0) {
      EXPECT_EQ(l.size(), std::string("   [YT-A] 地址: 0x12345678..., 余额: 0\n").size()) << l;
      EXPECT_TRUE(l.ends_with("..., 余额: 0\n")) << l;
    }
  }
  const std::vector<std::string> summary{
      "━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━\n",
      "📊 [YT-A] 查询完成统计:\n",
      "   • 总地址数: 20\n",
      "   • 已处理: 20\n",
      "   • 余额>0: 0 ✅\n",
      "   • 余额=0: 19\n",
      "   • 错误数: 1\n",
      "   • 已保存到数据库: 0\n",
      "━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━\n",
  };
  auto at = std::search(lines.begin(), lines.end(), summary.begin(), summary.end());
  EXPECT_NE(at, lines.end());
  EXPECT_TRUE(rows("SELECT * FROM holder_snapshots").empty());
}

// A pass reads its holders a slice at a time; a node that cannot be reached (its retries spent)
// fails the rest of the pass at once instead of being asked again slice after slice.
TEST_F(ScannerTest, UnreachableNodeEndsThePassWithoutAskingSliceAfterSlice) {
  config.YTVaults.resize(1);
  config.YTLPAddress.clear();
  auto& s = make();
  for (uint32_t i = 1; i <= 45000; ++i) {
    node->logs[kTokenA].push_back(Transfer(kTokenA, kZero, Addr(i), 150));
  }
  node->timestamps = {{150, 1500}};
  node->callFailure = errors::Error("connection refused", errors::Kind::kTransport);
  ASSERT_TRUE(s.scanYTVaults(500, true));
  EXPECT_EQ(node->calls, 10000u);  // the first slice
  EXPECT_EQ(count("❌ [YT-A] CallContract 失败: "), 45000u);
  EXPECT_EQ(count("   • 错误数: 45000\n"), 1u);
}

// A pass over several slices saves while its last slices are read; a lost lease or a stop
// before its end keeps nothing of it, also of what that save had already written.
TEST_F(ScannerTest, AnEndBeforeThePassEndsKeepsNothingOfItsSave) {
  const std::array<const orm::Model*, 1> leases{&models::ScannerLease::Schema()};
  ASSERT_TRUE(database->AutoMigrate(leases));
  holders::Lease lease(*database, 421614, std::chrono::seconds(30), holders::ThisInstance());
  ASSERT_TRUE(lease.TryAcquire());
  ASSERT_TRUE(lease.Held());
  config.YTVaults.resize(1);
  config.YTLPAddress.clear();
  for (const bool leaseLost : {true, false}) {
    SCOPED_TRACE(leaseLost ? "lease lost" : "stopping");
    auto owned = std::make_unique<ScriptedNode>();
    node = owned.get();
    scanner = std::make_unique<holders::Scanner>(config, std::move(owned), *database, clock,
                                                 nullptr, leaseLost ? &lease : nullptr);
    for (uint32_t i = 1; i <= 25000; ++i) {
      node->logs[kTokenA].push_back(Transfer(kTokenA, kZero, Addr(i), 150));
      node->balances[{kTokenA, Addr(i)}] = Amount(i);
    }
    node->timestamps = {{150, 1500}};
    // In the last slice: the first two were given to the save.
    node->onCall = [&](size_t n) {
      if (n != 24000) return;
      if (leaseLost) {
        lease.Release();
      } else {
        clock.Stop();
      }
    };
    EXPECT_FALSE(scanner->scanYTVaults(500, true));
    EXPECT_EQ(count("📊 [YT-A] 查询完成统计:"), 0u);
    EXPECT_TRUE(rows("SELECT * FROM holder_snapshots").empty());
  }
}

TEST_F(ScannerTest, SnapshotRowsAreInsertedThenUpdatedInPlace) {
  config.YTVaults.resize(1);
  auto& s = make();
  const auto alice = Addr(1);
  const std::string aliceText = eth::ChecksumAddress(alice);
  node->logs[kTokenA] = {Transfer(kTokenA, kZero, alice, 150)};
  node->logs[kLP] = {Transfer(kLP, kZero, alice, 310)};
  node->timestamps = {{150, 1500}, {310, 3100}};
  node->balances[{kTokenA, alice}] = Amount(42);
  // The largest 256-bit value, 78 digits.
  node->balances[{kLP, alice}] = eth::Bytes(32, 0xff);
  node->heads = {uint64_t{400}};
  ASSERT_TRUE(s.scanAll());

  auto all = rows("SELECT * FROM holder_snapshots ORDER BY id");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(text(all[0], "holder_address"), aliceText);
  EXPECT_EQ(text(all[0], "token_type"), "YT-A");
  EXPECT_EQ(text(all[0], "token_address"), config.YTVaults[0].Address);
  EXPECT_EQ(text(all[0], "balance"), "42");
  EXPECT_EQ(text(all[0], "chain_id"), "421614");
  EXPECT_EQ(text(all[0], "first_seen"), "1500");
  EXPECT_EQ(text(all[1], "token_type"), "ytLP");
  EXPECT_EQ(text(all[1], "balance"),
            "115792089237316195423570985008687907853269984665640564039457584007913129639935");
  EXPECT_EQ(text(all[1], "first_seen"), "3100");
  EXPECT_EQ(count("   • 已保存到数据库: 1\n"), 2u);
  const std::string firstId = text(all[0], "id");

  // Falls to zero: the same row says "0" (a holder that sold everything holds nothing), with
  // its last-updated time. Rises again: the same row.
  node->balances[{kTokenA, alice}] = Amount(0);
  node->heads = {uint64_t{410}};
  ASSERT_TRUE(s.incrementalScan());
  all = rows("SELECT * FROM holder_snapshots WHERE token_type = 'YT-A'");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(text(all[0], "id"), firstId);
  EXPECT_EQ(text(all[0], "balance"), "0");
  EXPECT_EQ(text(all[0], "first_seen"), "1500");
  node->balances[{kTokenA, alice}] = Amount(7);
  node->heads = {uint64_t{420}};
  ASSERT_TRUE(s.incrementalScan());
  all = rows("SELECT * FROM holder_snapshots WHERE token_type = 'YT-A'");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(text(all[0], "id"), firstId);
  EXPECT_EQ(text(all[0], "balance"), "7");
  EXPECT_EQ(text(all[0], "first_seen"), "1500");
  EXPECT_NE(text(all[0], "updated_at"), "<null>");
}

// Rows belong to their chain: the first row (by id) of the holder, token type and this chain is
// updated whatever its token address; another chain's row of the same holder and token is
// never touched, and a chain that has only another chain's row gets a row of its own.
TEST_F(ScannerTest, UpsertMatchesHolderTokenTypeAndChainAndTakesTheLowestId) {
  config.YTVaults.resize(1);
  config.YTLPAddress.clear();
  auto& s = make();
  const std::string alice = eth::ChecksumAddress(Addr(1));
  const std::string bob = eth::ChecksumAddress(Addr(2));
  const std::string insert =
      "INSERT INTO holder_snapshots (holder_address, token_type, token_address, balance, "
      "chain_id, first_seen, last_updated) VALUES (?, 'YT-A', '0xother', '1', ?, 5, 5)";
  ASSERT_TRUE(database->Exec(insert, {alice, int64_t{97}}));
  ASSERT_TRUE(database->Exec(insert, {alice, int64_t{421614}}));
  ASSERT_TRUE(database->Exec(insert, {alice, int64_t{421614}}));
  ASSERT_TRUE(database->Exec(insert, {bob, int64_t{97}}));
  node->logs[kTokenA] = {Transfer(kTokenA, kZero, Addr(1), 150),
                         Transfer(kTokenA, kZero, Addr(2), 150)};
  node->timestamps = {{150, 1500}};
  node->balances[{kTokenA, Addr(1)}] = Amount(9);
  node->balances[{kTokenA, Addr(2)}] = Amount(4);
  ASSERT_TRUE(s.scanYTVaults(200, true));
  auto all = rows("SELECT * FROM holder_snapshots ORDER BY id");
  ASSERT_EQ(all.size(), 5u);
  const std::vector<std::array<std::string, 4>> want{
      // holder, chain, balance, token address
      {alice, "97", "1", "0xother"},      // the other chain's row: untouched
      {alice, "421614", "9", "0xother"},  // the first row of this chain: updated in place
      {alice, "421614", "1", "0xother"},  // a later duplicate: untouched
      {bob, "97", "1", "0xother"},        // the other chain's row: untouched
      {bob, "421614", "4", config.YTVaults[0].Address},  // this chain's own new row
  };
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(text(all[i], "holder_address"), want[i][0]) << i;
    EXPECT_EQ(text(all[i], "chain_id"), want[i][1]) << i;
    EXPECT_EQ(text(all[i], "balance"), want[i][2]) << i;
    EXPECT_EQ(text(all[i], "token_address"), want[i][3]) << i;
  }
  EXPECT_EQ(text(all[1], "first_seen"), "5");
  EXPECT_EQ(text(all[4], "first_seen"), "1500");
}

TEST_F(ScannerTest, IncrementalScanLinesAndProgress) {
  auto& s = make();
  s.setLastScannedBlock(1000);

  // Head equal to, then below, the progress: one line each, no pass, nothing written.
  node->heads = {uint64_t{1000}, uint64_t{990}};
  ASSERT_TRUE(s.incrementalScan());
  ASSERT_TRUE(s.incrementalScan());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with(testsupport::lines::kTickStarted) &&
              lines[0].ends_with("] No new blocks (current: 1000)\n"))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with("] No new blocks (current: 990)\n")) << lines[1];
  EXPECT_TRUE(node->logRequests.empty());
  EXPECT_TRUE(rows("SELECT * FROM scanner_state").empty());
  EXPECT_EQ(s.lastScanned(), 1000u);

  // One new block: every token is scanned over that block alone and the progress moves on.
  lines.clear();
  node->heads = {uint64_t{1001}};
  ASSERT_TRUE(s.incrementalScan());
  ASSERT_EQ(node->logRequests.size(), 3u);
  for (const auto& f : node->logRequests) {
    EXPECT_EQ(f.fromBlock, 1001u);
    EXPECT_EQ(f.toBlock, 1001u);
  }
  EXPECT_EQ(s.lastScanned(), 1001u);
  EXPECT_EQ(lines[0], "\n" + std::string(60, '=') + "\n");
  EXPECT_TRUE(lines[1].ends_with("] Found new blocks\n"));
  EXPECT_EQ(lines[2], std::string(60, '=') + "\n");
  EXPECT_EQ(lines[3], "1. Scanning YT Vaults...\n");
  EXPECT_TRUE(lines.back().starts_with("✓ Incremental scan completed in "));
  auto state = rows("SELECT * FROM scanner_state");
  ASSERT_EQ(state.size(), 1u);
  EXPECT_EQ(text(state[0], "last_scanned_block"), "1001");
}

TEST_F(ScannerTest, FailedPassLeavesTheProgressForTheNextTick) {
  auto& s = make();
  s.setLastScannedBlock(1000);
  node->heads = {uint64_t{1100}};
  // Vaults succeed, ytLP fails once.
  bool failLP = true;
  node->onLogs = [&](const eth::LogFilter& f) -> errors::Result<std::vector<eth::Log>> {
    if (f.addresses[0] == kLP && failLP) return errors::Fail("503 Service Unavailable");
    return std::vector<eth::Log>{};
  };
  auto r = s.incrementalScan();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to query logs: 503 Service Unavailable");
  EXPECT_EQ(s.lastScanned(), 1000u);
  EXPECT_TRUE(rows("SELECT * FROM scanner_state").empty());

  failLP = false;
  node->logRequests.clear();
  ASSERT_TRUE(s.incrementalScan());
  ASSERT_EQ(node->logRequests.size(), 3u);
  for (const auto& f : node->logRequests) EXPECT_EQ(f.fromBlock, 1001u);
  EXPECT_EQ(s.lastScanned(), 1100u);

  // The head request fails: the node's error unchanged, nothing else happens.
  node->heads = {errors::Fail("connection refused")};
  node->logRequests.clear();
  r = s.incrementalScan();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "connection refused");
  EXPECT_TRUE(node->logRequests.empty());
}

TEST_F(ScannerTest, WithoutYtlpOnlyTheVaultPassRuns) {
  config.YTLPAddress.clear();
  config.DeploymentBlocks.YTLP = 0;
  auto& s = make();
  node->heads = {uint64_t{700}};
  ASSERT_TRUE(s.scanAll());
  EXPECT_EQ(node->logRequests.size(), 2u);
  EXPECT_EQ(node->logRequests[0].fromBlock, 100u);
  EXPECT_EQ(node->logRequests[1].fromBlock, 200u);
  EXPECT_EQ(count("2. Scanning ytLP..."), 0u);
  EXPECT_EQ(count("[ytLP]"), 0u);
  EXPECT_EQ(s.lastScanned(), 700u);
  EXPECT_EQ(count("📌 Last scanned block: 700\n"), 1u);
}

TEST_F(ScannerTest, ProgressRowIsCreatedOnceAndUpdated) {
  holders::Store s(*database, config.ChainID);
  EXPECT_EQ(s.LoadProgress(), 0u);
  EXPECT_NE(sqlLog.find("record not found"), std::string::npos);
  ASSERT_TRUE(
      database->Exec("INSERT INTO scanner_state (chain_id, last_scanned_block) VALUES (97, 55)"));
  EXPECT_EQ(s.LoadProgress(), 0u);  // another chain's row only
  s.SaveProgress(5000000);
  s.SaveProgress(5000001);
  auto state = rows("SELECT * FROM scanner_state WHERE chain_id = 421614");
  ASSERT_EQ(state.size(), 1u);
  EXPECT_EQ(text(state[0], "last_scanned_block"), "5000001");
  EXPECT_EQ(s.LoadProgress(), 5000001u);
  ASSERT_TRUE(
      database->Exec("UPDATE scanner_state SET last_scanned_block = 0 WHERE chain_id = 421614"));
  EXPECT_EQ(s.LoadProgress(), 0u);
  EXPECT_EQ(rows("SELECT * FROM scanner_state").size(), 2u);
}

TEST_F(ScannerTest, RegistryIsRebuiltFromStoredRows) {
  config.YTVaults.push_back({"YT-A", "0xSecondVaultOfTheSameName", 100});
  auto& s = make();
  const std::string alice = eth::ChecksumAddress(Addr(1));
  auto insert = [&](const std::string& holder, const std::string& type, int64_t chain,
                    int64_t firstSeen) {
    ASSERT_TRUE(database->Exec(
        "INSERT INTO holder_snapshots (holder_address, token_type, token_address, balance, "
        "chain_id, first_seen, last_updated) VALUES (?, ?, 't', '1', ?, ?, 0)",
        {holder, type, chain, firstSeen}));
  };
  insert(alice, "YT-A", 421614, 11);
  insert(alice, "YT-B", 421614, 12);
  insert(alice, "ytLP", 421614, 13);
  insert(alice, "YT-C", 421614, 14);  // no YT-C vault: counted, not registered
  insert(alice, "YTLP", 421614, 15);  // letter case matters
  insert(alice, "YT-B", 97, 16);      // another chain: not read
  s.loadAddressesFromDB();
  EXPECT_EQ(lines, std::vector<std::string>{"▶️  从数据库加载了 5 个历史地址\n"});
  EXPECT_EQ(s.lpHolders().Entries(), (holders::HolderMap{{alice, 13}}));
  EXPECT_EQ(s.ytHolders().at(config.YTVaults[0].Address).Entries(),
            (holders::HolderMap{{alice, 11}}));
  EXPECT_EQ(s.ytHolders().at("0xSecondVaultOfTheSameName").Entries(),
            (holders::HolderMap{{alice, 11}}));
  EXPECT_EQ(s.ytHolders().at(config.YTVaults[1].Address).Entries(),
            (holders::HolderMap{{alice, 12}}));
  EXPECT_EQ(s.ytHolders().size(), 3u);
}

TEST_F(ScannerTest, SecondProgressStepIsSentWhenTheFirstUpdateFails) {
  holders::Store s(*database, config.ChainID);
  s.SaveProgress(10);
  // The first step sets chain_id; a trigger refuses exactly that update.
  ASSERT_TRUE(
      database->Exec("CREATE TRIGGER no_chain_update BEFORE UPDATE OF chain_id ON scanner_state "
                     "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  sqlLog.clear();
  s.SaveProgress(20);
  EXPECT_NE(sqlLog.find("refused"), std::string::npos);
  EXPECT_EQ(s.LoadProgress(), 20u);

  // A read that fails sends nothing else.
  ASSERT_TRUE(database->Exec("DROP TABLE scanner_state"));
  sqlLog.clear();
  s.SaveProgress(30);
  EXPECT_NE(sqlLog.find("no such table"), std::string::npos);
  EXPECT_EQ(sqlLog.find("INSERT"), std::string::npos);
  EXPECT_EQ(sqlLog.find("UPDATE"), std::string::npos);
}

TEST_F(ScannerTest, InvalidContractAddressStillRefreshesStoredHolders) {
  config.YTVaults = {{"YT-A", "0xnot-an-address", 100}};
  config.YTLPAddress.clear();
  auto& s = make();
  const std::string alice = eth::ChecksumAddress(Addr(1));
  ASSERT_TRUE(database->Exec(
      "INSERT INTO holder_snapshots (holder_address, token_type, token_address, balance, "
      "chain_id, first_seen, last_updated) VALUES (?, 'YT-A', '0xnot-an-address', '5', 421614, "
      "1, 1)",
      {alice}));
  s.loadAddressesFromDB();
  lines.clear();
  ASSERT_TRUE(s.scanYTVaults(500, true));
  EXPECT_TRUE(node->logRequests.empty());
  EXPECT_EQ(count("❌ [YT-A] 合约地址无效: 0xnot-an-address - "), 1u);
  EXPECT_EQ(count("📞 [YT-A] 开始查询 1 个地址的余额\n"), 1u);
  EXPECT_EQ(count("❌ [YT-A] CallContract 失败: " + alice + " - "), 1u);
  EXPECT_EQ(count("   • 错误数: 1\n"), 1u);
  EXPECT_EQ(count(std::string(testsupport::lines::kRowsSaved) + "0\n"), 1u);
}

// Resuming without the stored holders would leave every one of them unrefreshed until its next
// transfer: a read that keeps failing is tried again with back-off, then ends the start.
TEST_F(ScannerTest, UnreadableStoredHoldersEndTheStart) {
  ASSERT_TRUE(database->Exec(
      "INSERT INTO scanner_state (chain_id, last_scanned_block) VALUES (421614, 5000)"));
  ASSERT_TRUE(database->Exec("DROP TABLE holder_snapshots"));
  holders::Runtime runtime;
  runtime.clock = &clock;
  auto r = holders::Start(config, *database, runtime);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("failed to load stored holders: "))
      << r.error().Message();
  EXPECT_EQ(count("⏳ 无法从数据库加载历史地址 ("), 4u);
  EXPECT_EQ(count(testsupport::lines::kPollingStarted), 0u);
}

// A read of the progress that fails is tried again and then ends the start: taken for "no
// progress", it would start a full scan from the deployment blocks over a chain already scanned.
TEST_F(ScannerTest, UnreadableProgressEndsTheStartInsteadOfAFullScan) {
  ASSERT_TRUE(database->Exec("DROP TABLE scanner_state"));
  holders::Runtime runtime;
  runtime.clock = &clock;
  auto r = holders::Start(config, *database, runtime);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("failed to read the progress: "))
      << r.error().Message();
  EXPECT_EQ(count("⏳ 无法从数据库读取扫描进度 ("), 4u);
  EXPECT_EQ(count("📊 首次扫描"), 0u);
}

// A tick of the all mode that outlasts the poll interval says so, naming what the changes mode
// would save, at most once an hour.
TEST_F(ScannerTest, SlowTicksOfTheAllModeAdviseTheChangesModeOnceAnHour) {
  config.YTVaults.resize(1);
  config.YTLPAddress.clear();
  config.PollInterval = std::chrono::seconds(10);
  auto& s = make();
  node->logs[kTokenA] = {Transfer(kTokenA, kZero, Addr(1), 150)};
  node->timestamps = {{150, 1500}};
  node->heads = {uint64_t{200}, uint64_t{201}, uint64_t{202}, uint64_t{203}, uint64_t{204}};
  ASSERT_TRUE(s.scanAll());
  // Every later log query takes 15 s.
  node->onLogs = [this](const eth::LogFilter&) -> errors::Result<std::vector<eth::Log>> {
    clock.Advance(std::chrono::seconds(15));
    return std::vector<eth::Log>{};
  };
  const std::string advice =
      "⚠️  本轮增量扫描耗时 15s，超过轮询间隔 10s，读取了 1 "
      "个地址的余额；持有人很多时可设置 "
      "REFRESH_MODE=changes";
  ASSERT_TRUE(s.incrementalScan());
  EXPECT_EQ(count(advice), 1u);
  ASSERT_TRUE(s.incrementalScan());
  EXPECT_EQ(count(advice), 1u);
  clock.Advance(std::chrono::hours(1));
  ASSERT_TRUE(s.incrementalScan());
  EXPECT_EQ(count(advice), 2u);

  // The changes mode does not advise itself.
  config.Refresh = holders::RefreshMode::kChanges;
  auto& quiet = make();
  node->heads = {uint64_t{200}, uint64_t{201}};
  node->onLogs = [this](const eth::LogFilter&) -> errors::Result<std::vector<eth::Log>> {
    clock.Advance(std::chrono::seconds(15));
    return std::vector<eth::Log>{};
  };
  ASSERT_TRUE(quiet.scanAll());
  ASSERT_TRUE(quiet.incrementalScan());
  EXPECT_EQ(count("REFRESH_MODE=changes"), 2u);
}

// A reorganisation that replaces blocks after they were scanned: the tick finds the block where
// the last scan ended replaced, goes back to the newest kept block the node still has, scans the
// logs from there and reads again the holders that the dropped blocks named (changes mode, so
// that nothing else would read them). Balances are read at the block the tick ends at. One
// deeper than the kept blocks scans from the oldest of them and reads everyone.
TEST_F(ScannerTest, ReorganisationsAreRewoundAndBalancesReadAtTheScannedBlock) {
  oneVaultInChangesMode();
  auto& s = make();
  const auto alice = Addr(1), bob = Addr(2), carol = Addr(3);
  node->logs[kTokenA] = {Transfer(kTokenA, kZero, alice, 150)};
  node->timestamps = {{150, 1500}, {403, 4030}, {404, 4040}};
  node->balances[{kTokenA, alice}] = Amount(10);
  node->heads = {uint64_t{400}};
  ASSERT_TRUE(s.scanAll());

  // Block 403 sends 4 of alice's tokens to bob.
  node->logs[kTokenA].push_back(Transfer(kTokenA, alice, bob, 403));
  node->balances[{kTokenA, alice}] = Amount(6);
  node->balances[{kTokenA, bob}] = Amount(4);
  node->heads = {uint64_t{405}};
  ASSERT_TRUE(s.incrementalScan());
  EXPECT_EQ(rows("SELECT * FROM holder_snapshots").size(), 2u);

  // Blocks 401 on are replaced: the transfer to bob is gone, carol gets 1 in block 404 instead.
  for (uint64_t n = 401; n <= 406; ++n) node->hashes[n] = ScriptedNode::HashOf(n, 1);
  node->logs[kTokenA] = {Transfer(kTokenA, kZero, alice, 150),
                         Transfer(kTokenA, alice, carol, 404)};
  node->balances[{kTokenA, alice}] = Amount(9);
  node->balances[{kTokenA, bob}] = Amount(0);
  node->balances[{kTokenA, carol}] = Amount(1);
  node->heads = {uint64_t{406}};
  node->logRequests.clear();
  node->callBlocks.clear();
  lines.clear();
  ASSERT_TRUE(s.incrementalScan());
  EXPECT_EQ(count("⚠️  链重组: 区块 405 已被替换，回退 5 个区块 (401 -> 405) "
                  "重新扫描\n"),
            1u);
  ASSERT_EQ(node->logRequests.size(), 1u);
  EXPECT_EQ(node->logRequests[0].fromBlock, 401u);
  EXPECT_EQ(node->logRequests[0].toBlock, 406u);
  for (const auto& at : node->callBlocks) EXPECT_EQ(at, eth::BlockTag(406));
  const auto balance = [&](const eth::Address& holder) {
    auto r = rows("SELECT balance FROM holder_snapshots WHERE holder_address = '" +
                  eth::ChecksumAddress(holder) + "'");
    return r.empty() ? std::string("<none>") : text(r[0], "balance");
  };
  EXPECT_EQ(balance(alice), "9");
  EXPECT_EQ(balance(bob), "0");
  EXPECT_EQ(balance(carol), "1");
  auto kept = rows("SELECT block_number FROM scanner_blocks ORDER BY block_number");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(text(kept[0], "block_number"), "400");
  EXPECT_EQ(text(kept[1], "block_number"), "406");
  EXPECT_EQ(s.lastScanned(), 406u);

  // Every kept block replaced: from the oldest of them, everyone read.
  for (uint64_t n = 300; n <= 407; ++n) node->hashes[n] = ScriptedNode::HashOf(n, 2);
  node->balances[{kTokenA, bob}] = Amount(3);
  node->heads = {uint64_t{407}};
  node->logRequests.clear();
  lines.clear();
  ASSERT_TRUE(s.incrementalScan());
  EXPECT_EQ(count("❌ 链重组深于保存的区块 (最早 400): 从区块 400 重新扫描并读取全部地址\n"), 1u);
  ASSERT_EQ(node->logRequests.size(), 1u);
  EXPECT_EQ(node->logRequests[0].fromBlock, 400u);
  EXPECT_EQ(balance(bob), "3");
  EXPECT_EQ(s.lastScanned(), 407u);

  // No reorganisation: a tick without new blocks asks the head and the kept block's hash alone.
  node->hashRequests.clear();
  node->logRequests.clear();
  ASSERT_TRUE(s.incrementalScan());
  EXPECT_EQ(node->hashRequests, (std::vector<uint64_t>{407}));
  EXPECT_TRUE(node->logRequests.empty());
}

// A node that cannot serve the state of the scanned block (a pruned node, in any of the words
// nodes use) has the pass read at "latest": the rows are written all the same, and the log says
// so once an hour, not once per pass.
TEST_F(ScannerTest, APrunedNodeIsReadAtLatestAndSaidOnceAnHour) {
  oneVaultInChangesMode();
  config.Refresh = holders::RefreshMode::kAll;
  auto& s = make();
  const auto alice = Addr(1);
  node->logs[kTokenA] = {Transfer(kTokenA, kZero, alice, 150)};
  node->timestamps = {{150, 1500}};
  node->balances[{kTokenA, alice}] = Amount(8);
  node->heads = {uint64_t{400}};
  constexpr std::string_view kSaid = "的状态 (可能已裁剪)，本轮余额按 latest 读取";
  for (const char* wording :
       {"missing trie node 0x1234 (path )", "header not found",
        "historical state 0xab is not available", "state at block #400 is pruned"}) {
    SCOPED_TRACE(wording);
    node->stateFailure = errors::Error(wording, errors::Kind::kRpc, -32000);
    node->callBlocks.clear();
    lines.clear();
    ASSERT_TRUE(s.lastScanned() == 0 ? s.scanAll() : s.incrementalScan());
    ASSERT_FALSE(node->callBlocks.empty());
    EXPECT_TRUE(node->callBlocks.front().has_value());  // asked at the block first
    EXPECT_FALSE(node->callBlocks.back().has_value());  // then at "latest"
    EXPECT_EQ(count("❌"), 0u);
    auto all = rows("SELECT balance FROM holder_snapshots");
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(text(all[0], "balance"), "8");
    // Said the first time; the next passes within the hour are read at "latest" silently.
    EXPECT_EQ(count(kSaid), s.lastScanned() == 400 ? 1u : 0u);
    node->heads = {uint64_t{s.lastScanned() + 1}};
  }
  // Another failure is no reason to read at "latest": the holder's line says it.
  node->stateFailure.reset();
  node->balances[{kTokenA, alice}] =
      std::unexpected(errors::Error("execution reverted", errors::Kind::kRpc, 3));
  node->callBlocks.clear();
  ASSERT_TRUE(s.incrementalScan());
  for (const auto& at : node->callBlocks) EXPECT_TRUE(at.has_value());
}

// A holder whose balance cannot be read is kept in storage with the progress, read again at the
// next ticks after a restart (changes mode, where nothing else would read it), and forgotten once
// it is read and written.
TEST_F(ScannerTest, AHolderWhoseReadFailsIsKeptUntilItIsRead) {
  oneVaultInChangesMode();
  auto& first = make();
  const auto alice = Addr(1);
  node->logs[kTokenA] = {Transfer(kTokenA, kZero, alice, 150)};
  node->timestamps = {{150, 1500}};
  node->balances[{kTokenA, alice}] =
      std::unexpected(errors::Error("execution reverted: blocked", errors::Kind::kRpc, 3));
  node->heads = {uint64_t{400}};
  ASSERT_TRUE(first.scanAll());
  EXPECT_TRUE(rows("SELECT * FROM holder_snapshots").empty());
  auto unread = rows("SELECT * FROM scanner_unread_holders");
  ASSERT_EQ(unread.size(), 1u);
  EXPECT_EQ(text(unread[0], "holder_address"), eth::ChecksumAddress(alice));
  EXPECT_EQ(text(unread[0], "attempts"), "1");

  // A restart: the holder has no row, so only the kept unread holder brings it back.
  scanner.reset();
  auto& second = make();
  node->logs[kTokenA] = {Transfer(kTokenA, kZero, alice, 150)};
  second.setLastScannedBlock(400);
  ASSERT_TRUE(second.loadAddressesFromDB());
  ASSERT_TRUE(second.loadChainState());
  EXPECT_TRUE(second.ytHolders().at(config.YTVaults[0].Address).Contains(alice));
  // Failing again: kept, with one more attempt and a later next try.
  node->balances[{kTokenA, alice}] =
      std::unexpected(errors::Error("execution reverted: blocked", errors::Kind::kRpc, 3));
  ASSERT_TRUE(database->Exec("UPDATE scanner_unread_holders SET next_attempt = 0"));
  ASSERT_TRUE(second.loadChainState());
  node->heads = {uint64_t{401}};
  ASSERT_TRUE(second.incrementalScan());
  unread = rows("SELECT * FROM scanner_unread_holders");
  ASSERT_EQ(unread.size(), 1u);
  EXPECT_EQ(text(unread[0], "attempts"), "2");
  EXPECT_NE(text(unread[0], "next_attempt"), "0");
  // Cured and due: read, written, forgotten.
  node->balances[{kTokenA, alice}] = Amount(5);
  ASSERT_TRUE(database->Exec("UPDATE scanner_unread_holders SET next_attempt = 0"));
  ASSERT_TRUE(second.loadChainState());
  node->heads = {uint64_t{402}};
  ASSERT_TRUE(second.incrementalScan());
  auto all = rows("SELECT * FROM holder_snapshots");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(text(all[0], "balance"), "5");
  EXPECT_EQ(text(all[0], "first_seen"), "1500");
  EXPECT_TRUE(rows("SELECT * FROM scanner_unread_holders").empty());
}

// The sign of life that feeds systemd's watchdog: none during the first (initial) scan, then
// when polling starts, after each token's pass of a tick and after every tick, with or without
// new blocks, failed or not; and on every look of a standby.
TEST_F(ScannerTest, SignsOfLifeFromPollingAndFromAStandby) {
  auto& s = make();
  node->heads = {uint64_t{700}, uint64_t{700}, uint64_t{701}, errors::Fail("connection refused"),
                 uint64_t{702}};
  // Ends the loop should the signs of life not: a tick past the expected ones stops the clock.
  node->onLogs = [&](const eth::LogFilter&) -> errors::Result<std::vector<eth::Log>> {
    if (node->logRequests.size() > 6) clock.Stop();
    return std::vector<eth::Log>{};
  };
  // At each sign of life: the log queries so far and the progress.
  std::vector<std::pair<size_t, uint64_t>> feeds;
  holders::Runtime runtime;
  runtime.clock = &clock;
  runtime.alive = [&] {
    feeds.emplace_back(node->logRequests.size(), s.lastScanned());
    if (feeds.size() == 7) clock.Stop();
  };
  ASSERT_TRUE(s.Run(runtime));
  const std::vector<std::pair<size_t, uint64_t>> want = {
      {3, 700},                      // polling starts after the initial scan's three passes
      {3, 700},                      // no new blocks
      {4, 700}, {5, 700}, {6, 700},  // YT-A, YT-B and ytLP over block 701
      {6, 701},                      // the tick saved
      {6, 701}};                     // the head could not be read
  EXPECT_EQ(feeds, want);

  // A standby looks again every standbyCheck, with a sign of life each time.
  const std::array<const orm::Model*, 1> leases{&models::ScannerLease::Schema()};
  ASSERT_TRUE(database->AutoMigrate(leases));
  holders::Lease other(*database, config.ChainID, std::chrono::seconds(30),
                       holders::LeaseHolder{"other", "elsewhere", 1, "boot/pid:[1]"});
  ASSERT_TRUE(other.TryAcquire());
  clocks::FakeClock standbyClock;
  int asked = 0;  // the looks end on their own should the signs of life not end them
  holders::Lease mine(*database, config.ChainID, std::chrono::seconds(30), holders::ThisInstance(),
                      [&] {
                        if (++asked > 10) standbyClock.Stop();
                        return std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                            .count();
                      });
  int looks = 0;
  runtime.clock = &standbyClock;
  runtime.lease = &mine;
  runtime.standbyCheck = std::chrono::seconds(1);
  runtime.alive = [&] {
    if (++looks == 3) standbyClock.Stop();
  };
  ASSERT_TRUE(holders::Start(config, *database, runtime));
  EXPECT_EQ(looks, 3);
  EXPECT_EQ(standbyClock.Slept(), std::chrono::seconds(2));
  EXPECT_FALSE(mine.Held());
}

TEST(ShortAddress, FirstTenCharactersAndDotsFromTenCharactersOn) {
  const std::pair<std::string, std::string> cases[] = {
      {"0x1234567", "0x1234567"},
      {"0x12345678", "0x12345678..."},
      {"0x123456789", "0x12345678..."},
      {"0xAbCdEf0123456789012345678901234567890123", "0xAbCdEf01..."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(holders::ShortAddress(in), want) << in;
}

TEST(Ticker, KeepsThePhaseAndAtMostOnePendingTick) {
  using namespace std::chrono;
  const auto period = milliseconds(400);
  clocks::FakeClock clock;
  const auto start = clock.now();
  holders::Ticker ticker(clock, period);
  ASSERT_TRUE(ticker.Wait());  // due at start + 400ms
  EXPECT_EQ(clock.now() - start, period);
  // A "scan" that outlasts two periods: the next tick is delivered at once, the one after
  // falls back on the original rhythm (start + k * period), here start + 1600ms.
  clock.Advance(milliseconds(900));
  ASSERT_TRUE(ticker.Wait());
  EXPECT_EQ(clock.now() - start, milliseconds(1300));
  ASSERT_TRUE(ticker.Wait());
  EXPECT_EQ(clock.now() - start, milliseconds(1600));
  ASSERT_TRUE(ticker.Wait());
  EXPECT_EQ(clock.now() - start, milliseconds(2000));
}

TEST(Ticker, EndsWhenTheClockStops) {
  clocks::SteadyClock clock;
  holders::Ticker ticker(clock, std::chrono::hours(1));
  clock.Stop();
  EXPECT_FALSE(ticker.Wait());
}

}  // namespace

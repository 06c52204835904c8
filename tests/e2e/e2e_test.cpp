// The real `scanner` binary against a real anvil node with real token contracts, on SQLite and
// on the private MariaDB instance: full scan across a log-window boundary, incremental scans,
// resume after a restart, chain 97 over WebSocket, and outages of the node and the database.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "lib/eth/eth.hpp"
#include "lib/orm/orm.hpp"
#include "tests/e2e/tcp_proxy.hpp"
#include "tests/support/chain.hpp"
#include "tests/support/mariadb.hpp"
#include "tests/support/process.hpp"
#include "tests/support/rows.hpp"
#include "tests/support/service.hpp"

namespace {

constexpr auto text = testsupport::RowText;

using namespace std::chrono_literals;
using testsupport::Anvil;
using testsupport::HolderAddress;
namespace fs = std::filesystem;

// Where the service keeps its rows: an SQLite file or a fresh database on a MariaDB server.
struct Store {
  std::string kind;  // "sqlite" or "mysql"
  std::map<std::string, std::optional<std::string>> env;
  std::unique_ptr<testsupport::TempDatabase> database;  // MySQL: dropped after the handle
  std::unique_ptr<orm::DB> db;
};

// A fresh database on `server`.
Store mysqlStore(const testsupport::MariaDB& server) {
  auto database = std::make_unique<testsupport::TempDatabase>(server);
  auto db =
      orm::DB::OpenMysql({server.host, server.port, server.user, server.password, database->name()},
                         testsupport::QuietLog());
  if (!db) throw std::runtime_error(db.error().Message());
  return Store{"mysql",
               {{"DB_TYPE", "mysql"},
                {"DB_HOST", server.host},
                {"DB_PORT", server.port},
                {"DB_USER", server.user},
                {"DB_PASSWORD", server.password},
                {"DB_NAME", database->name()}},
               std::move(database),
               std::move(*db)};
}

Store sqliteStore(const fs::path& dir) {
  const fs::path file = dir / "data" / "scanner.db";
  fs::create_directories(file.parent_path());
  auto db = orm::DB::OpenSqlite({.path = file.string()}, testsupport::QuietLog());
  if (!db) throw std::runtime_error(db.error().Message());
  return Store{
      "sqlite", {{"DB_TYPE", "sqlite"}, {"DB_PATH", file.string()}}, nullptr, std::move(*db)};
}

using testsupport::Messages;

struct Token {
  std::string code;
  eth::Address address;
  uint64_t deployBlock;
};

// Chains start at a high genesis block: the blocks below it exist for the scanner's windows
// but are never mined (anvil mines each block at a cost that grows with the chain).
constexpr uint64_t kGenesis = 5'000'000;

class Fixture : public ::testing::Test {
 protected:
  virtual std::string storeKind() const { return "sqlite"; }
  virtual testsupport::AnvilOptions anvilOptions() const {
    testsupport::AnvilOptions o;
    o.genesisNumber = kGenesis;
    return o;
  }

  void SetUp() override {
    anvil = Anvil::Start(anvilOptions());
    store = storeKind() == "mysql" ? mysqlStore(testMariaDB()) : sqliteStore(dir.path());
  }

  static testsupport::MariaDB testMariaDB() {
    auto server = testsupport::TestMariaDB();
    if (!server) {
      throw std::runtime_error("SCANNER_TEST_MARIADB_DIR does not name a running test server");
    }
    return *server;
  }

  Token deploy(const std::string& code) {
    eth::Address a = anvil->DeployToken();
    return Token{code, a, anvil->BlockNumber()};
  }

  void exec(const std::string& sql, const std::vector<orm::Value>& params = {}) {
    auto r = store.db->Exec(sql, params);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }

  // The registry as the other application keeps it; `arb` picks the chain's columns.
  void writeRegistry(const std::vector<Token>& vaults, const Token& lp, bool arb = true) {
    exec(
        "CREATE TABLE assets (id bigint PRIMARY KEY, asset_code varchar(20), "
        "contract_address_arb varchar(42), contract_address_bsc varchar(42), "
        "deploy_block_arb bigint unsigned, deploy_block_bsc bigint unsigned)");
    exec(
        "CREATE TABLE alp_pools (id bigint PRIMARY KEY, pool_name varchar(50), "
        "pool_address_arb varchar(42), pool_address_bsc varchar(42), deploy_block_arb bigint, "
        "deploy_block_bsc bigint, is_active integer)");
    const std::string cols =
        arb ? "contract_address_arb, deploy_block_arb" : "contract_address_bsc, deploy_block_bsc";
    int64_t id = 1;
    for (const Token& t : vaults) {
      // Registry addresses in lower case: the service keeps them exactly as stored.
      exec("INSERT INTO assets (id, asset_code, " + cols + ") VALUES (?, ?, ?, ?)",
           {id++, t.code, eth::Hex(t.address), t.deployBlock});
    }
    const std::string poolCols =
        arb ? "pool_address_arb, deploy_block_arb" : "pool_address_bsc, deploy_block_bsc";
    exec(
        "INSERT INTO alp_pools (id, pool_name, " + poolCols + ", is_active) VALUES (1, ?, ?, ?, 1)",
        {std::string("ytLP pool"), eth::Hex(lp.address), lp.deployBlock});
  }

  std::unique_ptr<testsupport::Process> startScanner(
      std::map<std::string, std::optional<std::string>> env) {
    testsupport::ProcessOptions o = testsupport::ScannerOptions(dir.path(), store.env);
    for (auto& [k, v] : env) o.env[k] = v;
    return std::make_unique<testsupport::Process>(o);
  }

  // Waits for a line with `marker` in the service log at or after offset `from`; a failure
  // quotes the log.
  static testing::AssertionResult waitFor(testsupport::Process& p, std::string_view marker,
                                          size_t from = 0, std::chrono::seconds timeout = 90s) {
    auto line = testsupport::WaitForLine(p, marker, from, timeout);
    if (line) return testing::AssertionSuccess();
    return testing::AssertionFailure() << line.error().Message();
  }

  std::vector<orm::Row> snapshots(int64_t chain) {
    auto r =
        store.db->Query("SELECT * FROM holder_snapshots WHERE chain_id = ? ORDER BY id", {chain});
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r ? *r : std::vector<orm::Row>{};
  }

  uint64_t storedProgress(int64_t chain) {
    auto r =
        store.db->Query("SELECT last_scanned_block FROM scanner_state WHERE chain_id = ?", {chain});
    if (!r || r->empty()) return 0;
    return std::stoull(text(r->front(), "last_scanned_block"));
  }

  // Every stored row matches the chain's balance now; every holder with a balance has a row.
  void expectRowsMatchChain(const std::vector<Token>& tokens,
                            const std::vector<eth::Address>& people, int64_t chain) {
    std::map<std::pair<std::string, std::string>, orm::Row> byKey;
    for (const orm::Row& row : snapshots(chain)) {
      auto key = std::make_pair(text(row, "holder_address"), text(row, "token_type"));
      EXPECT_FALSE(byKey.contains(key)) << "duplicate row for " << key.first << " " << key.second;
      byKey[key] = row;
    }
    for (const Token& t : tokens) {
      for (const eth::Address& who : people) {
        const std::string balance = anvil->BalanceOf(t.address, who);
        auto it = byKey.find({eth::ChecksumAddress(who), t.code});
        if (balance == "0") {
          // Only a holder whose balance fell to zero keeps a row, with its last balance.
          if (it != byKey.end()) {
            EXPECT_NE(text(it->second, "balance"), "0");
          }
          continue;
        }
        ASSERT_NE(it, byKey.end()) << t.code << " holder " << eth::ChecksumAddress(who);
        EXPECT_EQ(text(it->second, "balance"), balance) << t.code;
        EXPECT_EQ(text(it->second, "token_address"), eth::Hex(t.address));
        EXPECT_EQ(text(it->second, "chain_id"), std::to_string(chain));
      }
    }
  }

  testsupport::TempDir dir;
  std::unique_ptr<Anvil> anvil;
  Store store;
};

class EndToEnd : public Fixture, public ::testing::WithParamInterface<std::string> {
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
  ASSERT_TRUE(waitFor(*scanner, "⏰ 开始轮询，每 10s 扫一次新区块..."));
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
  ASSERT_TRUE(waitFor(*scanner, "✓ Incremental scan completed in "));
  expectRowsMatchChain(tokens, people, 421614);
  EXPECT_EQ(snapshots(421614).size(), carolRowsBefore + 2);
  // carol rises again: the same row is updated.
  const size_t mark = scanner->Stderr().size();
  anvil->Mint(a.address, carol, 4);
  ASSERT_TRUE(waitFor(*scanner, "✓ Incremental scan completed in ", mark));
  expectRowsMatchChain(tokens, people, 421614);
  EXPECT_EQ(snapshots(421614).size(), carolRowsBefore + 2);
  EXPECT_EQ(storedProgress(421614), anvil->BlockNumber());

  // Restart: it resumes from the stored block without a full scan and reloads the registry.
  scanner->Signal(SIGTERM);
  scanner->Wait(10s);
  const uint64_t progress = storedProgress(421614);
  scanner = startScanner({{"CHAIN_ID", "421614"}, {"ARB_SEPOLIA_RPC", anvil->HttpUrl()}});
  ASSERT_TRUE(waitFor(*scanner, "⏰ 开始轮询"));
  std::string restart = Messages(scanner->Stderr());
  EXPECT_NE(restart.find(fmt::format("▶️  发现上次扫描记录，从区块 {} 续扫...\n",
                                     progress)),
            std::string::npos);
  EXPECT_NE(restart.find(fmt::format("▶️  从数据库加载了 {} 个历史地址\n",
                                     snapshots(421614).size())),
            std::string::npos);
  EXPECT_EQ(restart.find("首次扫描"), std::string::npos);
  EXPECT_EQ(restart.find("Current block:"), std::string::npos);
  // A transfer after the restart is found by the first tick; known holders are refreshed.
  anvil->Transfer(a.address, erin, george, 1);
  ASSERT_TRUE(waitFor(*scanner, "✓ Incremental scan completed in "));
  expectRowsMatchChain(tokens, people, 421614);

  // A node that lags behind the stored progress: nothing is scanned, nothing written.
  scanner->Signal(SIGTERM);
  scanner->Wait(10s);
  exec("UPDATE scanner_state SET last_scanned_block = ? WHERE chain_id = 421614",
       {anvil->BlockNumber() + 1000});
  scanner = startScanner({{"CHAIN_ID", "421614"}, {"ARB_SEPOLIA_RPC", anvil->HttpUrl()}});
  ASSERT_TRUE(waitFor(*scanner, fmt::format("No new blocks (current: {})", anvil->BlockNumber())));
  EXPECT_EQ(storedProgress(421614), anvil->BlockNumber() + 1000);
}

TEST_P(EndToEnd, NodeOutageIsReportedAndTheRangeIsScannedAgain) {
  Token a = deploy("YT-A"), lp = deploy("ytLP");
  anvil->Mint(a.address, HolderAddress(1), 10);
  writeRegistry({a}, lp);
  const int anvilPort = std::stoi(anvil->HttpUrl().substr(anvil->HttpUrl().rfind(':') + 1));
  e2etest::TcpProxy proxy(anvilPort);
  auto scanner = startScanner(
      {{"CHAIN_ID", "421614"},
       {"ARB_SEPOLIA_RPC", fmt::format("http://user:SECRET-KEY@127.0.0.1:{}", proxy.port())}});
  ASSERT_TRUE(waitFor(*scanner, "⏰ 开始轮询"));
  const uint64_t before = storedProgress(421614);

  // The head request of the next tick gets through, the log query does not.
  anvil->Mint(a.address, HolderAddress(2), 20);
  proxy.FailAfter(1);
  ASSERT_TRUE(waitFor(*scanner, "✗ Incremental scan error: failed to query logs: "));
  EXPECT_EQ(storedProgress(421614), before);
  proxy.Restore();
  ASSERT_TRUE(waitFor(*scanner, "✓ Incremental scan completed in "));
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

class Chain97 : public Fixture {
 protected:
  testsupport::AnvilOptions anvilOptions() const override {
    testsupport::AnvilOptions o;
    o.chainId = 97;
    return o;
  }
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
  ASSERT_TRUE(waitFor(*scanner, "⏰ 开始轮询"));
  const std::string err = Messages(scanner->Stderr());
  EXPECT_NE(err.find("🔗 Chain ID: 97\n"), std::string::npos);
  EXPECT_NE(err.find("RPC: ws://127.0.0.1:"), std::string::npos);
  expectRowsMatchChain({a, c, lp}, {HolderAddress(1), HolderAddress(2)}, 97);
  EXPECT_EQ(snapshots(97).size(), 3u);
  EXPECT_EQ(storedProgress(97), anvil->BlockNumber());
  EXPECT_EQ(storedProgress(421614), 0u);
}

using Faults = Fixture;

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
  EXPECT_NE(lines.back().find(" Scanner failed: initial scan failed: "), std::string::npos)
      << lines.back();
  EXPECT_NE(lines.back().find(fmt::format("127.0.0.1:{}", port)), std::string::npos);
  EXPECT_EQ(scanner->Stderr().find("SECRET"), std::string::npos);
  EXPECT_EQ(scanner->Stderr().find("pw@"), std::string::npos);
  EXPECT_EQ(storedProgress(421614), 0u);
}

// The database goes away while the service runs and comes back: no crash, and the rows of the
// scans during the outage are written by the first scan after it.
TEST(DatabaseOutage, RowsAreWrittenAgainOnceTheServerIsBack) {
  testsupport::TempDir dir;
  testsupport::MariaDBServer mariadb(dir.path() / "mariadb");
  Store store = mysqlStore(mariadb.server());
  auto anvil = Anvil::Start();
  eth::Address a = anvil->DeployToken();
  const uint64_t deployBlock = anvil->BlockNumber();
  anvil->Mint(a, HolderAddress(1), 10);
  ASSERT_TRUE(
      store.db->Exec("CREATE TABLE assets (asset_code text, contract_address_arb text, "
                     "deploy_block_arb bigint)"));
  ASSERT_TRUE(store.db->Exec("CREATE TABLE alp_pools (is_active int)"));
  ASSERT_TRUE(
      store.db->Exec("INSERT INTO assets VALUES ('YT-A', ?, ?)", {eth::Hex(a), deployBlock}));

  testsupport::ProcessOptions o = testsupport::ScannerOptions(dir.path(), store.env);
  o.env["ARB_SEPOLIA_RPC"] = anvil->HttpUrl();
  testsupport::Process scanner(o);
  ASSERT_TRUE(scanner.WaitForStderr("⏰ 开始轮询", 90s)) << scanner.Stderr();

  ASSERT_EQ(mariadb.Pause().status, 0);
  anvil->Mint(a, HolderAddress(2), 20);
  ASSERT_TRUE(scanner.WaitForStderr("✓ Incremental scan completed in ", 60s)) << scanner.Stderr();
  EXPECT_TRUE(scanner.Running());
  ASSERT_EQ(mariadb.Resume().status, 0);
  anvil->Mint(a, HolderAddress(3), 30);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::vector<orm::Row> rows;
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = store.db->Query("SELECT * FROM holder_snapshots ORDER BY id");
    if (r && r->size() == 3) {
      rows = *r;
      break;
    }
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(rows.size(), 3u) << scanner.Stderr() << scanner.Stdout();
  for (const orm::Row& row : rows) {
    const auto holder = eth::ParseAddress(text(row, "holder_address"));
    ASSERT_TRUE(holder);
    EXPECT_EQ(text(row, "balance"), anvil->BalanceOf(a, *holder));
  }
  EXPECT_TRUE(scanner.Running());
}

}  // namespace

/*
 * Sets up end-to-end tests of a scanner process against a local Anvil node and a MySQL or SQLite
 * store. SetUp starts the node first and then opens the store, whose env map hands the scanner
 * process the same database the test queries directly. Tests deploy tokens, write their addresses
 * and deploy blocks into the registry tables, start one or more scanners, and then poll logs or
 * the scanner_state table. At the end the holder_snapshots rows are compared with balances read
 * from the chain.
 */
#include "tests/e2e/fixture.hpp"

#include <cstdio>
#include <stdexcept>
#include <thread>
#include <utility>

#include "tests/support/rows.hpp"
#include "tests/support/service.hpp"

namespace e2e {

namespace fs = std::filesystem;

namespace {
constexpr auto text = testsupport::RowText;
}  // namespace

// Throws if the connection cannot be opened. The temporary database is created first because its
// generated name goes into both the connection and the env map.
Store mysqlStore(const testsupport::MariaDB& server) {
  auto database = std::make_unique<testsupport::TempDatabase>(server);
  auto db =
      orm::DB::OpenMysql({server.host, server.port, server.user, server.password, database->name()},
                         testsupport::QuietLog());
  if (!db) throw std::runtime_error(db.error().Message());
  // Braced initialisers are evaluated left to right, so database->name() is read before the
  // pointer is moved into the Store. Putting the move ahead of the env map would dereference a
  // null pointer.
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
  // SQLite creates a missing database file but not missing directories, so data/ has to exist
  // before the open.
  fs::create_directories(file.parent_path());
  auto db = orm::DB::OpenSqlite({.path = file.string()}, testsupport::QuietLog());
  if (!db) throw std::runtime_error(db.error().Message());
  // The null pointer stands where mysqlStore passes its temporary database; here the data is a
  // file under dir.
  return Store{
      "sqlite", {{"DB_TYPE", "sqlite"}, {"DB_PATH", file.string()}}, nullptr, std::move(*db)};
}

testsupport::AnvilOptions Fixture::anvilOptions() const {
  testsupport::AnvilOptions o;
  o.genesisNumber = kGenesis;
  return o;
}

void Fixture::SetUp() {
  // The node must be running before Multicall3 can be installed on it. Any store kind other than
  // "mysql" selects SQLite.
  anvil = testsupport::Anvil::Start(anvilOptions());
  if (multicall3()) anvil->InstallMulticall3();
  store = storeKind() == "mysql" ? mysqlStore(testMariaDB()) : sqliteStore(dir.path());
}

// Throws when no server is available, so a MySQL test fails visibly instead of being skipped.
testsupport::MariaDB Fixture::testMariaDB() {
  auto server = testsupport::TestMariaDB();
  if (!server) {
    throw std::runtime_error("SCANNER_TEST_MARIADB_DIR does not name a running test server");
  }
  return *server;
}

Token Fixture::deploy(const std::string& code) {
  eth::Address a = anvil->DeployToken();
  // The deploy block is the node's height read after DeployToken returns. writeRegistry later
  // stores it as the token's deploy block.
  return Token{code, a, anvil->BlockNumber()};
}

void Fixture::exec(const std::string& sql, const std::vector<orm::Value>& params) {
  auto r = store.db->Exec(sql, params);
  // A failed ASSERT returns from this helper only; the caller carries on with its next statement,
  // though the test is already marked as failed.
  ASSERT_TRUE(r) << sql << ": " << r.error().Message();
}

void Fixture::createRegistryTables() {
  exec(
      "CREATE TABLE assets (id bigint PRIMARY KEY, asset_code varchar(20), "
      "contract_address_arb varchar(42), contract_address_bsc varchar(42), "
      "deploy_block_arb bigint unsigned, deploy_block_bsc bigint unsigned)");
  exec(
      "CREATE TABLE alp_pools (id bigint PRIMARY KEY, pool_name varchar(50), "
      "pool_address_arb varchar(42), pool_address_bsc varchar(42), deploy_block_arb bigint, "
      "deploy_block_bsc bigint, is_active integer)");
}

// Creates the tables itself, so call it once per store: a second call would fail on CREATE TABLE.
// Only the chosen chain's address and block columns are filled, and the other chain's stay NULL.
void Fixture::writeRegistry(const std::vector<Token>& vaults, const Token& lp, bool arb) {
  createRegistryTables();
  const std::string cols =
      arb ? "contract_address_arb, deploy_block_arb" : "contract_address_bsc, deploy_block_bsc";
  // Vault ids follow the order of the vector: two vaults get ids 1 and 2. The pool has its own
  // table, so its fixed id of 1 does not clash.
  int64_t id = 1;
  for (const Token& t : vaults) {
    // Registry addresses in lower case: the service keeps them exactly as stored.
    exec("INSERT INTO assets (id, asset_code, " + cols + ") VALUES (?, ?, ?, ?)",
         {id++, t.code, eth::Hex(t.address), t.deployBlock});
  }
  const std::string poolCols =
      arb ? "pool_address_arb, deploy_block_arb" : "pool_address_bsc, deploy_block_bsc";
  exec("INSERT INTO alp_pools (id, pool_name, " + poolCols + ", is_active) VALUES (1, ?, ?, ?, 1)",
       {std::string("ytLP pool"), eth::Hex(lp.address), lp.deployBlock});
}

std::unique_ptr<testsupport::Process> Fixture::startScanner(
    std::map<std::string, std::optional<std::string>> env) {
  testsupport::ProcessOptions o = testsupport::ScannerOptions(dir.path(), store.env);
  // The caller's entries replace those from store.env. An entry without a value still occupies its
  // key, so passing POLL_INTERVAL as nullopt also keeps the 2 s default below from being added.
  for (auto& [k, v] : env) o.env[k] = v;
  // Ticks every 2 s unless the test says otherwise: waiting for the next tick is most of what
  // these tests do, and the 10 s default is checked where the start-up lines are.
  o.env.try_emplace("POLL_INTERVAL", "2s");
  return std::make_unique<testsupport::Process>(o);
}

// Returns the polling process first and the standby second, whichever way round they were passed.
// Both markers must be present, one in each log, and on timeout both pointers are null, so callers
// must check before using them. The standby marker contains chain id 421614, so the wait works for
// that chain only.
std::pair<testsupport::Process*, testsupport::Process*> Fixture::waitForOneWriter(
    testsupport::Process& a, testsupport::Process& b, std::chrono::seconds timeout) {
  constexpr std::string_view kPolling = "⏰ 开始轮询";
  constexpr std::string_view kStandby = "⏸️  链 421614 正由另一实例扫描 (";
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string logA = a.Stderr(), logB = b.Stderr();
    if (logA.find(kPolling) != std::string::npos && logB.find(kStandby) != std::string::npos) {
      return {&a, &b};
    }
    if (logB.find(kPolling) != std::string::npos && logA.find(kStandby) != std::string::npos) {
      return {&b, &a};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return {nullptr, nullptr};
}

void Fixture::showLeaseLines(const std::string& name, testsupport::Process& service) {
  constexpr std::string_view kMarks[] = {"链 ", "租约", "续扫", "首次扫描", "保存到数据库失败",
                                         "✗"};
  std::string out;
  for (const std::string& line : testsupport::Lines(testsupport::Messages(service.Stderr()))) {
    for (std::string_view mark : kMarks) {
      if (line.find(mark) != std::string::npos) {
        out += "  " + line + "\n";
        // One match is enough; without the break a line holding several marks would be printed
        // several times.
        break;
      }
    }
  }
  size_t shown = 0;
  for (const std::string& line : testsupport::Lines(service.Stdout())) {
    const auto at = line.find("Error ");
    // The counter rises only for lines that contain "Error ", because the first test
    // short-circuits. The first six such lines are printed, each cut to 120 characters from that
    // word.
    if (at == std::string::npos || ++shown > 6) continue;
    out += "  SQL log: " + line.substr(at, 120) + "\n";
  }
  std::printf("[%s]\n%s", name.c_str(), out.c_str());
}

testing::AssertionResult Fixture::waitFor(testsupport::Process& p, std::string_view marker,
                                          size_t from, std::chrono::seconds timeout) {
  auto line = testsupport::WaitForLine(p, marker, from, timeout);
  if (line) return testing::AssertionSuccess();
  return testing::AssertionFailure() << line.error().Message();
}

std::vector<orm::Row> Fixture::snapshots(int64_t chain) {
  auto r =
      store.db->Query("SELECT * FROM holder_snapshots WHERE chain_id = ? ORDER BY id", {chain});
  // EXPECT is used because ASSERT cannot appear in a function that returns a value. A failed query
  // is recorded and yields an empty list.
  EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  return r ? *r : std::vector<orm::Row>{};
}

uint64_t Fixture::storedProgress(int64_t chain) {
  auto r =
      store.db->Query("SELECT last_scanned_block FROM scanner_state WHERE chain_id = ?", {chain});
  // A failed query and a missing row both count as 0, so waitForProgress can start polling before
  // the scanner has stored anything.
  if (!r || r->empty()) return 0;
  return std::stoull(text(r->front(), "last_scanned_block"));
}

testing::AssertionResult Fixture::waitForProgress(testsupport::Process& service, int64_t chain,
                                                  uint64_t block, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Progress is tested before the deadline, so a block already reached succeeds at once, even with
  // a zero timeout.
  while (storedProgress(chain) < block) {
    if (std::chrono::steady_clock::now() > deadline) {
      return testing::AssertionFailure()
             << "progress of chain " << chain << " stayed at " << storedProgress(chain) << " below "
             << block << "; the log:\n"
             << testsupport::Messages(service.Stderr());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return testing::AssertionSuccess();
}

// Checks every pairing of the given tokens and people. Rows for other holders are not compared
// with the chain, but a duplicate holder and token pair fails for any row. A null node means the
// fixture's own.
void Fixture::expectRowsMatchChain(const std::vector<Token>& tokens,
                                   const std::vector<eth::Address>& people, int64_t chain,
                                   testsupport::Anvil* node) {
  testsupport::Anvil& source = node != nullptr ? *node : *anvil;
  std::map<std::pair<std::string, std::string>, orm::Row> byKey;
  for (const orm::Row& row : snapshots(chain)) {
    auto key = std::make_pair(text(row, "holder_address"), text(row, "token_type"));
    EXPECT_FALSE(byKey.contains(key)) << "duplicate row for " << key.first << " " << key.second;
    byKey[key] = row;
  }
  for (const Token& t : tokens) {
    for (const eth::Address& who : people) {
      const std::string balance = source.BalanceOf(t.address, who);
      // Rows are keyed by checksummed holder address and token code, so the lookup must use the
      // same spelling; token_address is compared in the eth::Hex form instead.
      auto it = byKey.find({eth::ChecksumAddress(who), t.code});
      if (balance == "0") {
        // Only a holder whose balance fell to zero keeps a row, with its last balance.
        if (it != byKey.end()) {
          EXPECT_NE(text(it->second, "balance"), "0");
        }
        continue;
      }
      // Must be fatal, since the lines below dereference the iterator.
      ASSERT_NE(it, byKey.end()) << t.code << " holder " << eth::ChecksumAddress(who);
      EXPECT_EQ(text(it->second, "balance"), balance) << t.code;
      EXPECT_EQ(text(it->second, "token_address"), eth::Hex(t.address));
      EXPECT_EQ(text(it->second, "chain_id"), std::to_string(chain));
    }
  }
}

}  // namespace e2e

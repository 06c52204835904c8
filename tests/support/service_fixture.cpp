/*
 * Gives each process test its own chain node and store, then lets it run the service against them
 * and compare what was stored with the chain. SetUp starts the node before it opens the store; a
 * test then deploys tokens, writes the registry with their addresses and blocks, and starts the
 * scanner. The service and the test share the database through separate connections, so the test
 * follows the service by polling the log or the stored progress until a deadline. The row check
 * reads live balances, so it belongs after waitForProgress, with no transfers in between.
 */
#include "tests/support/service_fixture.hpp"

#include <cstdio>
#include <stdexcept>
#include <thread>
#include <utility>

#include "tests/support/lines.hpp"
#include "tests/support/registry.hpp"
#include "tests/support/rows.hpp"
#include "tests/support/service.hpp"

namespace testsupport {

namespace fs = std::filesystem;

namespace {
constexpr auto text = RowText;
}  // namespace

// The temporary database must exist before the connection is opened, because its name is part of
// the settings. A failed connection throws, and the unique_ptr then releases the database on the
// way out.
Store mysqlStore(const MariaDB& server) {
  auto database = std::make_unique<TempDatabase>(server);
  auto db = orm::DB::OpenMysql(
      {server.host, server.port, server.user, server.password, database->name()}, QuietLog());
  if (!db) throw std::runtime_error(db.error().Message());
  // Members in braces are initialised from left to right, so database->name() is read before the
  // pointer is moved into the Store.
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
  // SQLite creates a missing database file but not a missing folder, so the folder comes first.
  fs::create_directories(file.parent_path());
  auto db = orm::DB::OpenSqlite({.path = file.string()}, QuietLog());
  if (!db) throw std::runtime_error(db.error().Message());
  return Store{
      "sqlite", {{"DB_TYPE", "sqlite"}, {"DB_PATH", file.string()}}, nullptr, std::move(*db)};
}

AnvilOptions ServiceFixture::anvilOptions() const {
  AnvilOptions o;
  o.genesisNumber = kGenesis;
  return o;
}

// The virtual hooks are called here and not in a constructor, where a suite's overrides would not
// take effect yet. Any storeKind other than "mysql" gets the SQLite store.
void ServiceFixture::SetUp() {
  anvil = Anvil::Start(anvilOptions());
  if (multicall3()) anvil->InstallMulticall3();
  store = storeKind() == "mysql" ? mysqlStore(testMariaDB()) : sqliteStore(dir.path());
}

MariaDB ServiceFixture::testMariaDB() {
  auto server = TestMariaDB();
  if (!server) {
    throw std::runtime_error("SCANNER_TEST_MARIADB_DIR does not name a running test server");
  }
  return *server;
}

// The block number is read after the deployment, so it is the token's own block as long as no
// other block is mined between the two calls.
Token ServiceFixture::deploy(const std::string& code) {
  eth::Address a = anvil->DeployToken();
  return Token{code, a, anvil->BlockNumber()};
}

// ASSERT_TRUE leaves only this function: the test is marked as failed, but a caller such as
// writeRegistry goes on with its next statement.
void ServiceFixture::exec(const std::string& sql, const std::vector<orm::Value>& params) {
  auto r = store.db->Exec(sql, params);
  ASSERT_TRUE(r) << sql << ": " << r.error().Message();
}

void ServiceFixture::createRegistryTables() {
  auto r = CreateRegistryTables(*store.db);
  ASSERT_TRUE(r) << r.error().Message();
}

void ServiceFixture::writeRegistry(const std::vector<Token>& vaults, const Token& lp, bool arb) {
  createRegistryTables();
  // A placeholder can stand for a value but not for a column name, so the names are joined into
  // the SQL. The columns of the other chain stay NULL.
  const std::string cols =
      arb ? "contract_address_arb, deploy_block_arb" : "contract_address_bsc, deploy_block_bsc";
  // Vaults get the ids 1, 2, 3 and so on in the order given, and the pool gets id 1. The ids are
  // fixed, so a second call on the same store collides with the primary keys.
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

std::unique_ptr<Process> ServiceFixture::startScanner(
    std::map<std::string, std::optional<std::string>> env) {
  ProcessOptions o = ScannerOptions(dir.path(), store.env);
  // Later layers win: the store's settings come first, then the test's own entries replace them.
  // try_emplace below acts only on an absent key, so even an entry that holds nullopt keeps the 2
  // s default out.
  for (auto& [k, v] : env) o.env[k] = v;
  // Ticks every 2 s unless the test says otherwise: waiting for the next tick is most of what
  // these tests do, and the 10 s default is checked where the start-up lines are.
  o.env.try_emplace("POLL_INTERVAL", "2s");
  return std::make_unique<Process>(o);
}

std::pair<Process*, Process*> ServiceFixture::waitForOneWriter(Process& a, Process& b,
                                                               std::chrono::seconds timeout) {
  constexpr std::string_view kPolling = lines::kPollingStarted;
  constexpr std::string_view kStandby = lines::kStandby;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string logA = a.Stderr(), logB = b.Stderr();
    // One service must poll while the other stands by. If both poll, neither branch matches and
    // the wait ends with null pointers. The returned pointers refer to the caller's objects and
    // own nothing.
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

void ServiceFixture::showLeaseLines(const std::string& name, Process& service) {
  constexpr std::string_view kMarks[] = {"链 ", "租约", "续扫", "首次扫描", lines::kSaveFailed,
                                         "✗"};
  std::string out;
  for (const std::string& line : Lines(Messages(service.Stderr()))) {
    for (std::string_view mark : kMarks) {
      if (line.find(mark) != std::string::npos) {
        out += "  " + line + "\n";
        // A line that holds several marks is printed once.
        break;
      }
    }
  }
  size_t shown = 0;
  for (const std::string& line : Lines(service.Stdout())) {
    const auto at = line.find("Error ");
    // The counter rises only for lines with "Error ", since the first test skips the others; the
    // first six are printed, each cut to 120 bytes.
    if (at == std::string::npos || ++shown > 6) continue;
    out += "  SQL log: " + line.substr(at, 120) + "\n";
  }
  std::printf("[%s]\n%s", name.c_str(), out.c_str());
}

testing::AssertionResult ServiceFixture::waitFor(Process& p, std::string_view marker, size_t from,
                                                 std::chrono::seconds timeout) {
  auto line = WaitForLine(p, marker, from, timeout);
  if (line) return testing::AssertionSuccess();
  return testing::AssertionFailure() << line.error().Message();
}

std::vector<orm::Row> ServiceFixture::snapshots(int64_t chain) {
  auto r =
      store.db->Query("SELECT * FROM holder_snapshots WHERE chain_id = ? ORDER BY id", {chain});
  // EXPECT is used because ASSERT needs a function that returns void. After a failed query the
  // test goes on with an empty list.
  EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  return r ? *r : std::vector<orm::Row>{};
}

uint64_t ServiceFixture::storedProgress(int64_t chain) {
  auto r =
      store.db->Query("SELECT last_scanned_block FROM scanner_state WHERE chain_id = ?", {chain});
  // A failed query also counts as 0. The fixture does not create scanner_state itself, so a caller
  // can start polling before the table exists.
  if (!r || r->empty()) return 0;
  return std::stoull(text(r->front(), "last_scanned_block"));
}

testing::AssertionResult ServiceFixture::waitForProgress(Process& service, int64_t chain,
                                                         uint64_t block,
                                                         std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Progress is read before the deadline is checked, so even a zero timeout gets one look. A
  // service that has ended is not noticed here; the wait then lasts until the deadline.
  while (storedProgress(chain) < block) {
    if (std::chrono::steady_clock::now() > deadline) {
      return testing::AssertionFailure()
             << "progress of chain " << chain << " stayed at " << storedProgress(chain) << " below "
             << block << "; the log:\n"
             << Messages(service.Stderr());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return testing::AssertionSuccess();
}

void ServiceFixture::expectRowsMatchChain(const std::vector<Token>& tokens,
                                          const std::vector<eth::Address>& people, int64_t chain,
                                          Anvil* node) {
  Anvil& source = node != nullptr ? *node : *anvil;
  std::map<std::pair<std::string, std::string>, orm::Row> byKey;
  // Rows are indexed by holder and token code. Two rows with one key fail the test, and the later
  // one is kept for the comparison below.
  for (const orm::Row& row : snapshots(chain)) {
    auto key = std::make_pair(text(row, "holder_address"), text(row, "token_type"));
    EXPECT_FALSE(byKey.contains(key)) << "duplicate row for " << key.first << " " << key.second;
    byKey[key] = row;
  }
  for (const Token& t : tokens) {
    for (const eth::Address& who : people) {
      // Balances are compared as decimal text, because a token balance can be larger than a 64-bit
      // integer.
      const std::string balance = source.BalanceOf(t.address, who);
      // The lookup is exact, so the service must store holders in checksum form, while token
      // addresses are compared below in the form that writeRegistry stored.
      auto it = byKey.find({eth::ChecksumAddress(who), t.code});
      if (balance == "0") {
        // Only a holder whose balance fell to zero has a row, and it says "0".
        if (it != byKey.end()) {
          EXPECT_EQ(text(it->second, "balance"), "0");
        }
        continue;
      }
      // This has to be fatal, because the lines below dereference the iterator. It ends the whole
      // check, so the remaining pairs are not compared.
      ASSERT_NE(it, byKey.end()) << t.code << " holder " << eth::ChecksumAddress(who);
      EXPECT_EQ(text(it->second, "balance"), balance) << t.code;
      EXPECT_EQ(text(it->second, "token_address"), eth::Hex(t.address));
      EXPECT_EQ(text(it->second, "chain_id"), std::to_string(chain));
    }
  }
}

}  // namespace testsupport

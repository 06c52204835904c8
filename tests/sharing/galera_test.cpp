// The service on a real three-node MariaDB Galera cluster on loopback (scripts/galera), with
// the real binary and a real anvil node: two services on different nodes (one writer), a
// certification conflict on a pass's transaction (run again), and the node in use killed in the
// middle of a tick (the service goes on with the next node of DB_HOST). After each case every
// stored row is compared with balanceOf. The cases share one cluster and run in this order; the
// last one kills a node.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lib/eth/eth.hpp"
#include "lib/orm/orm.hpp"
#include "tests/support/chain.hpp"
#include "tests/support/lines.hpp"
#include "tests/support/mariadb.hpp"
#include "tests/support/process.hpp"
#include "tests/support/rows.hpp"
#include "tests/support/service.hpp"
#include "tests/support/service_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::HolderAddress;
using testsupport::Process;
using testsupport::Token;
using testsupport::lines::kPollingStarted;

// The cluster of the whole suite.
struct Cluster {
  std::unique_ptr<testsupport::TempDir> dir;
  std::vector<testsupport::MariaDB> nodes;  // node 1..3 as index 0..2
  std::string error;                        // why it did not start
};
Cluster& cluster() {
  static Cluster c;
  return c;
}

class Galera : public testsupport::ServiceFixture {
 protected:
  static void SetUpTestSuite() {
    Cluster& c = cluster();
    c.dir = std::make_unique<testsupport::TempDir>();
    const auto root = c.dir->path() / "galera";
    testsupport::ProcessOptions o;
    o.argv = {(testsupport::SourceDir() / "scripts" / "galera").string(), "start", root.string()};
    auto started = testsupport::Run(o, 300s);
    if (started.status != 0) {
      c.error = "scripts/galera start failed:\n" + started.out + started.err;
      return;
    }
    const std::string password = testsupport::ReadFile(root / "password");
    const auto ports = testsupport::Lines(testsupport::ReadFile(root / "ports"));
    for (size_t n = 0; n < ports.size() && n < 3; ++n) {
      testsupport::MariaDB node;
      node.dir = root / fmt::format("node{}", n + 1);
      node.port = ports[n];
      node.password = password;
      node.socket = node.dir / "mysqld.sock";
      c.nodes.push_back(node);
    }
    if (c.nodes.size() != 3) c.error = "scripts/galera wrote no three ports";
  }

  static void TearDownTestSuite() {
    Cluster& c = cluster();
    if (!c.dir) return;
    testsupport::ProcessOptions o;
    o.argv = {(testsupport::SourceDir() / "scripts" / "galera").string(), "stop",
              (c.dir->path() / "galera").string()};
    testsupport::Run(o, 120s);
    c.dir.reset();
  }

  void SetUp() override {
    ASSERT_TRUE(cluster().error.empty()) << cluster().error;
    anvil = testsupport::Anvil::Start(anvilOptions());
    anvil->InstallMulticall3();
    // A fresh database, made on node 1 and replicated to the others.
    const testsupport::MariaDB& first = node(1);
    auto database = std::make_unique<testsupport::TempDatabase>(first);
    auto db = open(1, database->name());
    ASSERT_TRUE(db);
    store = testsupport::Store{"mysql",
                               {{"DB_TYPE", "mysql"},
                                {"DB_USER", first.user},
                                {"DB_PASSWORD", first.password},
                                {"DB_NAME", database->name()}},
                               std::move(database),
                               std::move(db)};
  }

  static const testsupport::MariaDB& node(int n) {
    return cluster().nodes.at(static_cast<size_t>(n - 1));
  }
  static std::string address(int n) { return "127.0.0.1:" + node(n).port; }

  // A handle on node `n` alone.
  std::unique_ptr<orm::DB> open(int n, const std::string& database) {
    const testsupport::MariaDB& s = node(n);
    auto db = orm::DB::OpenMysql({address(n), "3306", s.user, s.password, database},
                                 testsupport::QuietLog());
    EXPECT_TRUE(db) << db.error().Message();
    return db ? std::move(*db) : nullptr;
  }

  // A service of chain 421614 whose DB_HOST is `hosts`.
  std::unique_ptr<Process> service(const std::string& hosts) {
    return startScanner({{"DB_HOST", hosts},
                         {"CHAIN_ID", "421614"},
                         {"ARB_SEPOLIA_RPC", anvil->HttpUrl()},
                         {"POLL_INTERVAL", "1s"},
                         {"LEASE_SECONDS", "3"}});
  }

  std::vector<Token> deployWithHolders(const std::vector<eth::Address>& people) {
    std::vector<Token> tokens{deploy("YT-A"), deploy("YT-B"), deploy("YT-C"), deploy("ytLP")};
    for (size_t i = 0; i < tokens.size(); ++i) {
      anvil->MintBatch(tokens[i].address, people, std::to_string(100 + i));
    }
    writeRegistry({tokens[0], tokens[1], tokens[2]}, tokens[3]);
    return tokens;
  }

  static std::vector<eth::Address> people(size_t n) {
    std::vector<eth::Address> out;
    for (size_t i = 0; i < n; ++i) out.push_back(HolderAddress(i + 1));
    return out;
  }

  // Moves a little of every token from the first holder to the others; the block of the last.
  uint64_t activity(const std::vector<Token>& tokens, const std::vector<eth::Address>& holders) {
    for (const Token& t : tokens) {
      for (size_t i = 1; i < holders.size(); i += 7)
        anvil->Transfer(t.address, holders[0], holders[i], 1);
    }
    return anvil->BlockNumber();
  }
};

// Two services on different nodes, started together: one writes, the other waits; no holder
// gets two rows.
TEST_F(Galera, TwoServicesOnDifferentNodesHaveOneWriter) {
  const auto holders = people(40);
  const auto tokens = deployWithHolders(holders);
  auto a = service(address(1));
  auto b = service(address(2));
  Process* writer = waitForOneWriter(*a, *b, 120s).first;
  ASSERT_NE(writer, nullptr) << "a:\n"
                             << testsupport::Messages(a->Stderr()) << "b:\n"
                             << testsupport::Messages(b->Stderr());
  const uint64_t head = activity(tokens, holders);
  ASSERT_TRUE(waitForProgress(*writer, 421614, head));
  expectRowsMatchChain(tokens, holders, 421614);
  showLeaseLines("node 1", *a);
  showLeaseLines("node 2", *b);
}

// A write of the same rows committed on node 2 while the service's pass on node 1 is open: the
// pass is refused at certification (1213) and run again, and the rows come out right.
TEST_F(Galera, CertificationConflictRunsThePassAgain) {
  const auto holders = people(20);
  const auto tokens = deployWithHolders(holders);
  auto s = service(address(1));
  ASSERT_TRUE(waitFor(*s, kPollingStarted, 0, 120s));

  // Node 1: a transaction of the test holds the YT-A rows, so that the service's next YT-A pass
  // waits inside its transaction (after its fence took the lease row).
  auto local = open(1, store.database->name());
  ASSERT_TRUE(local);
  auto hold = orm::Transaction::Begin(*local);
  ASSERT_TRUE(hold) << hold.error().Message();
  ASSERT_TRUE(
      hold->Query("SELECT id FROM holder_snapshots WHERE chain_id = 421614 AND token_type = 'YT-A' "
                  "FOR UPDATE"));
  const size_t mark = s->Stdout().size();
  const uint64_t head = activity(tokens, holders);

  // The pass's update of those rows shows in the process list until the rows are released.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  bool waiting = false;
  testsupport::RunResult last;
  while (!waiting && std::chrono::steady_clock::now() < deadline) {
    last = testsupport::RootSql(node(1),
                                "SELECT COUNT(*) FROM information_schema.processlist WHERE id <> "
                                "CONNECTION_ID() AND info LIKE 'UPDATE `holder_snapshots` SET%'");
    waiting = last.status == 0 && testsupport::Lines(last.out) != std::vector<std::string>{"0"};
    if (!waiting) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(waiting) << last.out << last.err << "\n" << testsupport::Messages(s->Stderr());

  // Node 2 writes the same rows (the lease row and the YT-A rows) and commits first.
  auto remote = open(2, store.database->name());
  ASSERT_TRUE(remote);
  {
    auto tx = orm::Transaction::Begin(*remote);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("UPDATE scanner_leases SET updated_at = NOW(3) WHERE chain_id = 421614"));
    ASSERT_TRUE(
        tx->Exec("UPDATE holder_snapshots SET updated_at = NOW(3) WHERE chain_id = 421614 AND "
                 "token_type = 'YT-A'"));
    ASSERT_TRUE(tx->Commit());
  }
  (void)hold->Rollback();  // aborted by the cluster already, or released now

  ASSERT_TRUE(waitForProgress(*s, 421614, head));
  const std::string sqlLog = s->Stdout().substr(mark);
  EXPECT_NE(sqlLog.find("1213"), std::string::npos) << "no conflict was seen:\n" << sqlLog;
  EXPECT_EQ(s->Stderr().find(testsupport::lines::kSaveFailed), std::string::npos)
      << testsupport::Messages(s->Stderr());
  expectRowsMatchChain(tokens, holders, 421614);
  showLeaseLines("node 1", *s);
}

// DB_HOST lists the three nodes; the node in use dies in the middle of a tick: the service goes
// on with the next node, and the rows come out right.
TEST_F(Galera, NodeKilledMidTickFailsOverToTheNext) {
  const auto holders = people(30);
  const auto tokens = deployWithHolders(holders);
  store.env["DB_HOST"] = address(1) + "," + address(2) + "," + address(3);
  auto s = startScanner({{"CHAIN_ID", "421614"},
                         {"ARB_SEPOLIA_RPC", anvil->HttpUrl()},
                         {"POLL_INTERVAL", "1s"},
                         {"LEASE_SECONDS", "10"}});
  ASSERT_TRUE(waitFor(*s, kPollingStarted, 0, 120s));
  // The test's own handle moves to node 2, which stays.
  store.db = open(2, store.database->name());
  ASSERT_TRUE(store.db);

  const size_t mark = s->Stderr().size();
  activity(tokens, holders);
  ASSERT_TRUE(waitFor(*s, "Found new blocks", mark, 30s));
  testsupport::ProcessOptions o;
  o.argv = {(testsupport::SourceDir() / "scripts" / "galera").string(), "kill",
            (cluster().dir->path() / "galera").string(), "1"};
  auto killed = testsupport::Run(o, 60s);
  ASSERT_EQ(killed.status, 0) << killed.out << killed.err;

  const uint64_t head = activity(tokens, holders);
  ASSERT_TRUE(waitForProgress(*s, 421614, head, 90s));
  expectRowsMatchChain(tokens, holders, 421614);
  EXPECT_TRUE(s->Running());
  showLeaseLines("three hosts", *s);
}

}  // namespace

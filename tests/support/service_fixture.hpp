#pragma once
// The fixture of the process tests (e2e, faults, ops, sharing, deploy): a real anvil node
// (Multicall3 at its canonical address unless a suite says otherwise), the service's store on an
// SQLite file or a fresh MariaDB database, the registry written the way the other application keeps
// it, the `scanner` binary as a child process, and checks of the stored rows against the chain.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/eth/eth.hpp"
#include "lib/orm/orm.hpp"
#include "tests/support/chain.hpp"
#include "tests/support/mariadb.hpp"
#include "tests/support/process.hpp"

namespace testsupport {

/// Where the service keeps its rows: an SQLite file or a fresh database on a MariaDB server.
struct Store {
  std::string kind;                                       ///< "sqlite" or "mysql"
  std::map<std::string, std::optional<std::string>> env;  ///< the service's DB_* settings
  std::unique_ptr<TempDatabase> database;                 ///< MySQL: dropped after the handle
  std::unique_ptr<orm::DB> db;                            ///< the test's own handle
};

/// A fresh database on `server`.
Store mysqlStore(const MariaDB& server);

/// An SQLite file in `dir`/data.
Store sqliteStore(const std::filesystem::path& dir);

/// A token of the registry: its code, contract and the deployment block the registry names.
struct Token {
  std::string code;
  eth::Address address;
  uint64_t deployBlock;
};

/// Chains start at a high genesis block: the blocks below it exist for the scanner's windows
/// but are never mined (anvil mines each block at a cost that grows with the chain).
inline constexpr uint64_t kGenesis = 5'000'000;

/// Starts anvil and the store before each test; helpers for the registry, the service and the
/// checks of its rows.
class ServiceFixture : public ::testing::Test {
 protected:
  /// "sqlite" or "mysql" (the test run's MariaDB server).
  virtual std::string storeKind() const { return "sqlite"; }
  /// How anvil is started: at genesis block kGenesis by default.
  virtual AnvilOptions anvilOptions() const;
  /// Whether the chain has Multicall3 at its canonical address.
  virtual bool multicall3() const { return true; }

  void SetUp() override;

  /// The test run's MariaDB server; throws when there is none.
  static MariaDB testMariaDB();

  /// Deploys a test token; its deployment block is the block it was mined in.
  Token deploy(const std::string& code);

  /// Runs one statement on the store; a failure fails the test.
  void exec(const std::string& sql, const std::vector<orm::Value>& params = {});

  /// The registry tables `assets` and `alp_pools` as the other application keeps them (both
  /// chains' columns), empty (CreateRegistryTables on the store).
  void createRegistryTables();

  /// The registry as the other application keeps it; `arb` picks the chain's columns.
  void writeRegistry(const std::vector<Token>& vaults, const Token& lp, bool arb = true);

  /// Starts the service in the test's folder with the store's settings and `env` on top, and
  /// POLL_INTERVAL=2s unless `env` sets it.
  std::unique_ptr<Process> startScanner(std::map<std::string, std::optional<std::string>> env);

  /// Two services of one chain started together: waits until one of them polls and the other
  /// says it is a standby of chain 421614, and returns {writer, standby}; {nullptr, nullptr}
  /// when that does not happen within `timeout`.
  static std::pair<Process*, Process*> waitForOneWriter(Process& a, Process& b,
                                                        std::chrono::seconds timeout);

  /// Prints the lines of `service`'s log about the chain's lease, its start and failed saves,
  /// and the first failed statements of its SQL log, so that a run shows what each service said.
  static void showLeaseLines(const std::string& name, Process& service);

  /// Waits for a line with `marker` in the service log at or after offset `from`; a failure
  /// quotes the log.
  static testing::AssertionResult waitFor(Process& p, std::string_view marker, size_t from = 0,
                                          std::chrono::seconds timeout = std::chrono::seconds(90));

  /// The stored rows of `chain`, in insertion order.
  std::vector<orm::Row> snapshots(int64_t chain);

  /// The stored progress of `chain`; 0 when there is none.
  uint64_t storedProgress(int64_t chain);

  /// Every stored row of `chain` matches the balance on `node` (the test's anvil when null)
  /// now; every holder with a balance has a row; no holder and token has two rows.
  void expectRowsMatchChain(const std::vector<Token>& tokens,
                            const std::vector<eth::Address>& people, int64_t chain,
                            Anvil* node = nullptr);

  /// Waits until the stored progress of `chain` reaches `block`: the scan that got there read
  /// every balance after that block was mined. A failure quotes `service`'s log.
  testing::AssertionResult waitForProgress(Process& service, int64_t chain, uint64_t block,
                                           std::chrono::seconds timeout = std::chrono::seconds(60));

  TempDir dir;
  std::unique_ptr<Anvil> anvil;
  Store store;
};

}  // namespace testsupport

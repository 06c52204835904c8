// The start-up sequence of the real `scanner` binary: its lines in order, the configuration
// sources, the database choice, and every way start-up ends.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "lib/orm/orm.hpp"
#include "tests/support/mariadb.hpp"
#include "tests/support/process.hpp"
#include "tests/support/rows.hpp"
#include "tests/support/service.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using Env = std::map<std::string, std::optional<std::string>>;

struct Outcome {
  int status;
  std::vector<std::string> lines;  // service log lines without their date-time prefix
  std::string out;                 // standard output (SQL log, SQLite failures)
};

class Startup : public ::testing::Test {
 protected:
  void SetUp() override { closedPort = std::to_string(testsupport::FreePort()); }

  // Runs the service in the temporary working folder with only `env` (and PATH) set.
  Outcome run(Env env, const std::string& dotenv = "") {
    if (!dotenv.empty()) std::ofstream(dir.path() / ".env") << dotenv;
    auto r = testsupport::Run(testsupport::ScannerOptions(dir.path(), std::move(env)), 120s);
    return Outcome{r.status, testsupport::Lines(testsupport::Messages(r.err)), r.out};
  }

  // An SQLite registry with the given statements, in the working folder.
  void registry(const std::vector<std::string>& statements) {
    auto db =
        orm::DB::OpenSqlite({.path = (dir.path() / "db.sqlite").string()}, testsupport::QuietLog());
    ASSERT_TRUE(db);
    for (const auto& s : statements) ASSERT_TRUE((*db)->Exec(s)) << s;
  }

  Env sqliteEnv() const {
    return {{"DB_TYPE", "sqlite"},
            {"DB_PATH", "db.sqlite"},
            {"ARB_SEPOLIA_RPC", "http://127.0.0.1:" + closedPort + "/secret/path"}};
  }

  testsupport::TempDir dir;
  std::string closedPort;
};

const std::vector<std::string> kEmptyRegistry{
    "CREATE TABLE assets (asset_code text, contract_address_arb text, deploy_block_arb integer)",
    "CREATE TABLE alp_pools (pool_name text, pool_address_arb text, deploy_block_arb integer, "
    "is_active integer)"};

// An operating setting that cannot be read ends start-up right after the configuration, with
// the setting named and its value never shown.
TEST_F(Startup, UnreadableSettingEndsStartUp) {
  Env env = sqliteEnv();
  env["RPC_TIMEOUT_SECONDS"] = "sixty-secret";
  Outcome o = run(env);
  EXPECT_EQ(o.status, 1);
  const std::vector<std::string> want{
      "=== Holder Scanner Service ===",
      "No .env file found, using environment variables",
      "✓ Configuration loaded",
      "❌ 配置无效: RPC_TIMEOUT_SECONDS: expected a whole number from 1 to 86400",
  };
  EXPECT_EQ(o.lines, want);
}

TEST_F(Startup, EveryLineInOrderUpToTheScannerFailure) {
  registry(kEmptyRegistry);
  Outcome o = run(sqliteEnv());
  EXPECT_EQ(o.status, 1);
  const std::string rpc = "http://127.0.0.1:" + closedPort;
  std::vector<std::string> want{
      "=== Holder Scanner Service ===",
      "No .env file found, using environment variables",
      "✓ Configuration loaded",
      "✓ Database tables checked",
      "🔗 Chain ID: 421614",
      "📚 从数据库加载合约地址配置...",
      "📚 [Scanner] 从数据库加载配置 - Chain ID: 421614",
      "✅ [Scanner] 加载了 0 个 YT Vault",
      "⚠️  [Scanner] 未找到 ytLP 配置",
      "📊 [Scanner] 配置加载完成: YT Vaults=0, ytLP=, RPC=" + rpc,
      "⚠️  警告: 未找到任何 YT Vault 配置",
      "⚠️  警告: ytLP 地址未配置",
      "🚀 Starting blockchain scanner...",
      "=== Holder Scanner Started ===",
      "RPC: " + rpc,
      "Poll Interval: 10s",
      "📊 首次扫描，从部署区块开始...",
  };
  ASSERT_EQ(o.lines.size(), want.size() + 1) << fmt::format("{}", fmt::join(o.lines, "\n"));
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(o.lines[i], want[i]) << "line " << i;
  EXPECT_TRUE(o.lines.back().starts_with("Scanner failed: initial scan failed: "))
      << o.lines.back();
  EXPECT_EQ(o.lines.back().find("secret"), std::string::npos);
  // The SQLite path prints nothing on standard output but the lookup of the missing progress.
  EXPECT_NE(o.out.find("record not found"), std::string::npos);
  EXPECT_EQ(o.out.find("db err"), std::string::npos);
}

TEST_F(Startup, DotenvSuppliesChainAndDatabaseButNeverOverridesTheEnvironment) {
  registry(kEmptyRegistry);
  // CHAIN_ID and DB_TYPE only in .env; DB_PATH set (empty) in the environment wins over .env
  // and counts as unset, so the default ./data/scanner.db is created.
  Env env = sqliteEnv();
  env.erase("DB_TYPE");
  env["DB_PATH"] = "";
  Outcome o = run(env, "DB_TYPE=sqlite\nCHAIN_ID=97\nDB_PATH=db.sqlite\n");
  EXPECT_EQ(o.status, 1);
  ASSERT_GE(o.lines.size(), 5u);
  EXPECT_EQ(o.lines[1], "✓ Configuration loaded");
  EXPECT_EQ(o.lines[3], "🔗 Chain ID: 97");
  EXPECT_TRUE(fs::exists(dir.path() / "data" / "scanner.db"));
  // The default database has no registry.
  EXPECT_TRUE(o.lines.back().starts_with("❌ 加载配置失败: failed to load assets: "))
      << o.lines.back();
}

TEST_F(Startup, ChainIdCases) {
  registry(kEmptyRegistry);
  struct Case {
    std::optional<std::string> value;
    std::string line;
  } cases[] = {
      {std::nullopt, "🔗 Chain ID: 421614"},
      {"", "🔗 Chain ID: 421614"},
      {"abc", "🔗 Chain ID: 421614"},
      {"97 ", "🔗 Chain ID: 421614"},
      {"0x61", "🔗 Chain ID: 421614"},
      {"9223372036854775808", "🔗 Chain ID: 421614"},
      {"+97", "🔗 Chain ID: 97"},
      {"0", "🔗 Chain ID: 0"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    Env env = sqliteEnv();
    env["CHAIN_ID"] = cases[i].value;
    Outcome o = run(env);
    EXPECT_EQ(o.status, 1) << "case " << i;
    ASSERT_GE(o.lines.size(), 5u) << "case " << i;
    EXPECT_EQ(o.lines[4], cases[i].line) << "case " << i;
    if (cases[i].value == "0") {
      EXPECT_EQ(o.lines.back(), "❌ 加载配置失败: unsupported chain ID: 0");
    }
  }
}

TEST_F(Startup, DatabaseTypeIsMysqlOnlyWhenExactlySo) {
  struct Case {
    std::optional<std::string> type;
    bool mysql;
  } cases[] = {{std::nullopt, true}, {"", true},        {"mysql", true},    {"MySQL", false},
               {"MYSQL", false},     {" mysql", false}, {"postgres", false}};
  registry(kEmptyRegistry);
  for (size_t i = 0; i < std::size(cases); ++i) {
    Env env = sqliteEnv();
    env["DB_TYPE"] = cases[i].type;
    env["DB_PORT"] = closedPort;
    Outcome o = run(env);
    EXPECT_EQ(o.status, 1) << "case " << i;
    ASSERT_GE(o.lines.size(), 3u) << "case " << i;
    if (cases[i].mysql) {
      // Nothing else of start-up after the configuration line.
      EXPECT_EQ(o.lines.size(), 4u) << "case " << i;
      EXPECT_TRUE(o.lines.back().starts_with("Failed to connect to MySQL:") &&
                  o.lines.back().size() > std::string("Failed to connect to MySQL:").size() &&
                  o.lines.back()[std::string("Failed to connect to MySQL:").size()] != ' ')
          << o.lines.back();
    } else {
      EXPECT_EQ(o.lines[3], "✓ Database tables checked") << "case " << i;
    }
  }
}

TEST_F(Startup, UnopenableSqliteFileStopsStartUp) {
  fs::create_directories(dir.path() / "adir");
  Env env = sqliteEnv();
  env["DB_PATH"] = "adir";  // a directory cannot be opened as a database file
  Outcome o = run(env);
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.out.starts_with("db err: (Init)  ")) << o.out;
  ASSERT_EQ(o.lines.size(), 4u);
  EXPECT_EQ(o.lines[2], "✓ Configuration loaded");
  EXPECT_EQ(o.lines[3].find("✓ Database tables checked"), std::string::npos);
}

TEST_F(Startup, FailedMigrationDoesNotStopStartUp) {
  // A view in the way of the table: creating holder_snapshots fails, start-up goes on.
  registry({kEmptyRegistry[0], kEmptyRegistry[1], "CREATE VIEW holder_snapshots AS SELECT 1 AS x"});
  Outcome o = run(sqliteEnv());
  ASSERT_GE(o.lines.size(), 5u);
  EXPECT_EQ(o.lines[3], "✓ Database tables checked");
  EXPECT_EQ(o.lines[4], "🔗 Chain ID: 421614");
  EXPECT_NE(o.out.find("holder_snapshots"), std::string::npos);  // the failing statement
}

TEST_F(Startup, MysqlConnectsMigratesAndLogsEveryStatement) {
  const auto server = testsupport::TestMariaDB();
  ASSERT_TRUE(server) << "SCANNER_TEST_MARIADB_DIR does not name a running test server";
  testsupport::TempDatabase database(*server);
  {
    auto db = orm::DB::OpenMysql(
        {server->host, server->port, server->user, server->password, database.name()},
        testsupport::QuietLog());
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_TRUE(
        (*db)->Exec("CREATE TABLE assets (asset_code text, contract_address_arb text, "
                    "deploy_block_arb bigint)"));
    ASSERT_TRUE((*db)->Exec("CREATE TABLE alp_pools (is_active int)"));
  }
  const std::string& password = server->password;
  Env env{{"DB_HOST", server->host},    {"DB_PORT", server->port},
          {"DB_USER", server->user},    {"DB_PASSWORD", password},
          {"DB_NAME", database.name()}, {"ARB_SEPOLIA_RPC", "http://127.0.0.1:" + closedPort}};
  Outcome o = run(env);
  EXPECT_EQ(o.status, 1);
  ASSERT_GE(o.lines.size(), 6u);
  EXPECT_EQ(o.lines[2], "✓ Configuration loaded");
  EXPECT_EQ(o.lines[3], "✓ MySQL connected successfully");
  EXPECT_EQ(o.lines[4], "✓ Database tables checked");
  EXPECT_TRUE(o.lines.back().starts_with("Scanner failed: initial scan failed: "));
  // Every statement is logged, the migration's among them; the password never is.
  EXPECT_NE(o.out.find("CREATE TABLE `holder_snapshots`"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("asset_code IN (\"YT-A\", \"YT-B\", \"YT-C\")"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find(password), std::string::npos);
  // A second start finds the tables in place.
  o = run(env);
  EXPECT_EQ(o.out.find("CREATE TABLE `holder_snapshots`"), std::string::npos);
}

}  // namespace

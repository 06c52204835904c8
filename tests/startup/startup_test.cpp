// The start-up sequence of the real `scanner` binary: its lines in order, the configuration
// sources, the database choice, and every way start-up ends.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "lib/orm/orm.hpp"
#include "tests/support/lines.hpp"
#include "tests/support/mariadb.hpp"
#include "tests/support/process.hpp"
#include "tests/support/registry.hpp"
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
  std::string err;                 // standard error as written
};

class Startup : public ::testing::Test {
 protected:
  void SetUp() override { closedPort = std::to_string(testsupport::FreePort()); }

  // Runs the service in the temporary working folder with only `env` (and PATH) set, until it
  // ends or `limit` passes (then it is stopped, and what it wrote until then is returned).
  Outcome run(Env env, const std::string& dotenv = "", std::chrono::seconds limit = 120s) {
    if (!dotenv.empty()) std::ofstream(dir.path() / ".env") << dotenv;
    auto r = testsupport::Run(testsupport::ScannerOptions(dir.path(), std::move(env)), limit);
    return Outcome{r.status, testsupport::Lines(testsupport::Messages(r.err)), r.out, r.err};
  }

  // An SQLite registry in the working folder: the empty registry tables, then `statements`.
  void registry(const std::vector<std::string>& statements = {}) {
    auto db =
        orm::DB::OpenSqlite({.path = (dir.path() / "db.sqlite").string()}, testsupport::QuietLog());
    ASSERT_TRUE(db);
    auto tables = testsupport::CreateRegistryTables(**db);
    ASSERT_TRUE(tables) << tables.error().Message();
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
  registry();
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
  EXPECT_TRUE(o.lines.back().starts_with(testsupport::lines::kInitialScanFailed)) << o.lines.back();
  EXPECT_EQ(o.lines.back().find("secret"), std::string::npos);
  // The SQLite path prints nothing on standard output but the lookup of the missing progress.
  EXPECT_NE(o.out.find("record not found"), std::string::npos);
  EXPECT_EQ(o.out.find("db err"), std::string::npos);
}

TEST_F(Startup, DotenvSuppliesChainAndDatabaseButNeverOverridesTheEnvironment) {
  registry();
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
  registry();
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
  registry();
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
  // A view in the way of the last table: creating scanner_rotation fails, start-up goes on.
  registry({"CREATE VIEW scanner_rotation AS SELECT 1 AS x"});
  Outcome o = run(sqliteEnv(), "", 15s);
  ASSERT_GE(o.lines.size(), 5u);
  EXPECT_EQ(o.lines[3], "✓ Database tables checked");
  EXPECT_EQ(o.lines[4], "🔗 Chain ID: 421614");
  EXPECT_NE(o.out.find("scanner_rotation"), std::string::npos);  // the failing statement
}

// A migration that fails before the lease's table exists leaves nothing that could keep a second
// instance from writing: after trying again for a while, start-up ends with one line.
TEST_F(Startup, FailedMigrationThatTheLeaseDependsOnStopsStartUp) {
  registry({"CREATE VIEW holder_snapshots AS SELECT 1 AS x"});
  Outcome o = run(sqliteEnv(), "", 30s);
  EXPECT_EQ(o.status, 1);
  ASSERT_GE(o.lines.size(), 5u);
  EXPECT_TRUE(o.lines[3].starts_with("⏳ 数据库表尚未就绪 (scanner_leases has no unique index"))
      << o.lines[3];
  EXPECT_TRUE(o.lines.back().starts_with(
      "❌ 数据库表不能保证单一写入实例，服务停止: scanner_leases has no unique index on chain_id "
      "alone"))
      << o.lines.back();
  EXPECT_EQ(std::count(o.lines.begin(), o.lines.end(), "✓ Database tables checked"), 0);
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
    auto tables = testsupport::CreateRegistryTables(**db);
    ASSERT_TRUE(tables) << tables.error().Message();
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
  EXPECT_TRUE(o.lines.back().starts_with(testsupport::lines::kInitialScanFailed));
  // Every statement is logged, the migration's among them; the password never is.
  EXPECT_NE(o.out.find("CREATE TABLE `holder_snapshots`"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("asset_code IN (\"YT-A\", \"YT-B\", \"YT-C\")"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find(password), std::string::npos);
  // A second start finds the tables in place.
  o = run(env);
  EXPECT_EQ(o.out.find("CREATE TABLE `holder_snapshots`"), std::string::npos);
}

// DB_TLS and DB_TLS_CA reach the connection: the test server's certificate is checked against
// its CA, for the host connected to (127.1 is 127.0.0.1 to the resolver, but not a name that
// the certificate holds).
TEST_F(Startup, MysqlTlsSettingsReachTheConnection) {
  const auto server = testsupport::TestMariaDB();
  ASSERT_TRUE(server) << "SCANNER_TEST_MARIADB_DIR does not name a running test server";
  testsupport::TempDatabase database(*server);
  struct Case {
    std::string host;
    std::string line;  // the line after the configuration's
  } cases[] = {
      {"127.0.0.1", "✓ MySQL connected successfully"},
      {"127.1",
       "Failed to connect to MySQL:Error 2026 (HY000): TLS/SSL error: Validation of SSL server "
       "certificate failed"},
  };
  for (const Case& c : cases) {
    Env env{{"DB_HOST", c.host},
            {"DB_PORT", server->port},
            {"DB_USER", server->user},
            {"DB_PASSWORD", server->password},
            {"DB_NAME", database.name()},
            {"DB_TLS", "verify"},
            {"DB_TLS_CA", (server->dir / "ca.pem").string()},
            {"ARB_SEPOLIA_RPC", "http://127.0.0.1:" + closedPort}};
    Outcome o = run(env);
    EXPECT_EQ(o.status, 1) << c.host;
    ASSERT_GE(o.lines.size(), 4u) << c.host;
    EXPECT_TRUE(o.lines[3].starts_with(c.line)) << c.host << ": " << o.lines[3];
    EXPECT_EQ(o.err.find(server->password), std::string::npos);
  }
}

// Registry texts that try to start a log line of their own and colour the terminal are
// printed on their own line, escaped.
TEST_F(Startup, RegistryTextCannotForgeLogLines) {
  const std::string forged =
      "'\n2099/01/01 00:00:00 ' || char(10003) || ' forged' || char(27) || '[31m'";
  registry(
      {"INSERT INTO assets (asset_code, contract_address_arb, deploy_block_arb) VALUES ('YT-A', " +
           forged + ", 5)",
       "INSERT INTO alp_pools (pool_name, pool_address_arb, deploy_block_arb, is_active) VALUES (" +
           forged + ", " + forged + ", 6, 1)"});
  Outcome o = run(sqliteEnv());
  EXPECT_EQ(o.status, 1);
  for (const std::string& line : testsupport::Lines(o.err)) {
    EXPECT_FALSE(line.starts_with("2099/01/01")) << line;
  }
  EXPECT_EQ(o.err.find('\x1b'), std::string::npos);
  const std::string escaped = "\\n2099/01/01 00:00:00 ✓ forged\\x1b[31m";
  EXPECT_NE(o.err.find("✓ YT-A: " + escaped + " (部署区块: 5)"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("ytLP: " + escaped + " (" + escaped + ", 部署区块: 6)"), std::string::npos)
      << o.err;
}

// A node that takes connections and never answers: the service waits for it.
class SilentNode {
 public:
  SilentNode() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentNode() { ::close(fd_); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Starts the service like testsupport::ScannerOptions would, but with standard output and
// standard error on a pipe whose reading end is already closed, and SIGPIPE at its default
// action, so that every write to either fails.
pid_t startWithBrokenLog(const testsupport::ProcessOptions& o) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv(*e);
    for (const char* keep : {"PATH=", "HOME=", "TZ=", "ASAN_", "UBSAN_", "LSAN_"}) {
      if (kv.starts_with(keep) && !o.env.contains(kv.substr(0, kv.find('=')))) env.push_back(kv);
    }
  }
  for (const auto& [name, value] : o.env) {
    if (value) env.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string program = o.argv.at(0);
  char* argv[] = {program.data(), nullptr};

  int broken[2];
  if (::pipe2(broken, O_CLOEXEC) != 0) return -1;
  ::close(broken[0]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, broken[1], 1);
  posix_spawn_file_actions_adddup2(&fa, broken[1], 2);
  posix_spawn_file_actions_addchdir_np(&fa, o.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &pipeSignal);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, &attr, argv, envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(broken[1]);
  return pid;
}

// A log that nobody reads any more (its reader went away) does not stop the service: it creates
// its tables and goes on waiting for the node.
TEST_F(Startup, KeepsRunningWhenItsLogCannotBeWritten) {
  registry();
  SilentNode node;
  Env env = sqliteEnv();
  env["ARB_SEPOLIA_RPC"] = node.URL();
  const pid_t pid = startWithBrokenLog(testsupport::ScannerOptions(dir.path(), env));
  ASSERT_GT(pid, 0);
  auto exited = [pid]() -> std::optional<int> {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) != pid) return std::nullopt;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  };
  auto hasTables = [this] {
    auto db =
        orm::DB::OpenSqlite({.path = (dir.path() / "db.sqlite").string()}, testsupport::QuietLog());
    if (!db) return false;
    auto rows = (*db)->Query(
        "SELECT name FROM sqlite_master WHERE name IN ('holder_snapshots', 'scanner_state')");
    return rows && rows->size() == 2;
  };
  std::optional<int> status;
  bool tables = false;
  for (int i = 0; i < 600 && !tables && !status; ++i) {
    std::this_thread::sleep_for(50ms);
    status = exited();
    tables = hasTables();
  }
  if (!status) {
    std::this_thread::sleep_for(2s);
    status = exited();
  }
  if (!status) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  EXPECT_TRUE(tables);
  EXPECT_FALSE(status) << "the service ended with status " << status.value_or(0);
}

}  // namespace

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config/config.hpp"
#include "lib/log/log.hpp"
#include "tests/support/process.hpp"

namespace {

constexpr const char* kKeys[] = {
    "DB_TYPE", "DB_HOST",         "DB_PORT",         "DB_USER",  "DB_PASSWORD",     "DB_NAME",
    "DB_PATH", "ARB_SEPOLIA_RPC", "BSC_TESTNET_RPC", "CHAIN_ID", "DB_PASSWORD_FILE"};
constexpr const char* kNoFileLine = "No .env file found, using environment variables";

using testsupport::ScopedEnv;

// What Load() gives with neither a file nor variables.
const config::AppConfig kDefaults{
    .DBType = "mysql",
    .DBHost = "127.0.0.1",
    .DBPort = "3306",
    .DBUser = "root",
    .DBPassword = "",
    .DBName = "mirelo",
    .DBPath = "./data/scanner.db",
    .ChainID = 421614,
    .ArbSepoliaRPC = "https://sepolia-rollup.arbitrum.io/rpc",
    .BSCTestnetRPC = "https://data-seed-prebsc-1-s1.bnbchain.org:8545",
};

// A configuration as one "KEY=value" line per key, so that a mismatch names every key.
std::vector<std::string> keys(const config::AppConfig& c) {
  return {"DB_TYPE=" + c.DBType,
          "DB_HOST=" + c.DBHost,
          "DB_PORT=" + c.DBPort,
          "DB_USER=" + c.DBUser,
          "DB_PASSWORD=" + c.DBPassword,
          "DB_NAME=" + c.DBName,
          "DB_PATH=" + c.DBPath,
          "CHAIN_ID=" + std::to_string(c.ChainID),
          "ARB_SEPOLIA_RPC=" + c.ArbSepoliaRPC,
          "BSC_TESTNET_RPC=" + c.BSCTestnetRPC};
}

// Runs Load() in an empty temporary working directory with none of the keys set, capturing
// the log entries.
class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* key : kKeys) env_.Set(key, std::nullopt);
    previousDir_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    logging::SetSink([this](std::string_view entry) { log_.emplace_back(entry); });
  }
  void TearDown() override {
    logging::SetSink(nullptr);
    std::filesystem::current_path(previousDir_);
  }
  void writeDotEnv(const std::string& content) {
    std::ofstream(dir_.path() / ".env", std::ios::binary) << content;
  }
  bool logged(std::string_view text) const {
    for (const auto& entry : log_) {
      if (entry.find(text) != std::string::npos) return true;
    }
    return false;
  }

  testsupport::TempDir dir_;
  ScopedEnv env_;
  std::filesystem::path previousDir_;
  std::vector<std::string> log_;
};

TEST_F(LoadTest, DefaultsWithoutFileOrVariables) {
  const config::Loaded got = config::Load();
  EXPECT_EQ(keys(got.Keys), keys(kDefaults));
  EXPECT_EQ(keys(config::Defaults().Keys), keys(kDefaults));
  EXPECT_TRUE(got.Invalid.empty());
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_TRUE(log_[0].ends_with(std::string(" ") + kNoFileLine + "\n")) << log_[0];
}

TEST_F(LoadTest, FileAndEnvironmentTogether) {
  env_.Set("DB_HOST", "");              // exported empty: wins over the file, counts as unset
  env_.Set("DB_USER", " Admin ");       // taken unchanged
  env_.Set("DB_PASSWORD", "p@ss:/?#");  // taken unchanged
  writeDotEnv(
      "DB_TYPE=sqlite\n"
      "CHAIN_ID=97\n"
      "DB_HOST=db.example\n"
      "DB_USER=file-user\n"
      "DB_PORT=not-a-port  # comment\n"
      "export DB_NAME='sch ema'\n");
  const config::AppConfig got = config::Load().Keys;
  EXPECT_FALSE(logged(kNoFileLine));
  config::AppConfig want = kDefaults;
  want.DBType = "sqlite";
  want.DBUser = " Admin ";
  want.DBPassword = "p@ss:/?#";
  want.DBPort = "not-a-port";
  want.DBName = "sch ema";
  want.ChainID = 97;
  EXPECT_EQ(keys(got), keys(want));
}

TEST_F(LoadTest, BrokenFileAppliesNothing) {
  writeDotEnv("DB_TYPE=sqlite\nCHAIN_ID=97\nDB_NAME='unterminated\n");
  const config::AppConfig got = config::Load().Keys;
  EXPECT_TRUE(logged(kNoFileLine));
  EXPECT_EQ(keys(got), keys(kDefaults));
}

// A .env file sets only the service's own settings: anything else (a library's plugin folder,
// a trust store) stays out of the environment, still serves references inside the file, and
// is named once in a warning that shows no value.
TEST_F(LoadTest, FileSetsOnlyTheServiceSettings) {
  for (const char* name : {"LIBMYSQL_PLUGINS", "MARIADB_PLUGIN_DIR", "SSL_CERT_FILE"}) {
    env_.Set(name, std::nullopt);
  }
  writeDotEnv(
      "LIBMYSQL_PLUGINS=planted-secret\n"
      "DB_NAME=${LIBMYSQL_PLUGINS}-db\n"
      "SSL_CERT_FILE=/tmp/chosen-ca.pem\n"
      "MARIADB_PLUGIN_DIR=/tmp/plugins\n"
      "LIBMYSQL_PLUGINS=again\n");
  const config::AppConfig got = config::Load().Keys;
  EXPECT_EQ(got.DBName, "planted-secret-db");  // the value given before the reference
  for (const char* name : {"LIBMYSQL_PLUGINS", "MARIADB_PLUGIN_DIR", "SSL_CERT_FILE"}) {
    EXPECT_EQ(std::getenv(name), nullptr) << name;
  }
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_TRUE(log_[0].ends_with(
      "⚠️  .env 中的 3 个变量不是本服务的设置，未写入环境: "
      "LIBMYSQL_PLUGINS, "
      "SSL_CERT_FILE, "
      "MARIADB_PLUGIN_DIR\n"))
      << log_[0];
  EXPECT_EQ(log_[0].find("planted"), std::string::npos);
  EXPECT_EQ(log_[0].find("/tmp"), std::string::npos);
}

// The operating settings: defaults, values read, and values that cannot be read reported by
// name (never with the value) while the default is kept.
TEST_F(LoadTest, OperatingSettings) {
  const std::vector<std::string> names{
      "LOG_WINDOW_BLOCKS",     "CONFIRMATIONS",    "RPC_MAX_RPS",
      "RPC_TIMEOUT_SECONDS",   "RPC_MAX_REPLY_MB", "BALANCE_BATCH_SIZE",
      "BALANCE_READ_MODE",     "DB_TLS",           "DB_TLS_CA",
      "STARTUP_RETRY_SECONDS", "METRICS_ADDR",     "POLL_INTERVAL",
      "LEASE_SECONDS",         "LOG_FORMAT"};
  for (const auto& name : names) env_.Set(name, std::nullopt);
  config::Loaded got = config::Load();
  EXPECT_EQ(got.Operating.LogWindowBlocks, 10000u);
  EXPECT_EQ(got.Operating.Confirmations, 0u);
  EXPECT_EQ(got.Operating.RPCMaxRPS, 0);
  EXPECT_EQ(got.Operating.RPCTimeoutSeconds, 60u);
  EXPECT_EQ(got.Operating.RPCMaxReplyMB, 32u);
  EXPECT_EQ(got.Operating.BalanceBatchSize, 500u);
  EXPECT_EQ(got.Operating.BalanceRead, config::BalanceReadMode::kAuto);
  EXPECT_EQ(got.Operating.DBTLS, config::DBTLSMode::kPreferred);
  EXPECT_EQ(got.Operating.PollInterval, std::chrono::seconds(10));
  EXPECT_EQ(got.Operating.LeaseSeconds, 30u);
  EXPECT_TRUE(got.Invalid.empty());

  env_.Set("POLL_INTERVAL", "1.5s");
  env_.Set("LEASE_SECONDS", "4");
  env_.Set("LOG_WINDOW_BLOCKS", "2000");
  env_.Set("CONFIRMATIONS", "5");
  env_.Set("RPC_MAX_RPS", "2.5");
  env_.Set("BALANCE_READ_MODE", "single");
  env_.Set("DB_TLS", "required");
  env_.Set("METRICS_ADDR", "127.0.0.1:9464");
  got = config::Load();
  EXPECT_EQ(got.Operating.LogWindowBlocks, 2000u);
  EXPECT_EQ(got.Operating.Confirmations, 5u);
  EXPECT_EQ(got.Operating.RPCMaxRPS, 2.5);
  EXPECT_EQ(got.Operating.BalanceRead, config::BalanceReadMode::kSingle);
  EXPECT_EQ(got.Operating.DBTLS, config::DBTLSMode::kRequired);
  EXPECT_EQ(got.Operating.MetricsAddr, "127.0.0.1:9464");
  EXPECT_EQ(got.Operating.PollInterval, std::chrono::milliseconds(1500));
  EXPECT_EQ(got.Operating.LeaseSeconds, 4u);
  EXPECT_TRUE(got.Invalid.empty());

  env_.Set("POLL_INTERVAL", "50ms");
  env_.Set("LEASE_SECONDS", "1");
  env_.Set("LOG_WINDOW_BLOCKS", "0");
  env_.Set("RPC_TIMEOUT_SECONDS", "-1secret");
  env_.Set("RPC_MAX_RPS", "fast");
  env_.Set("BALANCE_READ_MODE", "Multicall");
  env_.Set("DB_TLS", "verify");
  got = config::Load();
  EXPECT_EQ(got.Operating.LogWindowBlocks, 10000u);
  EXPECT_EQ(got.Operating.RPCTimeoutSeconds, 60u);
  const std::vector<std::string> want{
      "LOG_WINDOW_BLOCKS: expected a whole number from 1 to 4294967296",
      "RPC_MAX_RPS: expected a number of requests per second",
      "RPC_TIMEOUT_SECONDS: expected a whole number from 1 to 86400",
      "BALANCE_READ_MODE: expected one of auto, multicall, batch, single",
      "LEASE_SECONDS: expected a whole number from 2 to 86400",
      "POLL_INTERVAL: expected a duration from 100ms to 24h, such as 10s, 1.5s or 500ms",
      "DB_TLS_CA: required when DB_TLS is verify",
  };
  EXPECT_EQ(got.Invalid, want);
}

// DB_PASSWORD_FILE: the password is the file's content less one trailing newline; a file that
// cannot be read, or DB_PASSWORD set as well, is one complaint that names the setting and never
// the password.
TEST_F(LoadTest, PasswordFromAFile) {
  const auto write = [&](const char* name, const std::string& content) {
    std::ofstream(dir_.path() / name, std::ios::binary) << content;
    return (dir_.path() / name).string();
  };
  const std::string withNewline = write("with-newline", "s3cret pass\n");
  const std::string withoutNewline = write("without-newline", "s3cret pass");
  const std::string twoNewlines = write("two-newlines", "s3cret pass\n\n");
  const std::string missing = (dir_.path() / "missing").string();
  struct Case {
    std::string file;
    std::optional<std::string> password;  // DB_PASSWORD; nullopt: unset
    std::string want;                     // the password read
    std::optional<std::string> invalid;   // the complaint
  } cases[] = {
      {withNewline, std::nullopt, "s3cret pass", std::nullopt},
      {withoutNewline, std::nullopt, "s3cret pass", std::nullopt},
      {twoNewlines, std::nullopt, "s3cret pass\n", std::nullopt},
      {withNewline, "", "s3cret pass", std::nullopt},  // empty counts as unset
      {missing, std::nullopt, "",
       "DB_PASSWORD_FILE: cannot read " + missing + ": No such file or directory"},
      {dir_.path().string(), std::nullopt, "",
       "DB_PASSWORD_FILE: cannot read " + dir_.path().string() + ": Is a directory"},
      {withNewline, "other pass", "other pass",
       "DB_PASSWORD_FILE: set either DB_PASSWORD or DB_PASSWORD_FILE, not both"},
  };
  for (const Case& c : cases) {
    env_.Set("DB_PASSWORD_FILE", c.file);
    env_.Set("DB_PASSWORD", c.password);
    const config::Loaded got = config::Load();
    EXPECT_EQ(got.Keys.DBPassword, c.want) << c.file;
    const std::vector<std::string> invalid =
        c.invalid ? std::vector<std::string>{*c.invalid} : std::vector<std::string>{};
    EXPECT_EQ(got.Invalid, invalid) << c.file;
    for (const auto& line : got.Invalid) {
      EXPECT_EQ(line.find("pass"), std::string::npos) << line;
    }
  }
}

// CHAIN_ID: a signed 64-bit decimal; anything else reads as the default, without a complaint.
TEST_F(LoadTest, ChainIDFromTheEnvironment) {
  const std::string tooLong(10000, '7');
  struct Case {
    std::optional<std::string> value;  ///< nullopt: unset
    int64_t want;
  } cases[] = {
      {std::nullopt, 421614},
      {"", 421614},
      {"abc", 421614},
      {"97 ", 421614},
      {" 97", 421614},
      {"0x61", 421614},
      {"9_7", 421614},
      {"+97", 97},
      {"97", 97},
      {"-5", -5},
      {"0", 0},
      {"-0", 0},
      {"0097", 97},
      {"+", 421614},
      {"-", 421614},
      {"+-5", 421614},
      {"--5", 421614},
      {"++5", 421614},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"9223372036854775808", 421614},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"-9223372036854775809", 421614},
      {tooLong, 421614},
      {"\xEF\xBC\x99\xEF\xBC\x97", 421614},  // full-width digits
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    env_.Set("CHAIN_ID", cases[i].value);
    const config::Loaded got = config::Load();
    EXPECT_EQ(got.Keys.ChainID, cases[i].want) << "case " << i;
    EXPECT_TRUE(got.Invalid.empty()) << "case " << i;
  }
}

// The node of the chain: chain 97 has its own key, every other chain reads ARB_SEPOLIA_RPC.
TEST(AppConfig, NodeURLIsTheChainsKey) {
  config::AppConfig keys;
  keys.ArbSepoliaRPC = "http://arb";
  keys.BSCTestnetRPC = "http://bsc";
  const std::pair<int64_t, std::string> cases[] = {
      {421614, "http://arb"}, {97, "http://bsc"}, {1, "http://arb"}, {-97, "http://arb"}};
  for (const auto& [chain, want] : cases) {
    keys.ChainID = chain;
    EXPECT_EQ(keys.NodeURL(), want) << chain;
  }
}

// The README's settings table ("| `NAME` | `default` | meaning |" under "Running the service",
// an empty default written as "empty") names the same settings in the same order, with the same
// defaults, as the table the service reads them by. Meanings are worded for each reader.
TEST(SettingsTable, ReadmeTableAgrees) {
  const std::string readme = testsupport::ReadFile(testsupport::SourceDir() / "README.md");
  const size_t section = readme.find("\n## Running the service\n");
  ASSERT_NE(section, std::string::npos);
  const std::regex row(R"(^\| `([A-Z0-9_]+)` \| (`([^`]*)`|empty) \| .+ \|$)");
  std::vector<std::string> readmeRows;
  bool inTable = false;
  for (size_t pos = readme.find('\n', section + 1) + 1; pos < readme.size();) {
    const size_t end = std::min(readme.find('\n', pos), readme.size());
    const std::string line = readme.substr(pos, end - pos);
    pos = end + 1;
    if (line.starts_with("| `")) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, row)) << line;
      readmeRows.push_back(m[1].str() + "=" + m[3].str());
      inTable = true;
    } else if (inTable) {
      break;  // the first line after the table
    }
  }
  std::vector<std::string> tableRows;
  for (const config::Setting& s : config::SettingsTable()) {
    tableRows.push_back(fmt::format("{}={}", s.name, s.defaultValue));
  }
  EXPECT_EQ(readmeRows, tableRows);
}

TEST(ParseChainID, RejectsEverythingButSignedDecimal) {
  EXPECT_EQ(config::ParseChainID("+421614"), 421614);
  EXPECT_EQ(config::ParseChainID("-97"), -97);
  EXPECT_EQ(config::ParseChainID(""), std::nullopt);
  EXPECT_EQ(config::ParseChainID("1e3"), std::nullopt);
  EXPECT_EQ(config::ParseChainID(std::string_view("97\0", 3)), std::nullopt);
}

}  // namespace

namespace {

// Durations as the log prints them, and what the poll period setting refuses.
TEST(ParseDuration, UnitsAndRefusals) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  const std::vector<std::pair<std::string, std::optional<nanoseconds>>> cases{
      {"10s", std::chrono::seconds(10)},
      {"1.5s", milliseconds(1500)},
      {"350ms", milliseconds(350)},
      {"1m23.5s", milliseconds(83500)},
      {"2h", std::chrono::hours(2)},
      {"0.1s", milliseconds(100)},
      {"", std::nullopt},
      {"10", std::nullopt},
      {"s", std::nullopt},
      {"1.2.3s", std::nullopt},
      {"-1s", std::nullopt},
      {"10 s", std::nullopt},
      {"1d", std::nullopt},
      {"99999999999h", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(config::ParseDuration(text), want) << text;
  }
}

}  // namespace

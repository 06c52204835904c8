// The settings table behind --help and the example environment file: it lists exactly the
// settings the service reads, with the defaults the service really applies, and the committed
// packaging/holder-scanner.env is the file it produces.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/scanner/usage.hpp"
#include "config/config.hpp"
#include "lib/log/log.hpp"
#include "tests/support/process.hpp"

namespace {

// The columns of one --help line: the text between runs of two or more blanks.
std::vector<std::string> columns(std::string_view line) {
  // Single blanks stay inside a column: "  NAME  (empty)  Two words" gives "NAME", "(empty)" and
  // "Two words". Blanks at the end of a line add an empty last column, which makes a comparison
  // with three columns fail.
  std::vector<std::string> out;
  while (!line.empty()) {
    // find_first_not_of gives npos when only blanks are left; min turns that into the rest of the
    // line, since remove_prefix must not go past the end.
    line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
    const size_t gap = line.find("  ");
    out.emplace_back(line.substr(0, gap));
    line.remove_prefix(gap == std::string_view::npos ? line.size() : gap);
  }
  return out;
}

TEST(Usage, ListsEverySettingOnceInTheServicesOrder) {
  const auto& names = config::SettingNames();
  const auto settings = config::SettingsTable();
  // Fatal, because the loop below indexes `settings` with positions from `names`.
  ASSERT_EQ(settings.size(), names.size());
  const std::string help = usage::Usage();
  const std::string env = usage::EnvExample();
  EXPECT_TRUE(help.starts_with("Usage: scanner [--help | --version]\n"));
  // Set by the first row; every later row is compared with it.
  size_t meaningColumn = std::string::npos;
  for (size_t i = 0; i < names.size(); ++i) {
    const config::Setting& s = settings[i];
    EXPECT_EQ(s.name, names[i]) << "row " << i;
    EXPECT_FALSE(s.meaning.empty()) << names[i];
    // In --help: one line of name, default and meaning, the meanings in one column.
    const size_t start = help.find(fmt::format("\n  {} ", names[i]));
    ASSERT_NE(start, std::string::npos) << names[i];
    // The blank that ends the pattern keeps DB_PASSWORD from matching the line of
    // DB_PASSWORD_FILE. Searching again from start + 1 shows that the setting has no second line.
    EXPECT_EQ(help.find(fmt::format("\n  {} ", names[i]), start + 1), std::string::npos);
    // `start` is the newline before the row. With start at 100 and the next newline at 160, this
    // takes 59 characters from 101, without either newline.
    const std::string line = help.substr(start + 1, help.find('\n', start + 1) - start - 1);
    // Only --help spells out an empty default; the environment file leaves nothing after the
    // equals sign.
    const std::string shown = s.defaultValue.empty() ? "(empty)" : std::string(s.defaultValue);
    EXPECT_EQ(columns(line),
              (std::vector<std::string>{std::string(s.name), shown, std::string(s.meaning)}));
    const size_t column = line.find(s.meaning);
    if (meaningColumn == std::string::npos) meaningColumn = column;
    EXPECT_EQ(column, meaningColumn) << names[i];
    // In the environment file: commented out with its default, after its meaning.
    EXPECT_NE(env.find(fmt::format("\n# {}\n#{}={}\n", s.meaning, s.name, s.defaultValue)),
              std::string::npos)
        << names[i];
  }
}

TEST(Usage, DefaultsAreTheOnesTheServiceApplies) {
  testsupport::ScopedEnv env;
  // Clears every setting first, so that a value in the environment of whoever runs the tests
  // cannot pass for a default.
  for (auto name : config::SettingNames()) env.Set(std::string(name), std::nullopt);
  testsupport::TempDir dir;
  const auto previous = std::filesystem::current_path();
  // Load runs in a fresh directory, so files where the tests were started cannot influence it
  // through a relative path.
  std::filesystem::current_path(dir.path());
  logging::SetSink([](std::string_view) {});
  const config::Loaded loaded = config::Load();
  // The log sink and the current directory belong to the whole process, so both are put back
  // before the first check. The directory also has to be left before `dir` is destroyed.
  logging::SetSink(nullptr);
  std::filesystem::current_path(previous);
  EXPECT_TRUE(loaded.Invalid.empty());
  const config::AppConfig& c = loaded.Keys;
  const config::Settings& s = loaded.Operating;

  using Mode = config::BalanceReadMode;
  using TLS = config::DBTLSMode;
  // Each value is written as the settings table spells it. For the enums only the expected default
  // has its real name in most rows; another value becomes a text such as "not auto", which fails
  // the comparison and shows in the message.
  const std::map<std::string_view, std::string> applied{
      {"DB_TYPE", c.DBType},
      {"DB_HOST", c.DBHost},
      {"DB_PORT", c.DBPort},
      {"DB_USER", c.DBUser},
      {"DB_PASSWORD", c.DBPassword},
      {"DB_PASSWORD_FILE", s.DBPasswordFile},
      {"DB_NAME", c.DBName},
      {"DB_PATH", c.DBPath},
      {"DB_TLS", s.DBTLS == TLS::kPreferred ? "preferred" : "not preferred"},
      {"DB_TLS_CA", s.DBTLSCA},
      {"CHAIN_ID", std::to_string(c.ChainID)},
      {"ARB_SEPOLIA_RPC", c.ArbSepoliaRPC},
      {"BSC_TESTNET_RPC", c.BSCTestnetRPC},
      {"LOG_WINDOW_BLOCKS", std::to_string(s.LogWindowBlocks)},
      {"CONFIRMATIONS", std::to_string(s.Confirmations)},
      {"BALANCE_READ_MODE", s.BalanceRead == Mode::kAuto ? "auto" : "not auto"},
      {"BALANCE_BATCH_SIZE", std::to_string(s.BalanceBatchSize)},
      {"REFRESH_MODE", s.Refresh == config::RefreshMode::kAll ? "all" : "not all"},
      {"RECONCILE_SECONDS", std::to_string(s.ReconcileSeconds)},
      {"RPC_CONCURRENCY", std::to_string(s.RPCConcurrency)},
      {"RPC_TIMEOUT_SECONDS", std::to_string(s.RPCTimeoutSeconds)},
      {"RPC_MAX_REPLY_MB", std::to_string(s.RPCMaxReplyMB)},
      {"RPC_MAX_RPS", fmt::format("{}", s.RPCMaxRPS)},
      {"STARTUP_RETRY_SECONDS", std::to_string(s.StartupRetrySeconds)},
      {"METRICS_ADDR", s.MetricsAddr},
      {"POLL_INTERVAL", logging::Duration(s.PollInterval)},
      {"LEASE_SECONDS", std::to_string(s.LeaseSeconds)},
      {"LOG_FORMAT", s.LogFormat == logging::Format::kText ? "text" : "json"},
  };
  // Equal sizes, together with the lookup of every table name below, mean that a setting added to
  // the table without a row here fails the test.
  ASSERT_EQ(applied.size(), config::SettingsTable().size());
  for (const auto& setting : config::SettingsTable()) {
    auto it = applied.find(setting.name);
    ASSERT_NE(it, applied.end()) << setting.name;
    EXPECT_EQ(setting.defaultValue, it->second) << setting.name;
  }
}

TEST(Usage, VersionNamesTheReleaseAndTheCommit) {
  // regex_match has to cover the whole text, so even a trailing newline fails. The commit is 4 to
  // 40 lowercase hex digits or the word "unknown".
  EXPECT_TRUE(std::regex_match(
      usage::VersionText(),
      std::regex(R"(holder-scanner [0-9]+\.[0-9]+\.[0-9]+ \(([0-9a-f]{4,40}|unknown)\))")))
      << usage::VersionText();
}

TEST(Usage, CommittedEnvironmentFileIsTheGeneratedOne) {
  const auto path = testsupport::SourceDir() / "packaging" / "holder-scanner.env";
  const std::string committed = testsupport::ReadFile(path);
  const std::string expected = usage::EnvExample();
  if (committed == expected) return;
  // Without this variable the test prints the expected text in the failure message instead of
  // writing it to a file.
  if (std::getenv("SCANNER_BINARY_DIR") == nullptr) {
    FAIL() << path << " differs from the settings table; the current text:\n" << expected;
  }
  const auto fresh = testsupport::BinaryDir() / "holder-scanner.env";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // message names it. Binary mode keeps the line ends as generated.
  std::ofstream(fresh, std::ios::binary) << expected;
  FAIL() << path << " differs from the settings table; the current text is in " << fresh
         << " (copy it over the committed file)";
}

}  // namespace

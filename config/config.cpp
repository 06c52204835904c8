#include "config/config.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/dotenv/dotenv.hpp"
#include "lib/log/log.hpp"

namespace config {

std::optional<Config> AppConfig;
std::optional<Settings> AppSettings;
std::vector<std::string> InvalidSettings;

namespace {

constexpr int64_t kDefaultChainID = 421614;  // Arbitrum Sepolia

// The value of `key`, or `fallback` when the variable is unset or empty.
std::string envOr(const char* key, std::string_view fallback) {
  const char* value = std::getenv(key);
  if (value == nullptr || *value == '\0') return std::string(fallback);
  return value;
}

// A whole number from `min` to `max` in plain decimal digits; the default when unset or empty.
// A value that cannot be read is reported (by name, never by value) and the default kept.
uint64_t number(const char* key, uint64_t fallback, uint64_t min, uint64_t max) {
  const char* value = std::getenv(key);
  if (value == nullptr || *value == '\0') return fallback;
  const std::string_view text(value);
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n, 10);
  if (ec != std::errc() || end != text.data() + text.size() || n < min || n > max) {
    InvalidSettings.push_back(
        fmt::format("{}: expected a whole number from {} to {}", key, min, max));
    return fallback;
  }
  return n;
}

// One of `words` (exactly, lower case); the default when unset or empty.
template <typename Enum, size_t N>
Enum choice(const char* key, Enum fallback,
            const std::array<std::pair<std::string_view, Enum>, N>& words) {
  const char* value = std::getenv(key);
  if (value == nullptr || *value == '\0') return fallback;
  std::string allowed;
  for (const auto& [word, e] : words) {
    if (word == value) return e;
    allowed += allowed.empty() ? "" : ", ";
    allowed += word;
  }
  InvalidSettings.push_back(fmt::format("{}: expected one of {}", key, allowed));
  return fallback;
}

// A rate in requests per second: a non-negative decimal number such as 25 or 2.5.
double rate(const char* key) {
  const char* value = std::getenv(key);
  if (value == nullptr || *value == '\0') return 0;
  const std::string_view text(value);
  double r = 0;
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), r, std::chars_format::fixed);
  if (ec != std::errc() || end != text.data() + text.size() || !(r >= 0) || r > 1e6) {
    InvalidSettings.push_back(fmt::format("{}: expected a number of requests per second", key));
    return 0;
  }
  return r;
}

// A duration of at least `min`; the default when unset or empty.
std::chrono::nanoseconds duration(const char* key, std::chrono::nanoseconds fallback,
                                  std::chrono::nanoseconds min) {
  const char* value = std::getenv(key);
  if (value == nullptr || *value == '\0') return fallback;
  auto d = ParseDuration(value);
  if (!d || *d < min || *d > std::chrono::hours(24)) {
    InvalidSettings.push_back(
        fmt::format("{}: expected a duration from {} to 24h, such as 10s, 1.5s or 500ms", key,
                    logging::Duration(min)));
    return fallback;
  }
  return *d;
}

Settings readSettings() {
  using Mode = BalanceReadMode;
  using TLS = DBTLSMode;
  constexpr uint64_t kDay = 86400;
  Settings s;
  s.LogWindowBlocks = number("LOG_WINDOW_BLOCKS", s.LogWindowBlocks, 1, uint64_t{1} << 32);
  s.Confirmations = number("CONFIRMATIONS", s.Confirmations, 0, 100000);
  s.RPCMaxRPS = rate("RPC_MAX_RPS");
  s.RPCTimeoutSeconds = number("RPC_TIMEOUT_SECONDS", s.RPCTimeoutSeconds, 1, kDay);
  s.RPCMaxReplyMB = number("RPC_MAX_REPLY_MB", s.RPCMaxReplyMB, 1, 4096);
  s.StartupRetrySeconds = number("STARTUP_RETRY_SECONDS", s.StartupRetrySeconds, 0, 7 * kDay);
  s.BalanceBatchSize = number("BALANCE_BATCH_SIZE", s.BalanceBatchSize, 1, 10000);
  s.BalanceRead =
      choice("BALANCE_READ_MODE", s.BalanceRead,
             std::array<std::pair<std::string_view, Mode>, 4>{{{"auto", Mode::kAuto},
                                                               {"multicall", Mode::kMulticall},
                                                               {"batch", Mode::kBatch},
                                                               {"single", Mode::kSingle}}});
  s.DBTLS = choice("DB_TLS", s.DBTLS,
                   std::array<std::pair<std::string_view, TLS>, 4>{{{"off", TLS::kOff},
                                                                    {"preferred", TLS::kPreferred},
                                                                    {"required", TLS::kRequired},
                                                                    {"verify", TLS::kVerify}}});
  s.DBTLSCA = envOr("DB_TLS_CA", "");
  s.MetricsAddr = envOr("METRICS_ADDR", "");
  s.LeaseSeconds = number("LEASE_SECONDS", s.LeaseSeconds, 2, kDay);
  s.PollInterval = duration("POLL_INTERVAL", s.PollInterval, std::chrono::milliseconds(100));
  s.LogFormat = choice("LOG_FORMAT", s.LogFormat,
                       std::array<std::pair<std::string_view, logging::Format>, 2>{
                           {{"text", logging::Format::kText}, {"json", logging::Format::kJson}}});
  if (s.DBTLS == TLS::kVerify && s.DBTLSCA.empty()) {
    InvalidSettings.emplace_back("DB_TLS_CA: required when DB_TLS is verify");
  }
  return s;
}

}  // namespace

const std::vector<std::string_view>& SettingNames() {
  static const std::vector<std::string_view> kNames{
      "DB_TYPE",
      "DB_HOST",
      "DB_PORT",
      "DB_USER",
      "DB_PASSWORD",
      "DB_NAME",
      "DB_PATH",
      "DB_TLS",
      "DB_TLS_CA",
      "CHAIN_ID",
      "ARB_SEPOLIA_RPC",
      "BSC_TESTNET_RPC",
      "LOG_WINDOW_BLOCKS",
      "CONFIRMATIONS",
      "BALANCE_READ_MODE",
      "BALANCE_BATCH_SIZE",
      "RPC_TIMEOUT_SECONDS",
      "RPC_MAX_REPLY_MB",
      "RPC_MAX_RPS",
      "STARTUP_RETRY_SECONDS",
      "METRICS_ADDR",
      "POLL_INTERVAL",
      "LEASE_SECONDS",
      "LOG_FORMAT",
  };
  return kNames;
}

const Config& Load() {
  const auto isSetting = [](std::string_view name) {
    const auto& names = SettingNames();
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  auto loaded = dotenv::Load(".env", isSetting);
  if (!loaded) {
    logging::Print("No .env file found, using environment variables");
  } else if (!loaded->empty()) {
    // Names only: a value may be a secret.
    logging::Printf(
        "⚠️  .env 中的 {} 个变量不是本服务的设置，未写入环境: {}",
        loaded->size(), fmt::join(*loaded, ", "));
  }
  AppConfig = Config{
      .DBType = envOr("DB_TYPE", "mysql"),
      .DBHost = envOr("DB_HOST", "127.0.0.1"),
      .DBPort = envOr("DB_PORT", "3306"),
      .DBUser = envOr("DB_USER", "root"),
      .DBPassword = envOr("DB_PASSWORD", ""),
      .DBName = envOr("DB_NAME", "mirelo"),
      .ArbSepoliaRPC = envOr("ARB_SEPOLIA_RPC", "https://sepolia-rollup.arbitrum.io/rpc"),
      .BSCTestnetRPC = envOr("BSC_TESTNET_RPC", "https://data-seed-prebsc-1-s1.bnbchain.org:8545"),
  };
  InvalidSettings.clear();
  AppSettings = readSettings();
  return *AppConfig;
}

logging::Format PeekLogFormat() {
  const auto form = [](std::string_view word) {
    return logging::ParseFormat(word).value_or(logging::Format::kText);
  };
  if (const char* value = std::getenv("LOG_FORMAT"); value != nullptr && *value != '\0') {
    return form(value);
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(".env", ec);
  if (ec || size > dotenv::kMaxFileSize) return logging::Format::kText;
  std::ifstream file(".env", std::ios::binary);
  if (!file) return logging::Format::kText;
  std::string content(static_cast<size_t>(size), '\0');
  file.read(content.data(), static_cast<std::streamsize>(content.size()));
  content.resize(static_cast<size_t>(file.gcount()));
  auto assignments = dotenv::Parse(content);
  if (!assignments) return logging::Format::kText;
  for (const auto& [name, value] : *assignments) {
    if (name == "LOG_FORMAT") return form(value);
  }
  return logging::Format::kText;
}

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  using std::chrono::nanoseconds;
  if (text.empty()) return std::nullopt;
  long double total = 0;  // nanoseconds
  while (!text.empty()) {
    // A number: digits with at most one decimal point, at least one digit.
    size_t n = 0;
    bool point = false, digit = false;
    while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || (text[n] == '.' && !point))) {
      point = point || text[n] == '.';
      digit = digit || text[n] != '.';
      ++n;
    }
    if (!digit) return std::nullopt;
    long double number = 0;
    {
      const std::string digits(text.substr(0, n));
      char* end = nullptr;
      number = std::strtold(digits.c_str(), &end);
      if (end != digits.c_str() + digits.size()) return std::nullopt;
    }
    text.remove_prefix(n);
    long double unit = 0;
    if (text.starts_with("ms")) {
      unit = 1e6L;
      text.remove_prefix(2);
    } else if (text.starts_with("h")) {
      unit = 3600e9L;
      text.remove_prefix(1);
    } else if (text.starts_with("m")) {
      unit = 60e9L;
      text.remove_prefix(1);
    } else if (text.starts_with("s")) {
      unit = 1e9L;
      text.remove_prefix(1);
    } else {
      return std::nullopt;
    }
    total += number * unit;
    if (total > 1e18L) return std::nullopt;
  }
  return nanoseconds(std::llround(total));
}

std::optional<int64_t> ParseChainID(std::string_view text) {
  // std::from_chars takes a "-" but no "+"; a "+" must be followed directly by a digit.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

int64_t ChainID() {
  const char* value = std::getenv("CHAIN_ID");
  if (value == nullptr || *value == '\0') return kDefaultChainID;
  return ParseChainID(value).value_or(kDefaultChainID);
}

}  // namespace config

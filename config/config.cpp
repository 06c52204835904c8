#include "config/config.hpp"

#include <charconv>
#include <cstdlib>

#include "lib/dotenv/dotenv.hpp"
#include "lib/log/log.hpp"

namespace config {

std::optional<Config> AppConfig;

namespace {

constexpr int64_t kDefaultChainID = 421614;  // Arbitrum Sepolia

// The value of `key`, or `fallback` when the variable is unset or empty.
std::string envOr(const char* key, std::string_view fallback) {
  const char* value = std::getenv(key);
  if (value == nullptr || *value == '\0') return std::string(fallback);
  return value;
}

}  // namespace

const Config& Load() {
  if (!dotenv::Load(".env")) logging::Print("No .env file found, using environment variables");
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
  return *AppConfig;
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

#pragma once
// The service's environment configuration: keys read once at start-up from the process
// environment, after the optional `.env` file of the working directory has been loaded into it.
// A key that is unset or set to the empty string takes its default; any other value is taken
// unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace config {

/// Environment configuration: one text per key, defaults applied.
struct Config {
  std::string DBType;         ///< DB_TYPE, default "mysql"
  std::string DBHost;         ///< DB_HOST, default "127.0.0.1"
  std::string DBPort;         ///< DB_PORT, default "3306" (text, not validated)
  std::string DBUser;         ///< DB_USER, default "root"
  std::string DBPassword;     ///< DB_PASSWORD, default empty
  std::string DBName;         ///< DB_NAME, default "mirelo"
  std::string ArbSepoliaRPC;  ///< ARB_SEPOLIA_RPC, default a public Arbitrum Sepolia endpoint
  std::string BSCTestnetRPC;  ///< BSC_TESTNET_RPC, default a public BSC testnet endpoint (8545)
};

/// The process-wide configuration; empty until Load() has run.
extern std::optional<Config> AppConfig;

/// Loads ./.env (logging "No .env file found, using environment variables" on any failure,
/// nothing applied), reads the keys (empty counts as unset), sets AppConfig and returns it.
const Config& Load();

/// The chain ID from CHAIN_ID: 421614 when unset, empty, or not an optional +/- sign followed
/// by decimal digits within signed 64 bits. Silent.
int64_t ChainID();

/// Parsing rule behind ChainID(), for tests: nullopt when the text is not a valid signed 64-bit
/// decimal.
std::optional<int64_t> ParseChainID(std::string_view text);

}  // namespace config

#pragma once
// The service's environment configuration: keys read once at start-up from the process
// environment, after the optional `.env` file of the working directory has been loaded into it.
// A key that is unset or set to the empty string takes its default; any other value is taken
// unchanged.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/log/log.hpp"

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

/// How the MySQL connection uses TLS (DB_TLS).
enum class DBTLSMode {
  kOff,        ///< "off": plain connection; the password is never sent in the clear either
  kPreferred,  ///< "preferred" (default): TLS when the server offers it, else plain
  kRequired,   ///< "required": TLS or no connection; the certificate is not checked
  kVerify,     ///< "verify": TLS with the server's certificate and host name checked (DB_TLS_CA)
};

/// How balances are read in bulk (BALANCE_READ_MODE).
enum class BalanceReadMode {
  kAuto,       ///< "auto" (default): Multicall3 when the node has it, else batches, else one by one
  kMulticall,  ///< "multicall"
  kBatch,      ///< "batch": JSON-RPC batches
  kSingle,     ///< "single": one request per holder
};

/// The service's operating settings beyond the connection keys. Every default keeps the
/// service's behaviour on a node that never fails.
struct Settings {
  uint64_t LogWindowBlocks =
      10000;  ///< LOG_WINDOW_BLOCKS: blocks of a log window at most (a window runs from its first
              ///< block to first + 9999 by default)
  uint64_t Confirmations = 0;        ///< CONFIRMATIONS: blocks below the head left unscanned
  double RPCMaxRPS = 0;              ///< RPC_MAX_RPS: requests per second at most; 0 = no limit
  uint64_t RPCTimeoutSeconds = 60;   ///< RPC_TIMEOUT_SECONDS: deadline of one whole request
  uint64_t RPCMaxReplyMB = 32;       ///< RPC_MAX_REPLY_MB: largest reply read
  uint64_t StartupRetrySeconds = 0;  ///< STARTUP_RETRY_SECONDS: wait for node and database
  uint64_t BalanceBatchSize = 500;   ///< BALANCE_BATCH_SIZE: holders per bulk read at most
  BalanceReadMode BalanceRead = BalanceReadMode::kAuto;  ///< BALANCE_READ_MODE
  DBTLSMode DBTLS = DBTLSMode::kPreferred;               ///< DB_TLS
  std::string DBTLSCA;                                   ///< DB_TLS_CA: CA file for DB_TLS=verify
  std::string MetricsAddr;  ///< METRICS_ADDR: host:port of /metrics and /healthz
  /// LEASE_SECONDS: how long the chain's lease lasts after each renewal; a standby takes over
  /// at most this long after the writer died.
  uint64_t LeaseSeconds = 30;
  /// POLL_INTERVAL: the period of the incremental scans (at least 100 ms).
  std::chrono::nanoseconds PollInterval = std::chrono::seconds(10);
  /// LOG_FORMAT: text (the service's lines) or json (one object per line).
  logging::Format LogFormat = logging::Format::kText;
};

/// The process-wide configuration; empty until Load() has run.
extern std::optional<Config> AppConfig;

/// The process-wide operating settings; empty until Load() has run.
extern std::optional<Settings> AppSettings;

/// Settings that Load() could not read, one text each ("RPC_TIMEOUT_SECONDS: ..."); the value
/// itself is never quoted. Empty when every setting was fine.
extern std::vector<std::string> InvalidSettings;

/// Every setting name the service reads, in the order of the README's table. A `.env` file
/// sets only these.
const std::vector<std::string_view>& SettingNames();

/// Loads ./.env (logging "No .env file found, using environment variables" on any failure,
/// nothing applied; names that are not settings of the service are left out of the
/// environment with one warning line), reads the keys (empty counts as unset), sets AppConfig
/// and AppSettings (InvalidSettings lists what could not be read) and returns AppConfig.
const Config& Load();

/// LOG_FORMAT before Load() has run, so that the very first lines already have their form: the
/// environment's value, else the last one in ./.env, else text. A value that is not a form
/// reads as text here (Load() then reports it as an invalid setting). Silent, changes nothing.
logging::Format PeekLogFormat();

/// The chain ID from CHAIN_ID: 421614 when unset, empty, or not an optional +/- sign followed
/// by decimal digits within signed 64 bits. Silent.
int64_t ChainID();

/// A duration as the log prints them: one or more numbers, each with a unit of h, m, s or ms
/// ("10s", "1.5s", "350ms", "1m30s"); nullopt for anything else.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

/// Parsing rule behind ChainID(), for tests: nullopt when the text is not a valid signed 64-bit
/// decimal.
std::optional<int64_t> ParseChainID(std::string_view text);

}  // namespace config

#pragma once
// The service's settings, read once at start-up from the process environment after the
// optional `.env` file of the working directory has been loaded into it. One table names every
// setting once with its default, its meaning and its parser: loading, --help, the example
// environment file and the names a `.env` file may set all come from it. A key that is unset or
// set to the empty string takes its default.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.hpp"
#include "lib/log/log.hpp"

namespace config {

/// The environment's connection keys: the database and the chain with its node. Load() fills
/// every field (the defaults are the settings table's); a text key is taken unchanged.
struct AppConfig {
  std::string DBType;         ///< DB_TYPE: "mysql" selects MySQL, anything else SQLite
  std::string DBHost;         ///< DB_HOST
  std::string DBPort;         ///< DB_PORT (text, not validated here)
  std::string DBUser;         ///< DB_USER
  std::string DBPassword;     ///< DB_PASSWORD
  std::string DBName;         ///< DB_NAME
  std::string DBPath;         ///< DB_PATH: the SQLite file
  int64_t ChainID = 0;        ///< CHAIN_ID
  std::string ArbSepoliaRPC;  ///< ARB_SEPOLIA_RPC: the node of chain 421614
  std::string BSCTestnetRPC;  ///< BSC_TESTNET_RPC: the node of chain 97

  /// The node of ChainID: BSCTestnetRPC on chain 97, ArbSepoliaRPC on any other.
  const std::string& NodeURL() const;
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

/// Which holders a tick reads (REFRESH_MODE).
enum class RefreshMode {
  kAll,      ///< "all" (default): every registered holder on every tick
  kChanges,  ///< "changes": those the tick's logs name, and a rotation over everyone
};

/// The service's operating settings beyond the connection keys. Load() fills every field (the
/// defaults are the settings table's, which keep the service's behaviour on a node that never
/// fails); a value-initialised Settings is not the defaults: Defaults() gives them.
struct Settings {
  /// LOG_WINDOW_BLOCKS: blocks of a log window at most (a window runs from its first block to
  /// first + LOG_WINDOW_BLOCKS - 1).
  uint64_t LogWindowBlocks = 0;
  uint64_t Confirmations = 0;        ///< CONFIRMATIONS: blocks below the head left unscanned
  double RPCMaxRPS = 0;              ///< RPC_MAX_RPS: requests per second at most; 0 = no limit
  uint64_t RPCTimeoutSeconds = 0;    ///< RPC_TIMEOUT_SECONDS: deadline of one whole request
  uint64_t RPCMaxReplyMB = 0;        ///< RPC_MAX_REPLY_MB: largest reply read
  uint64_t StartupRetrySeconds = 0;  ///< STARTUP_RETRY_SECONDS: wait for node and database
  uint64_t BalanceBatchSize = 0;     ///< BALANCE_BATCH_SIZE: holders per bulk read at most
  BalanceReadMode BalanceRead{};     ///< BALANCE_READ_MODE
  /// DB_PASSWORD_FILE: the file that holds the MySQL password; Load() reads it into
  /// AppConfig::DBPassword.
  std::string DBPasswordFile;
  DBTLSMode DBTLS{};        ///< DB_TLS
  std::string DBTLSCA;      ///< DB_TLS_CA: CA file for DB_TLS=verify
  std::string MetricsAddr;  ///< METRICS_ADDR: host:port of /metrics and /healthz
  /// LEASE_SECONDS: how long the chain's lease lasts after each renewal; a standby takes over
  /// at most this long after the writer died.
  uint64_t LeaseSeconds = 0;
  /// POLL_INTERVAL: the period of the incremental scans.
  std::chrono::nanoseconds PollInterval{0};
  RefreshMode Refresh{};  ///< REFRESH_MODE
  /// RECONCILE_SECONDS: with REFRESH_MODE=changes, every holder is read at least this often.
  uint64_t ReconcileSeconds = 0;
  /// RPC_CONCURRENCY: bulk requests of one pass in flight together at most.
  uint64_t RPCConcurrency = 0;
  /// LOG_FORMAT: text (the service's lines) or json (one object per line).
  logging::Format LogFormat{};
};

/// What loading the settings gives: the connection keys, the operating settings, and what could
/// not be read.
struct Loaded {
  AppConfig Keys;
  Settings Operating;
  /// Settings that could not be read, one text each ("RPC_TIMEOUT_SECONDS: ..."), their
  /// defaults kept; the value itself is never quoted. Empty when every setting was fine.
  std::vector<std::string> Invalid;
};

/// One row of the settings table.
struct Setting {
  std::string_view name;          ///< the environment variable
  std::string_view defaultValue;  ///< the default as text; empty: the empty value
  std::string_view meaning;       ///< what it does, as --help and the example file say it
  /// Reads a non-empty value into its field of `into`, or says why it cannot (the text after
  /// "NAME: ", never quoting the value) and leaves the field as it was.
  errors::Result<void> (*parse)(std::string_view value, Loaded& into);
  /// Where a complaint about it goes among the invalid settings (lower first): the order in
  /// which the service has always checked them. 0 for settings that are never refused.
  int reportRank;
};

/// Every setting the service reads, in the order of the README's table.
std::span<const Setting> SettingsTable();

/// Every setting name, in the table's order. A `.env` file sets only these.
const std::vector<std::string_view>& SettingNames();

/// Every setting at its default (the table's default texts, read by the table's parsers).
/// Invalid lists a default that its own parser refuses, which the tests rule out.
Loaded Defaults();

/// Loads ./.env (logging "No .env file found, using environment variables" on any failure,
/// nothing applied; names that are not settings of the service are left out of the
/// environment with one warning line), then reads every setting of the table from the
/// environment (empty counts as unset). A CHAIN_ID that is not a signed 64-bit decimal reads
/// as its default silently; any other value that cannot be read is listed in Invalid. With
/// DB_PASSWORD_FILE the password is that file's content less one trailing newline, read here
/// once; a file that cannot be read, or DB_PASSWORD set as well, is listed in Invalid.
Loaded Load();

/// LOG_FORMAT before Load() has run, so that the very first lines already have their form: the
/// environment's value, else the last one in ./.env, else text. A value that is not a form
/// reads as text here (Load() then reports it as an invalid setting). Silent, changes nothing.
logging::Format PeekLogFormat();

/// A duration as the log prints them: one or more numbers, each with a unit of h, m, s or ms
/// ("10s", "1.5s", "350ms", "1m30s"); nullopt for anything else.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

/// The rule for CHAIN_ID: nullopt when the text is not an optional +/- sign followed by decimal
/// digits within signed 64 bits.
std::optional<int64_t> ParseChainID(std::string_view text);

}  // namespace config

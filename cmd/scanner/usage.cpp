#include "cmd/scanner/usage.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#ifndef SCANNER_VERSION
#error "SCANNER_VERSION is set by the build (the project version)"
#endif
#ifndef SCANNER_GIT_COMMIT
#error "SCANNER_GIT_COMMIT is set by the build (the checkout's commit)"
#endif

namespace usage {

namespace {

constexpr std::array<Setting, 24> kSettings{{
    {"DB_TYPE", "mysql",
     "exactly \"mysql\" selects MySQL; any other value (e.g. sqlite) selects an SQLite file"},
    {"DB_HOST", "127.0.0.1", "MySQL host"},
    {"DB_PORT", "3306", "MySQL port"},
    {"DB_USER", "root", "MySQL user"},
    {"DB_PASSWORD", "", "MySQL password"},
    {"DB_NAME", "mirelo", "MySQL database"},
    {"DB_PATH", "./data/scanner.db", "SQLite file (created with its folder when missing)"},
    {"DB_TLS", "preferred",
     "MySQL TLS: off, preferred (when the server offers it), required or verify (certificate "
     "checked); the password never travels in the clear"},
    {"DB_TLS_CA", "", "CA file for DB_TLS=verify"},
    {"CHAIN_ID", "421614", "421614 (Arbitrum Sepolia) or 97 (BSC testnet)"},
    {"ARB_SEPOLIA_RPC", "https://sepolia-rollup.arbitrum.io/rpc",
     "node for chain 421614 (http, https, ws or wss)"},
    {"BSC_TESTNET_RPC", "https://data-seed-prebsc-1-s1.bnbchain.org:8545", "node for chain 97"},
    {"LOG_WINDOW_BLOCKS", "10000",
     "blocks of an eth_getLogs window at most (also its start size); shrinks while the node "
     "refuses a range"},
    {"CONFIRMATIONS", "0",
     "blocks below the head left unscanned, so a reorganisation of up to N blocks is still seen"},
    {"BALANCE_READ_MODE", "auto",
     "how balances are read: auto (Multicall3, else JSON-RPC batches, else one by one), "
     "multicall, batch or single"},
    {"BALANCE_BATCH_SIZE", "500", "holders per bulk balance read at most"},
    {"RPC_TIMEOUT_SECONDS", "60", "deadline of one whole request to the node"},
    {"RPC_MAX_REPLY_MB", "32", "largest reply read from the node, in MiB"},
    {"RPC_MAX_RPS", "0",
     "requests per second at most (0 = no limit); a batch element counts as one"},
    {"STARTUP_RETRY_SECONDS", "0", "how long to wait for the node and the database at start"},
    {"METRICS_ADDR", "", "host:port of /metrics and /healthz (empty = off), e.g. 127.0.0.1:9464"},
    {"POLL_INTERVAL", "10s", "period of the incremental scans (10s, 1.5s, 500ms; at least 100ms)"},
    {"LEASE_SECONDS", "30",
     "lease of the chain among instances on one database: a standby takes over at most this "
     "long after the writer died"},
    {"LOG_FORMAT", "text",
     "form of the log lines: text, or json (one JSON object per line, for log pipelines)"},
}};

}  // namespace

std::span<const Setting> Settings() {
  return kSettings;
}

std::string Usage() {
  constexpr std::string_view kEmpty = "(empty)";
  size_t nameWidth = std::string_view("SETTING").size();
  size_t defaultWidth = std::string_view("DEFAULT").size();
  for (const Setting& s : kSettings) {
    nameWidth = std::max(nameWidth, s.name.size());
    defaultWidth =
        std::max(defaultWidth, s.defaultValue.empty() ? kEmpty.size() : s.defaultValue.size());
  }
  std::string text =
      "Usage: scanner [--help | --version]\n"
      "\n"
      "Keeps the table of token holders (holder_snapshots) for the registered tokens of one chain\n"
      "up to date, polling the chain every 10 seconds (POLL_INTERVAL) until it is stopped.\n"
      "\n"
      "Settings come from environment variables, which an optional .env file in the working\n"
      "directory can supply (variables already set in the environment win; an empty value counts\n"
      "as unset):\n"
      "\n";
  text += fmt::format("  {:<{}}  {:<{}}  {}\n", "SETTING", nameWidth, "DEFAULT", defaultWidth,
                      "MEANING");
  for (const Setting& s : kSettings) {
    text += fmt::format("  {:<{}}  {:<{}}  {}\n", s.name, nameWidth,
                        s.defaultValue.empty() ? kEmpty : s.defaultValue, defaultWidth, s.meaning);
  }
  return text;
}

std::string VersionText() {
  return fmt::format("holder-scanner {} ({})", SCANNER_VERSION, SCANNER_GIT_COMMIT);
}

std::string EnvExample() {
  std::string text =
      "# Settings of the holder scanner service, read from the environment at start.\n"
      "# Every line shows the default; uncomment a line and change its value to set it.\n"
      "# An unset or empty value takes the default. Keep this file readable by root only:\n"
      "# it holds the database password.\n";
  for (const Setting& s : kSettings) {
    text += fmt::format("\n# {}\n#{}={}\n", s.meaning, s.name, s.defaultValue);
  }
  return text;
}

}  // namespace usage

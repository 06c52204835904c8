// The settings table: every setting once, with its default, its meaning and the parser that
// reads it into its field.
#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "config/config.hpp"

namespace config {
namespace {

constexpr int64_t kBscTestnet = 97;

// A connection key's text, taken unchanged.
template <std::string AppConfig::*Field>
errors::Result<void> keyText(std::string_view value, Loaded& into) {
  // The field is a template argument, so each field gets a function of its own with the plain
  // signature that Setting::parse can point to.
  into.Keys.*Field = std::string(value);
  return {};
}

// An operating setting's text, taken unchanged.
template <std::string Settings::*Field>
errors::Result<void> settingText(std::string_view value, Loaded& into) {
  // Any text is accepted here; the rule that DB_TLS=verify needs a CA file spans two settings and
  // is checked in Load().
  into.Operating.*Field = std::string(value);
  return {};
}

// CHAIN_ID: a value that is not a signed 64-bit decimal keeps the default without a word, as
// the service has always read it.
errors::Result<void> chainID(std::string_view value, Loaded& into) {
  // Success is returned either way, so Load() has nothing to report: "abc" leaves 421614 in place,
  // and the row's rank can be 0.
  if (auto id = ParseChainID(value)) into.Keys.ChainID = *id;
  return {};
}

// A whole number from `Min` to `Max` in plain decimal digits.
template <uint64_t Settings::*Field, uint64_t Min, uint64_t Max>
errors::Result<void> number(std::string_view value, Loaded& into) {
  // Parsed into a local first, so a refused value never reaches the field and the default
  // survives.
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n, 10);
  // from_chars() takes no sign for an unsigned type, so "-1" is refused rather than wrapped. "10s"
  // stops at the "s" and fails the end check, and a number too large for 64 bits sets ec. Both
  // bounds are themselves allowed.
  if (ec != std::errc() || end != value.data() + value.size() || n < Min || n > Max) {
    return errors::Fail(fmt::format("expected a whole number from {} to {}", Min, Max));
  }
  into.Operating.*Field = n;
  return {};
}

// One of `Words` (exactly, lower case).
template <auto Field, const auto& Words>
errors::Result<void> choice(std::string_view value, Loaded& into) {
  std::string allowed;
  // The list for the complaint grows while the words are compared, so it is complete exactly when
  // none matched. The match is exact: "Auto" is refused where "auto" is taken.
  for (const auto& [word, e] : Words) {
    if (word == value) {
      into.Operating.*Field = e;
      return {};
    }
    // The separator goes before each word but the first, which gives "off, preferred, required,
    // verify" for DB_TLS.
    allowed += allowed.empty() ? "" : ", ";
    allowed += word;
  }
  return errors::Fail(fmt::format("expected one of {}", allowed));
}

// A rate in requests per second: a non-negative decimal number such as 25 or 2.5.
errors::Result<void> rate(std::string_view value, Loaded& into) {
  double r = 0;
  // The fixed format takes no exponent: "1e3" stops at the "e" and is refused by the end check.
  auto [end, ec] =
      std::from_chars(value.data(), value.data() + value.size(), r, std::chars_format::fixed);
  // Written as !(r >= 0) because from_chars() accepts "nan", which compares false with everything
  // and would slip past r < 0. "inf" is caught by the upper bound.
  if (ec != std::errc() || end != value.data() + value.size() || !(r >= 0) || r > 1e6) {
    return errors::Fail("expected a number of requests per second");
  }
  into.Operating.RPCMaxRPS = r;
  return {};
}

// A duration from `MinMs` milliseconds to 24 hours, as ParseDuration() reads them.
template <std::chrono::nanoseconds Settings::*Field, int64_t MinMs>
errors::Result<void> duration(std::string_view value, Loaded& into) {
  const std::chrono::nanoseconds min = std::chrono::milliseconds(MinMs);
  auto d = ParseDuration(value);
  // The empty case must come first, since the other two tests read the value. Both ends are
  // allowed: with a minimum of 100 ms, "100ms" passes and "99ms" does not.
  if (!d || *d < min || *d > std::chrono::hours(24)) {
    return errors::Fail(fmt::format(
        "expected a duration from {} to 24h, such as 10s, 1.5s or 500ms", logging::Duration(min)));
  }
  into.Operating.*Field = *d;
  return {};
}

// These word lists are template arguments by reference, so they must have static storage. Their
// order is the order in which a complaint names the words.
constexpr std::array<std::pair<std::string_view, BalanceReadMode>, 4> kReadModes{{
    {"auto", BalanceReadMode::kAuto},
    {"multicall", BalanceReadMode::kMulticall},
    {"batch", BalanceReadMode::kBatch},
    {"single", BalanceReadMode::kSingle},
}};
constexpr std::array<std::pair<std::string_view, DBTLSMode>, 4> kTLSModes{{
    {"off", DBTLSMode::kOff},
    {"preferred", DBTLSMode::kPreferred},
    {"required", DBTLSMode::kRequired},
    {"verify", DBTLSMode::kVerify},
}};
constexpr std::array<std::pair<std::string_view, RefreshMode>, 2> kRefreshModes{{
    {"all", RefreshMode::kAll},
    {"changes", RefreshMode::kChanges},
}};
// PeekLogFormat() reads the same setting through logging::ParseFormat(), so a form added here must
// be known there too, or the lines logged before Load() stay text.
constexpr std::array<std::pair<std::string_view, logging::Format>, 2> kLogFormats{{
    {"text", logging::Format::kText},
    {"json", logging::Format::kJson},
}};

// In seconds, for the upper bounds of settings counted in seconds: 7 * kDay is 604800 and 30 *
// kDay is 2592000.
constexpr uint64_t kDay = 86400;

// The size must equal the number of rows: one row too many does not compile, but one too few
// leaves an empty Setting whose parse is null. Each parser writes only its own field, so the row
// order does not affect the values read. Settings that can be refused have ranks 1 to 15, each
// used once; a new one needs a rank as well.
constexpr std::array<Setting, 28> kTable{{
    {"DB_TYPE", "mysql",
     "exactly \"mysql\" selects MySQL; any other value (e.g. sqlite) selects an SQLite file",
     keyText<&AppConfig::DBType>, 0},
    {"DB_HOST", "127.0.0.1", "MySQL host", keyText<&AppConfig::DBHost>, 0},
    {"DB_PORT", "3306", "MySQL port", keyText<&AppConfig::DBPort>, 0},
    {"DB_USER", "root", "MySQL user", keyText<&AppConfig::DBUser>, 0},
    {"DB_PASSWORD", "", "MySQL password", keyText<&AppConfig::DBPassword>, 0},
    {"DB_PASSWORD_FILE", "",
     "file that holds the MySQL password (its content less one trailing newline), read once "
     "at start, e.g. a systemd credential; not together with DB_PASSWORD",
     settingText<&Settings::DBPasswordFile>, 0},
    {"DB_NAME", "mirelo", "MySQL database", keyText<&AppConfig::DBName>, 0},
    {"DB_PATH", "./data/scanner.db", "SQLite file (created with its folder when missing)",
     keyText<&AppConfig::DBPath>, 0},
    {"DB_TLS", "preferred",
     "MySQL TLS: off, preferred (when the server offers it), required or verify (certificate "
     "checked); the password never leaves in the clear or encrypted to a key the server chose",
     choice<&Settings::DBTLS, kTLSModes>, 9},
    {"DB_TLS_CA", "", "CA file for DB_TLS=verify", settingText<&Settings::DBTLSCA>, 0},
    {"CHAIN_ID", "421614", "421614 (Arbitrum Sepolia) or 97 (BSC testnet)", chainID, 0},
    {"ARB_SEPOLIA_RPC", "https://sepolia-rollup.arbitrum.io/rpc",
     "node for chain 421614 (http, https, ws or wss)", keyText<&AppConfig::ArbSepoliaRPC>, 0},
    {"BSC_TESTNET_RPC", "https://data-seed-prebsc-1-s1.bnbchain.org:8545", "node for chain 97",
     keyText<&AppConfig::BSCTestnetRPC>, 0},
    {"LOG_WINDOW_BLOCKS", "10000",
     "blocks of an eth_getLogs window at most (also its start size); shrinks while the node "
     "refuses a range",
     number<&Settings::LogWindowBlocks, 1, uint64_t{1} << 32>, 1},
    {"CONFIRMATIONS", "0",
     "blocks below the head left unscanned, so a reorganisation of up to N blocks is still seen",
     number<&Settings::Confirmations, 0, 100000>, 2},
    {"BALANCE_READ_MODE", "auto",
     "how balances are read: auto (Multicall3, else JSON-RPC batches, else one by one), "
     "multicall, batch or single",
     choice<&Settings::BalanceRead, kReadModes>, 8},
    {"BALANCE_BATCH_SIZE", "500", "holders per bulk balance read at most",
     number<&Settings::BalanceBatchSize, 1, 10000>, 7},
    {"REFRESH_MODE", "all",
     "which balances a tick reads: all (every holder, every tick) or changes (the holders the "
     "new Transfer logs name, and a rotation over everyone; see RECONCILE_SECONDS)",
     choice<&Settings::Refresh, kRefreshModes>, 14},
    {"RECONCILE_SECONDS", "3600",
     "with REFRESH_MODE=changes, every holder is read again at least this often (corrects "
     "balances that change without a Transfer, as with rebasing tokens)",
     number<&Settings::ReconcileSeconds, 10, 30 * kDay>, 15},
    {"RPC_CONCURRENCY", "4",
     "Multicall3 calls and JSON-RPC batches of one pass in flight together at most, each on a "
     "connection of its own; 1 = one after the other",
     number<&Settings::RPCConcurrency, 1, 64>, 13},
    {"RPC_TIMEOUT_SECONDS", "60", "deadline of one whole request to the node",
     number<&Settings::RPCTimeoutSeconds, 1, kDay>, 4},
    {"RPC_MAX_REPLY_MB", "32", "largest reply read from the node, in MiB",
     number<&Settings::RPCMaxReplyMB, 1, 4096>, 5},
    {"RPC_MAX_RPS", "0",
     "requests per second at most (0 = no limit); a batch element counts as one", rate, 3},
    {"STARTUP_RETRY_SECONDS", "0", "how long to wait for the node and the database at start",
     number<&Settings::StartupRetrySeconds, 0, 7 * kDay>, 6},
    {"METRICS_ADDR", "", "host:port of /metrics and /healthz (empty = off), e.g. 127.0.0.1:9464",
     settingText<&Settings::MetricsAddr>, 0},
    {"POLL_INTERVAL", "10s", "period of the incremental scans (10s, 1.5s, 500ms; at least 100ms)",
     duration<&Settings::PollInterval, 100>, 11},
    {"LEASE_SECONDS", "30",
     "lease of the chain among instances on one database: a standby takes over at most this "
     "long after the writer died",
     number<&Settings::LeaseSeconds, 2, kDay>, 10},
    {"LOG_FORMAT", "text",
     "form of the log lines: text, or json (one JSON object per line, for log pipelines)",
     choice<&Settings::LogFormat, kLogFormats>, 12},
}};

}  // namespace

const std::string& AppConfig::NodeURL() const {
  // The reference points into this AppConfig, so it must not outlive the object. An unknown chain
  // is no error here: ChainID 1 gets ArbSepoliaRPC.
  return ChainID == kBscTestnet ? BSCTestnetRPC : ArbSepoliaRPC;
}

std::span<const Setting> SettingsTable() {
  // The table is a constant with static storage, so the span stays valid for the whole run.
  return kTable;
}

const std::vector<std::string_view>& SettingNames() {
  // Built on the first call and kept, so callers may hold the reference; the names are views of
  // the table's string literals and need no copies.
  static const std::vector<std::string_view> kNames = [] {
    std::vector<std::string_view> names;
    names.reserve(kTable.size());
    for (const Setting& s : kTable) names.push_back(s.name);
    return names;
  }();
  return kNames;
}

Loaded Defaults() {
  Loaded out;
  for (const Setting& s : kTable) {
    // The rows with an empty default are all text settings, whose fields already start empty. A
    // number row left empty here would stay at 0 without its minimum being checked.
    if (s.defaultValue.empty()) continue;  // the field's empty value
    // Defaults pass the same checks as values from the environment: "10s" for POLL_INTERVAL
    // becomes 10000000000 ns and must lie within 100ms to 24h. Load() starts from this result, so
    // a refused default also shows in its Invalid, ahead of the complaints about the environment.
    if (auto r = s.parse(s.defaultValue, out); !r) {
      out.Invalid.push_back(fmt::format("{}: {}", s.name, r.error().Message()));
    }
  }
  return out;
}

}  // namespace config

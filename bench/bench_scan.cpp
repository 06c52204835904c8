// Speed, requests and memory of the scanner service on a populated local chain that it reaches
// as a remote node (slow, maybe rate-capped), with SQLite and with MariaDB: the full scan from
// the deployment blocks, one tick after one empty block, one tick that finds a block of new
// transfers, the requests that each of them sent, and the service's peak resident memory.
//
// The chain (anvil) is populated once with the devchain tool's Populate, every holder holding
// all four tokens, and saved with evm_snapshot; each run (one database, one latency) starts
// from that same chain and a fresh database. The real `scanner` binary runs as a child process
// and reaches the node through a loopback fault proxy (tests/support/fault_proxy.hpp) that adds
// the run's delay to every HTTP request, answers HTTP 429 above the request-rate cap when one is
// set, and counts the requests by method. Times are the durations that the service logs itself
// ("✓ 初始扫描完成，耗时 X", "✓ Incremental scan completed in X"); request counts are the
// proxy's, from the end of the previous step to the end of the step.
//
// Above 10,000 holders (or with --bulk) the chain is populated in bulk: many mints and transfers
// per transaction on a node with a gas limit of 1,000,000,000 per block, the empty blocks first
// and the transfers in the last few blocks (devchain::PopulateOptions::bulk); 250,000 holders
// (1,000,000 holder rows) take about a minute that way, where one transaction per transfer would
// take hours.
//
// Bytes per holder row: (peak RSS of the run − the baseline) / holder rows. The baseline is the
// peak RSS (VmHWM) of the same service, database, latency and settings through its full scan
// of a small second chain: the four tokens and the six holders of `devchain setup`. It holds
// what the service needs whatever the number of holders (code, libraries, connections, thread
// stacks, buffers), so the difference is what the holders cost. (The resident memory right after
// start-up would leave out the buffers that any scan fills.)
//
// Usage: bench_scan [--holders N] [--transfers N] [--blocks N] [--tick N] [--bulk]
//                   [--backends sqlite,mysql] [--latency-ms LIST] [--rps N]
//                   [--refresh-mode all|changes] [--concurrency N] [--transport http|ws]
//                   [--keep-logs DIR] [--scanner PATH]
//   --holders N        holders of each of the four tokens (default 2000, 8,000 holder rows)
//   --transfers N      random transfers between them (default 10000) ...
//   --blocks N         ... spread over N blocks (default 50000)
//   --bulk             populate in bulk (see above), also at 10,000 holders or fewer
//   --tick N           new transfers that the second tick finds (default 500; 300 per block)
//   --backends LIST    databases to run on: sqlite, mysql (default both)
//   --latency-ms LIST  delay that the proxy adds to every HTTP request, one run set per value
//                      (default 0)
//   --rps N            the proxy's request-rate cap, HTTP 429 above it, batch elements counted
//                      (default 0: none)
//   --refresh-mode M   the service's REFRESH_MODE (all or changes; default: not set)
//   --concurrency N    the service's RPC_CONCURRENCY (default: not set)
//   --transport T      how the service reaches the proxy: http (default) or ws; over ws the
//                      latency is added to each piece of data the service sends, and the proxy
//                      counts no requests (the table shows "n/a")
//   --keep-logs DIR    keep each run's service log (standard error, <database>-<latency>ms.err)
//                      and statement log (standard output, .out) in DIR
//   --scanner PATH     the service binary (default: the one of this build folder)

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench.hpp"
#include "lib/orm/orm.hpp"
#include "tests/support/chain.hpp"
#include "tests/support/fault_proxy.hpp"
#include "tests/support/mariadb.hpp"
#include "tests/support/proc.hpp"
#include "tests/support/process.hpp"
#include "tests/support/registry.hpp"
#include "tests/support/service.hpp"
#include "tests/tools/devchain.hpp"

namespace {

using bench::Clock;
using bench::SecondsSince;
using nlohmann::json;

constexpr int64_t kChainId = 421614;
constexpr std::string_view kPollingLine = "⏰ 开始轮询";
constexpr std::string_view kFullScanLine = "✓ 初始扫描完成，耗时 ";
constexpr std::string_view kTickLine = "✓ Incremental scan completed in ";
constexpr std::string_view kIdleLine = "No new blocks";
constexpr std::string_view kNewBlocksLine = "Found new blocks";
// Transfers that devchain::TransfersInOneBlock puts into one block at most.
constexpr size_t kTransfersPerBlock = 300;
// Above this many holders the chain is populated in bulk.
constexpr size_t kBulkAbove = 10'000;
// The block gas limit of a chain populated in bulk: a bulk transaction takes half of it, about
// 16,000 mints or 12,000 transfers. The service reads the logs of one token and one block in
// one reply, about 20 MB for two such transactions, within its default cap of 32 MB.
constexpr std::string_view kBulkGasLimit = "1000000000";

struct Options {
  devchain::PopulateOptions chain{.everyToken = true};
  size_t tick = 500;
  std::vector<std::string> backends{"sqlite", "mysql"};
  std::vector<uint64_t> latencies{0};  // milliseconds
  uint64_t rps = 0;
  std::string scanner = BENCH_SCANNER_BINARY;
  std::filesystem::path keepLogs;  // empty: the service logs go with the run's folder
  std::string refreshMode;         // REFRESH_MODE; empty: not set
  uint64_t concurrency = 0;        // RPC_CONCURRENCY; 0: not set
  bool ws = false;                 // the service reaches the proxy over WebSocket
};

// What one step of a run cost: its time as the service logged it, the requests that the proxy
// saw, the log lines that speak of a failure, and the machine's load when it ended.
struct Step {
  double seconds = 0;
  testsupport::FaultCounters requests;
  std::vector<std::string> alerts;  // lines with "✗", "❌", a rate limit or a standalone 429
  size_t idlePolls = 0;             // idle polls that fell between the counters' reset and the step
  size_t scans = 0;                 // incremental scans that the step took (1 unless a poll
                                    // fell between the blocks of new transfers)
  double cpu = 0;                   // CPU seconds of the service process during the step
  double load = 0;
};

struct Figures {
  std::string backend;
  uint64_t latencyMs = 0;
  Step fullScan;
  Step emptyTick;
  Step tick;
  long peakKiB = 0;
  long baselineKiB = 0;  // the service's peak on the small chain, see the top of the file
  size_t rows = 0;
};

// The rest of the service's line with `marker` at or after `from` in its log; throws when the
// service ends or the time runs out.
std::string waitForLine(testsupport::Process& service, std::string_view marker, size_t from,
                        std::chrono::seconds timeout) {
  auto line = testsupport::WaitForLine(service, marker, from, timeout);
  if (!line) throw std::runtime_error(line.error().Message());
  return *line;
}

double durationOf(const std::string& text) {
  auto seconds = testsupport::ParseDuration(text);
  if (!seconds) throw std::runtime_error("not a duration: " + text);
  return *seconds;
}

// "429" as a word of its own, not a part of a block number, an amount or a hex address.
bool mentions429(std::string_view line) {
  for (size_t at = line.find("429"); at != std::string_view::npos; at = line.find("429", at + 1)) {
    const bool wordBefore = at > 0 && std::isalnum(static_cast<unsigned char>(line[at - 1]));
    const bool wordAfter =
        at + 3 < line.size() && std::isalnum(static_cast<unsigned char>(line[at + 3]));
    if (!wordBefore && !wordAfter) return true;
  }
  return false;
}

bool isAlert(std::string_view line) {
  if (line.find("✗") != std::string_view::npos || line.find("❌") != std::string_view::npos) {
    return true;
  }
  std::string lower(line);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("rate limit") != std::string::npos ||
         lower.find("too many requests") != std::string::npos || mentions429(line);
}

size_t occurrences(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// Fills the log-based parts of `step` from the service's log between `from` and the end of the
// line with `endMarker` (the first one at or after `from`).
void readLog(Step& step, const std::string& log, size_t from, std::string_view endMarker) {
  size_t end = log.find(endMarker, from);
  end = end == std::string::npos ? log.size() : std::min(log.find('\n', end), log.size());
  const std::string_view part = std::string_view(log).substr(from, end - from);
  step.idlePolls = occurrences(part, kIdleLine);
  step.scans = occurrences(part, kNewBlocksLine);
  for (size_t at = 0; at < part.size();) {
    size_t eol = std::min(part.find('\n', at), part.size());
    std::string_view line = part.substr(at, eol - at);
    if (isAlert(line)) step.alerts.emplace_back(testsupport::Message(line));
    at = eol + 1;
  }
}

// Waits for the next idle poll after `from`, so that the next step starts a whole poll period
// before the service looks again; returns the log offset after it.
size_t afterIdlePoll(testsupport::Process& service, size_t from) {
  waitForLine(service, kIdleLine, from, std::chrono::seconds(120));
  const std::string log = service.Stderr();
  return log.find('\n', log.find(kIdleLine, from)) + 1;
}

// The service of one run, reaching `anvil` through a proxy of its own, on a fresh database
// with the registry of `tokens`.
struct Service {
  std::unique_ptr<testsupport::FaultProxy> proxy;
  std::unique_ptr<orm::DB> db;
  std::unique_ptr<testsupport::Process> process;
};

Service startService(const Options& options, const std::string& backend, uint64_t latencyMs,
                     testsupport::Anvil& anvil, const std::vector<devchain::Token>& tokens,
                     const testsupport::MariaDBServer* mariadb, const std::filesystem::path& work) {
  Service s;
  testsupport::FaultProxyOptions proxyOptions;
  proxyOptions.faults.latency = std::chrono::milliseconds(latencyMs);
  proxyOptions.faults.maxRps = options.rps;
  auto proxy = testsupport::FaultProxy::Start(anvil.HttpUrl(), proxyOptions);
  if (!proxy) throw std::runtime_error("fault proxy: " + proxy.error().Message());
  s.proxy = std::move(*proxy);

  std::map<std::string, std::optional<std::string>> env = {
      {"CHAIN_ID", std::to_string(kChainId)},
      {"ARB_SEPOLIA_RPC", options.ws ? s.proxy->WsUrl() : s.proxy->Url()}};
  if (!options.refreshMode.empty()) env["REFRESH_MODE"] = options.refreshMode;
  if (options.concurrency > 0) env["RPC_CONCURRENCY"] = std::to_string(options.concurrency);
  devchain::Database target;
  if (backend == "sqlite") {
    target.sqlitePath = (work / "scanner.db").string();
    env["DB_TYPE"] = "sqlite";
    env["DB_PATH"] = target.sqlitePath;
  } else {
    const testsupport::MariaDB& server = mariadb->server();
    auto r = testsupport::RootSql(server,
                                  "DROP DATABASE IF EXISTS bench_scan; "
                                  "CREATE DATABASE bench_scan CHARACTER SET utf8mb4");
    if (r.status != 0) throw std::runtime_error("CREATE DATABASE failed: " + r.err);
    target.host = server.host;
    target.port = server.port;
    target.user = server.user;
    target.password = server.password;
    target.name = "bench_scan";
    env["DB_TYPE"] = "mysql";
    env["DB_HOST"] = target.host;
    env["DB_PORT"] = target.port;
    env["DB_USER"] = target.user;
    env["DB_PASSWORD"] = target.password;
    env["DB_NAME"] = target.name;
  }
  auto db = devchain::Open(target);
  if (!db) throw std::runtime_error(db.error().Message());
  s.db = std::move(*db);
  for (auto r : {testsupport::CreateRegistryTables(*s.db),
                 devchain::WriteRegistry(*s.db, kChainId, tokens)}) {
    if (!r) throw std::runtime_error(r.error().Message());
  }
  // Only the settings above: nothing of the caller's environment (RPC_MAX_RPS, say) sways it.
  s.process = std::make_unique<testsupport::Process>(testsupport::ProcessOptions{
      .argv = {options.scanner}, .cwd = work, .env = env, .clearEnv = true});
  return s;
}

// The baseline of the memory figures: the service's peak RSS through its full scan of the small
// chain on `anvil`, in KiB.
long baselineKiB(const Options& options, const std::string& backend, uint64_t latencyMs,
                 testsupport::Anvil& anvil, const std::vector<devchain::Token>& tokens,
                 const testsupport::MariaDBServer* mariadb, const std::filesystem::path& work) {
  std::fprintf(stderr, "[%s, %llu ms] baseline on a chain of six holders...\n", backend.c_str(),
               static_cast<unsigned long long>(latencyMs));
  Service s = startService(options, backend, latencyMs, anvil, tokens, mariadb, work);
  waitForLine(*s.process, kFullScanLine, 0, std::chrono::minutes(10));
  auto peak = testsupport::PeakResidentKiB(s.process->pid());
  if (!peak) throw std::runtime_error("no VmHWM for the service process");
  s.process->Signal(SIGTERM);
  s.process->Wait(std::chrono::seconds(30));
  return *peak;
}

Figures runOne(const Options& options, const std::string& backend, uint64_t latencyMs,
               testsupport::Anvil& anvil, devchain::Ledger ledger,
               const testsupport::MariaDBServer* mariadb, const std::filesystem::path& work) {
  Figures f;
  f.backend = backend;
  f.latencyMs = latencyMs;
  Service s = startService(options, backend, latencyMs, anvil, ledger.tokens, mariadb, work);
  testsupport::FaultProxy* proxy = s.proxy.get();
  testsupport::Process& service = *s.process;
  orm::DB* db = s.db.get();

  const std::string label = backend + ", " + std::to_string(latencyMs) + " ms";
  std::fprintf(stderr, "[%s] full scan...\n", label.c_str());
  f.fullScan.seconds = durationOf(waitForLine(service, kFullScanLine, 0, std::chrono::hours(2)));
  f.fullScan.requests = proxy->Counters();
  f.fullScan.cpu = bench::CpuSeconds(service.pid());
  f.fullScan.load = bench::LoadAverage();
  readLog(f.fullScan, service.Stderr(), 0, kFullScanLine);
  waitForLine(service, kPollingLine, 0, std::chrono::minutes(1));
  size_t mark = service.Stderr().size();

  // The empty block comes right after the full scan, so that the tick that finds it comes one
  // poll period after the last scan, as ticks follow each other on a chain that makes blocks
  // faster than the service polls (with REFRESH_MODE=changes, the rotation's slice stands for
  // that period). The tick with transfers starts right after an idle poll. Counters at zero.
  std::fprintf(stderr, "[%s] tick after one empty block...\n", label.c_str());
  proxy->ResetCounters();
  double cpu = bench::CpuSeconds(service.pid());
  anvil.Mine(1);
  f.emptyTick.seconds = durationOf(waitForLine(service, kTickLine, mark, std::chrono::minutes(30)));
  f.emptyTick.requests = proxy->Counters();
  f.emptyTick.cpu = bench::CpuSeconds(service.pid()) - cpu;
  f.emptyTick.load = bench::LoadAverage();
  readLog(f.emptyTick, service.Stderr(), mark, kTickLine);

  std::fprintf(stderr, "[%s] tick with %zu transfers...\n", label.c_str(), options.tick);
  mark = afterIdlePoll(service, service.Stderr().size());
  proxy->ResetCounters();
  cpu = bench::CpuSeconds(service.pid());
  std::mt19937_64 rng(options.chain.seed + 1);
  for (size_t left = options.tick; left > 0;) {
    const size_t n = std::min(left, kTransfersPerBlock);
    if (auto r = devchain::TransfersInOneBlock(anvil, ledger, n, rng); !r) {
      throw std::runtime_error(r.error().Message());
    }
    left -= n;
  }
  if (options.tick == 0) anvil.Mine(1);
  f.tick.seconds = durationOf(waitForLine(service, kTickLine, mark, std::chrono::minutes(30)));
  f.tick.requests = proxy->Counters();
  f.tick.cpu = bench::CpuSeconds(service.pid()) - cpu;
  f.tick.load = bench::LoadAverage();
  readLog(f.tick, service.Stderr(), mark, kTickLine);

  // Figures of a run whose rows are wrong measure nothing: the rows must match the chain.
  if (auto checked = devchain::CheckStoredRows(*db, kChainId, ledger); !checked) {
    throw std::runtime_error("[" + label + "] stored rows: " + checked.error().Message());
  }

  auto peak = testsupport::PeakResidentKiB(service.pid());
  if (!peak) throw std::runtime_error("no VmHWM for the service process");
  f.peakKiB = *peak;
  service.Signal(SIGTERM);
  service.Wait(std::chrono::seconds(30));
  if (!options.keepLogs.empty()) {
    const std::string stem = backend + "-" + std::to_string(latencyMs) + "ms";
    for (const auto& [suffix, text] :
         {std::pair{".err", service.Stderr()}, std::pair{".out", service.Stdout()}}) {
      std::ofstream out(options.keepLogs / (stem + suffix), std::ios::binary);
      out << text;
      if (!out) throw std::runtime_error("cannot write " + (options.keepLogs / stem).string());
    }
  }

  auto rows = db->Query("SELECT COUNT(*) AS n FROM holder_snapshots");
  if (!rows || rows->empty()) throw std::runtime_error("cannot count holder_snapshots rows");
  auto n = (*rows)[0].Get<size_t>("n");
  if (!n) throw std::runtime_error(n.error().Message());
  f.rows = *n;
  return f;
}

std::string seconds(double s) {
  char text[32];
  if (s >= 1) {
    std::snprintf(text, sizeof text, "%.2f s", s);
  } else {
    std::snprintf(text, sizeof text, "%.0f ms", s * 1e3);
  }
  return text;
}

// "21: blockNumber 1, call 16, getLogs 4", with the batches and HTTP 429 answers when there
// were any.
std::string requestsText(const testsupport::FaultCounters& c) {
  uint64_t total = 0;
  std::string methods;
  for (const auto& [method, n] : c.requestsByMethod) {
    total += n;
    std::string_view name = method;
    if (name.starts_with("eth_")) name.remove_prefix(4);
    methods += (methods.empty() ? "" : ", ") + std::string(name) + " " + std::to_string(n);
  }
  std::string text = std::to_string(total) + ": " + methods;
  if (c.batches > 0) text += "; " + std::to_string(c.batches) + " batches";
  if (c.rateLimited > 0) text += "; " + std::to_string(c.rateLimited) + " × HTTP 429";
  return text;
}

// A tick's time, with a note when the step was not the one tick it stands for.
std::string tickText(const Step& step) {
  std::string text = seconds(step.seconds);
  if (step.scans > 1) text += " (" + std::to_string(step.scans) + " scans)";
  if (step.idlePolls > 0) text += " (+" + std::to_string(step.idlePolls) + " idle polls)";
  return text;
}

void printTable(const Options& options, const std::vector<Figures>& figures) {
  std::printf(
      "\n| database | latency | full scan | requests | tick, 1 empty block | requests "
      "| tick, %zu transfers | requests | alerts in the log (scan/empty/tick) | "
      "service CPU (scan/empty/tick) | peak RSS | holder rows | load (scan/empty/tick) |\n",
      options.tick);
  std::printf("|---|---:|---:|---|---:|---|---:|---|---|---|---:|---:|---|\n");
  // WebSocket traffic passes the proxy uncounted.
  const auto requests = [&options](const testsupport::FaultCounters& c) {
    return options.ws ? std::string("n/a") : requestsText(c);
  };
  for (const Figures& f : figures) {
    std::printf(
        "| %s | %llu ms | %s | %s | %s | %s | %s | %s | %zu/%zu/%zu | %s/%s/%s | %.1f MB | %zu | "
        "%.2f/%.2f/%.2f |\n",
        f.backend.c_str(), static_cast<unsigned long long>(f.latencyMs),
        seconds(f.fullScan.seconds).c_str(), requests(f.fullScan.requests).c_str(),
        tickText(f.emptyTick).c_str(), requests(f.emptyTick.requests).c_str(),
        tickText(f.tick).c_str(), requests(f.tick.requests).c_str(), f.fullScan.alerts.size(),
        f.emptyTick.alerts.size(), f.tick.alerts.size(), seconds(f.fullScan.cpu).c_str(),
        seconds(f.emptyTick.cpu).c_str(), seconds(f.tick.cpu).c_str(),
        static_cast<double>(f.peakKiB) / 1024.0, f.rows, f.fullScan.load, f.emptyTick.load,
        f.tick.load);
  }
  std::printf(
      "\nTimes: the service's own log. Requests: as the fault proxy received them (a batch "
      "element counts as one request of its method), from the service's start to the end of "
      "the full scan, from the end of the full scan to the end of the empty-block tick, and "
      "from the idle poll before the tick with transfers to its end. Alerts: log lines "
      "with ✗, ❌, a rate limit or HTTP 429. Service CPU: user and system time of the service "
      "process in the step (the full scan's counts from its start). Peak RSS: VmHWM of the service "
      "process. Load: "
      "1-minute load average of the machine at the end of each step.\n");
  std::printf(
      "\nBytes per holder row: (peak RSS − baseline) / holder rows; the baseline is the peak RSS "
      "of the same service, database and latency through its full scan of a chain of six "
      "holders.\n");
  for (const Figures& f : figures) {
    const long grown = f.peakKiB - f.baselineKiB;
    std::printf("  %s, %llu ms: (%.1f MB − %.1f MB) / %zu rows = %s bytes per holder row\n",
                f.backend.c_str(), static_cast<unsigned long long>(f.latencyMs),
                static_cast<double>(f.peakKiB) / 1024.0,
                static_cast<double>(f.baselineKiB) / 1024.0, f.rows,
                f.rows == 0
                    ? "-"
                    : std::to_string(static_cast<long long>(static_cast<double>(grown) * 1024.0 /
                                                            static_cast<double>(f.rows)))
                          .c_str());
  }
  for (const Figures& f : figures) {
    for (const auto& [name, step] : {std::pair<const char*, const Step*>{"full scan", &f.fullScan},
                                     {"empty-block tick", &f.emptyTick},
                                     {"tick", &f.tick}}) {
      for (const std::string& line : step->alerts) {
        std::printf("  %s, %llu ms, %s: %s\n", f.backend.c_str(),
                    static_cast<unsigned long long>(f.latencyMs), name, line.c_str());
      }
    }
  }
}

std::vector<std::string> splitList(const std::string& list) {
  std::vector<std::string> parts;
  for (size_t start = 0; start <= list.size();) {
    size_t comma = std::min(list.find(',', start), list.size());
    parts.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  return parts;
}

uint64_t number(const std::string& name, std::string_view s) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    throw std::invalid_argument(name + " takes a number");
  }
  return value;
}

Options parseOptions(int argc, char** argv) {
  Options o;
  bool bulk = false;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (name == "--bulk") {
      bulk = true;
      continue;
    }
    if (i + 1 >= argc) throw std::invalid_argument(name + " takes a value");
    std::string value = argv[++i];
    if (name == "--holders") {
      o.chain.holders = number(name, value);
    } else if (name == "--transfers") {
      o.chain.transfers = number(name, value);
    } else if (name == "--blocks") {
      o.chain.blocks = number(name, value);
    } else if (name == "--tick") {
      o.tick = number(name, value);
    } else if (name == "--rps") {
      o.rps = number(name, value);
    } else if (name == "--latency-ms") {
      o.latencies.clear();
      for (const std::string& part : splitList(value)) o.latencies.push_back(number(name, part));
    } else if (name == "--keep-logs") {
      o.keepLogs = std::filesystem::absolute(value);
      std::filesystem::create_directories(o.keepLogs);
    } else if (name == "--scanner") {
      o.scanner = std::filesystem::absolute(value).string();  // it runs in its own folder
    } else if (name == "--backends") {
      o.backends = splitList(value);
    } else if (name == "--refresh-mode") {
      if (value != "all" && value != "changes") {
        throw std::invalid_argument("--refresh-mode: all or changes");
      }
      o.refreshMode = value;
    } else if (name == "--transport") {
      if (value != "http" && value != "ws") throw std::invalid_argument("--transport: http or ws");
      o.ws = value == "ws";
    } else if (name == "--concurrency") {
      o.concurrency = number(name, value);
      if (o.concurrency == 0) throw std::invalid_argument("--concurrency: at least 1");
    } else {
      throw std::invalid_argument("unknown option " + name);
    }
  }
  for (const std::string& b : o.backends) {
    if (b != "sqlite" && b != "mysql") throw std::invalid_argument("backends: sqlite, mysql");
  }
  for (uint64_t ms : o.latencies) {
    if (ms > 60'000) throw std::invalid_argument("--latency-ms: at most 60000 per request");
  }
  o.chain.bulk = bulk || o.chain.holders > kBulkAbove;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("SCANNER_SOURCE_DIR", SCANNER_SOURCE_DIR_DEFAULT, /*overwrite=*/0);
  try {
    const Options options = parseOptions(argc, argv);
    const auto benchStart = Clock::now();
    testsupport::TempDir work;
    // The children run in process groups of their own and MariaDB runs detached, so an
    // interrupted benchmark stops them itself before it ends.
    testsupport::StopChildrenOnInterrupt([dir = work.path()] {
      testsupport::MariaDBServer::Stop(dir / "mariadb");
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    testsupport::AnvilOptions anvilOptions;
    anvilOptions.chainId = kChainId;
    // Before Prague, and without historical states: anvil then mines empty blocks in time that
    // does not grow with the chain's length.
    anvilOptions.extraArgs = {"--hardfork", "cancun", "--prune-history"};
    // The small chain of the memory baseline, on a node of its own.
    auto small = testsupport::Anvil::Start(anvilOptions);
    auto smallLedger = devchain::Setup(*small);
    if (!smallLedger) throw std::runtime_error(smallLedger.error().Message());
    if (options.chain.bulk) {
      anvilOptions.extraArgs.insert(anvilOptions.extraArgs.end(),
                                    {"--gas-limit", std::string(kBulkGasLimit)});
    }
    auto anvil = testsupport::Anvil::Start(anvilOptions);

    std::fprintf(stderr,
                 "populating%s: %zu holders of each token, %zu transfers over %llu blocks...\n",
                 options.chain.bulk ? " in bulk" : "", options.chain.holders,
                 options.chain.transfers, static_cast<unsigned long long>(options.chain.blocks));
    auto populateStart = Clock::now();
    auto ledger = devchain::Populate(*anvil, options.chain);
    if (!ledger) throw std::runtime_error(ledger.error().Message());
    const double populateSeconds = SecondsSince(populateStart);
    std::fprintf(stderr, "populated in %.0f s; checking the balances...\n", populateSeconds);
    const auto checkStart = Clock::now();
    if (auto checked = devchain::CheckLedger(*anvil, *ledger); !checked) {
      throw std::runtime_error(checked.error().Message());
    }
    const double checkSeconds = SecondsSince(checkStart);
    json snapshot = anvil->Rpc("evm_snapshot", json::array());

    std::optional<testsupport::MariaDBServer> mariadb;
    std::vector<Figures> figures;
    bool first = true;
    for (uint64_t latency : options.latencies) {
      for (const std::string& backend : options.backends) {
        if (!first) {  // the same chain for every run
          anvil->Rpc("evm_revert", json::array({snapshot}));
          snapshot = anvil->Rpc("evm_snapshot", json::array());
        }
        first = false;
        if (backend == "mysql" && !mariadb) mariadb.emplace(work.path() / "mariadb");
        const testsupport::MariaDBServer* server = mariadb ? &*mariadb : nullptr;
        std::filesystem::path dir = work.path() / (backend + "-" + std::to_string(latency) + "ms");
        std::filesystem::create_directories(dir / "baseline");
        const long baseline = baselineKiB(options, backend, latency, *small, smallLedger->tokens,
                                          server, dir / "baseline");
        figures.push_back(runOne(options, backend, latency, *anvil, *ledger, server, dir));
        figures.back().baselineKiB = baseline;
      }
    }

    size_t held = 0;
    for (const auto& perToken : ledger->units) {
      held += static_cast<size_t>(
          std::count_if(perToken.begin(), perToken.end(), [](uint64_t u) { return u > 0; }));
    }
    std::string settings;
    if (!options.refreshMode.empty()) settings += " REFRESH_MODE=" + options.refreshMode + ".";
    if (options.concurrency > 0) {
      settings += " RPC_CONCURRENCY=" + std::to_string(options.concurrency) + ".";
    }
    if (options.ws) settings += " Over WebSocket.";
    std::printf(
        "\nChain: %zu holders of each of the 4 tokens, %zu transfers over %llu blocks, %zu "
        "non-zero balances (populated %sin %.0f s, balances checked in %.0f s). Proxy: %s.%s\n",
        options.chain.holders, options.chain.transfers,
        static_cast<unsigned long long>(options.chain.blocks), held,
        options.chain.bulk ? "in bulk " : "", populateSeconds, checkSeconds,
        options.rps > 0
            ? ("at most " + std::to_string(options.rps) + " requests per second, HTTP 429 above")
                  .c_str()
            : "no request-rate cap",
        settings.c_str());
    printTable(options, figures);
    std::printf("\nWhole benchmark: %.0f s\n", SecondsSince(benchStart));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_scan: %s\n", e.what());
    return 1;
  }
}

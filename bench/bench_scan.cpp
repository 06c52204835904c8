// Speed and memory of the scanner service on a populated local chain, with SQLite and with
// MariaDB: the full scan from the deployment blocks, one incremental tick that finds a block of
// new transfers, an idle tick (no new block) and the service's peak resident memory.
//
// The chain (anvil) is populated once with the devchain tool's Populate and saved with
// evm_snapshot; each database run starts from that same chain. The real `scanner` binary runs
// as a child process; its full-scan and tick times are the durations it logs itself. The idle
// tick is timed in-process with holders::Scanner against the same node, because the service's
// log has only whole seconds for it.
//
// Usage: bench_scan [--holders N] [--transfers N] [--blocks N] [--tick N]
//                   [--backends sqlite,mysql] [--scanner PATH]

#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench.hpp"
#include "holders/db_config.hpp"
#include "holders/scanner.hpp"
#include "lib/log/log.hpp"
#include "lib/orm/orm.hpp"
#include "tests/support/chain.hpp"
#include "tests/support/mariadb.hpp"
#include "tests/support/proc.hpp"
#include "tests/support/process.hpp"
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
constexpr std::string_view kTickError = "✗ Incremental scan error";
constexpr int kIdleRepeats = 200;

struct Options {
  devchain::PopulateOptions chain;
  size_t tick = 100;
  std::vector<std::string> backends{"sqlite", "mysql"};
  std::string scanner = BENCH_SCANNER_BINARY;
};

struct Figures {
  std::string backend;
  double fullScan = 0;  // seconds
  double tick = 0;
  double idle = 0;
  long peakKiB = 0;
  size_t rows = 0;
};

// The rest of the service's line with `marker` at or after `from` in its log; throws when the
// service ends, logs a scan error or the time runs out.
std::string waitForLine(testsupport::Process& service, std::string_view marker, size_t from,
                        std::chrono::seconds timeout) {
  auto line = testsupport::WaitForLine(service, marker, from, timeout, kTickError);
  if (!line) throw std::runtime_error(line.error().Message());
  return *line;
}

double durationOf(const std::string& text) {
  auto seconds = testsupport::ParseDuration(text);
  if (!seconds) throw std::runtime_error("not a duration: " + text);
  return *seconds;
}

// Mean time of an incremental scan that finds no new block, over the service's own node code.
double idleTick(const std::string& rpcUrl, uint64_t head) {
  holders::Config config;
  config.ChainID = kChainId;
  config.RPCURL = rpcUrl;
  config.PollInterval = holders::kPollInterval;
  config.BatchSize = holders::kBatchSize;
  // An idle tick touches no table; the scanner still needs a database to be built on.
  testsupport::TempDir dir;
  auto db = orm::DB::OpenSqlite({.path = (dir.path() / "idle.db").string()}, orm::LogOptions{});
  if (!db) throw std::runtime_error(db.error().Message());
  auto scanner = holders::NewScanner(config, **db);
  if (!scanner) throw std::runtime_error(scanner.error().Message());
  (*scanner)->setLastScannedBlock(head);
  logging::SetSink([](std::string_view) {});
  auto start = Clock::now();
  for (int i = 0; i < kIdleRepeats; ++i) {
    if (auto r = (*scanner)->incrementalScan(); !r) {
      logging::SetSink(nullptr);
      throw std::runtime_error(r.error().Message());
    }
  }
  double mean = SecondsSince(start) / kIdleRepeats;
  logging::SetSink(nullptr);
  return mean;
}

Figures runBackend(const Options& options, const std::string& backend, testsupport::Anvil& anvil,
                   devchain::Ledger ledger, const testsupport::MariaDBServer* mariadb,
                   const std::filesystem::path& work) {
  Figures f;
  f.backend = backend;
  std::map<std::string, std::optional<std::string>> env = {{"CHAIN_ID", std::to_string(kChainId)},
                                                           {"ARB_SEPOLIA_RPC", anvil.HttpUrl()}};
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
  for (auto r : {devchain::CreateRegistryTables(**db),
                 devchain::WriteRegistry(**db, kChainId, ledger.tokens)}) {
    if (!r) throw std::runtime_error(r.error().Message());
  }

  std::fprintf(stderr, "[%s] full scan...\n", backend.c_str());
  testsupport::Process service({.argv = {options.scanner}, .cwd = work, .env = env});
  std::string full = waitForLine(service, kFullScanLine, 0, std::chrono::hours(2));
  f.fullScan = durationOf(full);
  waitForLine(service, kPollingLine, 0, std::chrono::minutes(1));

  std::fprintf(stderr, "[%s] tick with %zu transfers...\n", backend.c_str(), options.tick);
  size_t mark = service.Stderr().size();
  std::mt19937_64 rng(options.chain.seed + 1);
  if (auto r = devchain::TransfersInOneBlock(anvil, ledger, options.tick, rng); !r) {
    throw std::runtime_error(r.error().Message());
  }
  f.tick = durationOf(waitForLine(service, kTickLine, mark, std::chrono::minutes(30)));

  std::fprintf(stderr, "[%s] idle tick...\n", backend.c_str());
  mark = service.Stderr().size();
  waitForLine(service, kIdleLine, mark, std::chrono::seconds(60));
  f.idle = idleTick(anvil.HttpUrl(), anvil.BlockNumber());

  auto peak = testsupport::PeakResidentKiB(service.pid());
  if (!peak) throw std::runtime_error("no VmHWM for the service process");
  f.peakKiB = *peak;
  service.Signal(SIGTERM);
  service.Wait(std::chrono::seconds(30));

  auto rows = (*db)->Query("SELECT COUNT(*) AS n FROM holder_snapshots");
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
    std::snprintf(text, sizeof text, "%.2f ms", s * 1e3);
  }
  return text;
}

Options parseOptions(int argc, char** argv) {
  Options o;
  auto number = [](const std::string& name, const char* text) {
    uint64_t value = 0;
    std::string_view s(text);
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) {
      throw std::invalid_argument(name + " takes a number");
    }
    return value;
  };
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    if (name == "--holders") {
      o.chain.holders = number(name, argv[i + 1]);
    } else if (name == "--transfers") {
      o.chain.transfers = number(name, argv[i + 1]);
    } else if (name == "--blocks") {
      o.chain.blocks = number(name, argv[i + 1]);
    } else if (name == "--tick") {
      o.tick = number(name, argv[i + 1]);
    } else if (name == "--scanner") {
      o.scanner = std::filesystem::absolute(argv[i + 1]).string();  // it runs in its own folder
    } else if (name == "--backends") {
      o.backends.clear();
      std::string list = argv[i + 1];
      for (size_t start = 0; start <= list.size();) {
        size_t comma = std::min(list.find(',', start), list.size());
        o.backends.push_back(list.substr(start, comma - start));
        start = comma + 1;
      }
    } else {
      throw std::invalid_argument("unknown option " + name);
    }
  }
  if (argc % 2 == 0) throw std::invalid_argument("every option takes a value");
  for (const std::string& b : o.backends) {
    if (b != "sqlite" && b != "mysql") throw std::invalid_argument("backends: sqlite, mysql");
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("SCANNER_SOURCE_DIR", SCANNER_SOURCE_DIR_DEFAULT, /*overwrite=*/0);
  try {
    const Options options = parseOptions(argc, argv);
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
    auto anvil = testsupport::Anvil::Start(anvilOptions);

    std::fprintf(stderr, "populating: %zu holders, %zu transfers over %llu blocks...\n",
                 options.chain.holders, options.chain.transfers,
                 static_cast<unsigned long long>(options.chain.blocks));
    auto populateStart = Clock::now();
    auto ledger = devchain::Populate(*anvil, options.chain);
    if (!ledger) throw std::runtime_error(ledger.error().Message());
    const double populateSeconds = SecondsSince(populateStart);
    if (auto checked = devchain::CheckLedger(*anvil, *ledger); !checked) {
      throw std::runtime_error(checked.error().Message());
    }
    json snapshot = anvil->Rpc("evm_snapshot", json::array());

    std::optional<testsupport::MariaDBServer> mariadb;
    std::vector<Figures> figures;
    for (size_t i = 0; i < options.backends.size(); ++i) {
      const std::string& backend = options.backends[i];
      if (i > 0) {  // the same chain for every run
        anvil->Rpc("evm_revert", json::array({snapshot}));
        snapshot = anvil->Rpc("evm_snapshot", json::array());
      }
      if (backend == "mysql" && !mariadb) mariadb.emplace(work.path() / "mariadb");
      std::filesystem::path dir = work.path() / backend;
      std::filesystem::create_directories(dir);
      figures.push_back(
          runBackend(options, backend, *anvil, *ledger, mariadb ? &*mariadb : nullptr, dir));
    }

    size_t held = 0;
    for (const auto& perToken : ledger->units) {
      held += static_cast<size_t>(
          std::count_if(perToken.begin(), perToken.end(), [](uint64_t u) { return u > 0; }));
    }
    std::printf(
        "\nChain: %zu holders, %zu transfers over %llu blocks, %zu non-zero balances "
        "(populated in %.0f s)\n",
        options.chain.holders, options.chain.transfers,
        static_cast<unsigned long long>(options.chain.blocks), held, populateSeconds);
    std::printf("%-8s %12s %22s %16s %14s %18s\n", "database", "full scan",
                ("tick, " + std::to_string(options.tick) + " transfers").c_str(), "idle tick",
                "peak RSS", "holder_snapshots");
    for (const Figures& f : figures) {
      std::printf("%-8s %12s %22s %16s %11.1f MB %18zu\n", f.backend.c_str(),
                  seconds(f.fullScan).c_str(), seconds(f.tick).c_str(), seconds(f.idle).c_str(),
                  static_cast<double>(f.peakKiB) / 1024.0, f.rows);
    }
    std::printf(
        "full scan and tick: the service's own log; idle tick: mean of %d in-process "
        "scans without a new block; peak RSS: VmHWM of the service process\n",
        kIdleRepeats);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_scan: %s\n", e.what());
    return 1;
  }
}

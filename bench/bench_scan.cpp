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

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "holders/db_config.hpp"
#include "holders/scanner.hpp"
#include "lib/log/log.hpp"
#include "lib/orm/orm.hpp"
#include "tests/support/chain.hpp"
#include "tests/support/mariadb.hpp"
#include "tests/support/process.hpp"
#include "tests/tools/devchain.hpp"

namespace {

using Clock = std::chrono::steady_clock;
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

// ---- Ctrl-C: the children run in process groups of their own and MariaDB runs detached, so
// an interrupted benchmark stops them itself before it ends.

int interruptPipe[2] = {-1, -1};
std::mutex cleanupMu;
std::filesystem::path workDir;     // guarded by cleanupMu
std::filesystem::path mariadbDir;  // guarded by cleanupMu; empty while none runs

std::string mariadbScript() {
  return (testsupport::SourceDir() / "scripts" / "mariadb").string();
}

void onInterrupt(int) {
  char c = 1;
  [[maybe_unused]] ssize_t n = ::write(interruptPipe[1], &c, 1);
}

// Every direct child leads its own process group (testsupport::Process starts them so).
void killChildGroups() {
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    // After "pid (name)": the state, then the parent's pid.
    long pid = 0, parent = 0;
    char state = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &parent) == 2 && parent == self &&
        std::sscanf(text.c_str(), "%ld", &pid) == 1) {
      ::kill(-static_cast<pid_t>(pid), SIGKILL);
    }
  }
}

void watchInterrupts() {
  char c = 0;
  while (::read(interruptPipe[0], &c, 1) < 0 && errno == EINTR) {
  }
  std::fprintf(stderr, "\nbench_scan: interrupted; stopping the node, the service and MariaDB\n");
  std::lock_guard lock(cleanupMu);
  killChildGroups();
  if (!mariadbDir.empty()) {
    testsupport::Run({.argv = {"bash", mariadbScript(), "stop", mariadbDir.string()}},
                     std::chrono::minutes(1));
  }
  std::error_code ec;
  if (!workDir.empty()) std::filesystem::remove_all(workDir, ec);
  ::_exit(130);
}

void installInterruptHandler(const std::filesystem::path& work) {
  {
    std::lock_guard lock(cleanupMu);
    workDir = work;
  }
  if (::pipe2(interruptPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  std::thread(watchInterrupts).detach();
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The service's duration text ("1m23.5s", "350ms", "1.5µs") in seconds; nullopt when it is not
// one.
std::optional<double> parseDuration(std::string_view text) {
  static const std::vector<std::pair<std::string_view, double>> kUnits = {
      {"ns", 1e-9}, {"µs", 1e-6}, {"us", 1e-6}, {"ms", 1e-3}, {"h", 3600}, {"m", 60}, {"s", 1}};
  double total = 0;
  bool any = false;
  while (!text.empty()) {
    size_t digits = 0;
    while (digits < text.size() &&
           ((text[digits] >= '0' && text[digits] <= '9') || text[digits] == '.')) {
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + digits, value);
    if (ec != std::errc() || end != text.data() + digits) return std::nullopt;
    text.remove_prefix(digits);
    auto unit = std::find_if(kUnits.begin(), kUnits.end(),
                             [&](const auto& u) { return text.starts_with(u.first); });
    if (unit == kUnits.end()) return std::nullopt;
    total += value * unit->second;
    text.remove_prefix(unit->first.size());
    any = true;
  }
  if (!any) return std::nullopt;
  return total;
}

// The rest of the line that follows `marker` in `log` at or after `from`.
std::optional<std::string> lineAfter(const std::string& log, std::string_view marker, size_t from) {
  size_t at = log.find(marker, from);
  if (at == std::string::npos) return std::nullopt;
  at += marker.size();
  size_t end = log.find('\n', at);
  if (end == std::string::npos) return std::nullopt;  // the line is not complete yet
  return log.substr(at, end - at);
}

// Waits until the service's log has `marker` at or after `from`; throws when the service ends,
// logs a tick error or the time runs out.
std::string waitForLine(testsupport::Process& service, std::string_view marker, size_t from,
                        std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    std::string log = service.Stderr();
    if (auto line = lineAfter(log, marker, from)) return *line;
    if (log.find(kTickError, from) != std::string::npos) {
      throw std::runtime_error("the service logged a scan error:\n" + log.substr(from));
    }
    if (!service.Running()) {
      throw std::runtime_error("the service ended; its log:\n" + log.substr(from));
    }
    if (Clock::now() > deadline) {
      throw std::runtime_error("no \"" + std::string(marker) + "\" line in time");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

double durationOf(const std::string& text) {
  auto seconds = parseDuration(text);
  if (!seconds) throw std::runtime_error("not a duration: " + text);
  return *seconds;
}

// VmHWM of a running process in KiB: the peak of its resident memory.
long peakResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  throw std::runtime_error("no VmHWM for the service process");
}

// A private MariaDB server (scripts/mariadb), stopped and removed on destruction.
class MariaDBServer {
 public:
  explicit MariaDBServer(const std::filesystem::path& dir) : dir_(dir) {
    {
      std::lock_guard lock(cleanupMu);
      mariadbDir = dir_;
    }
    auto r = testsupport::Run({.argv = {"bash", mariadbScript(), "start", dir_.string()}},
                              std::chrono::minutes(3));
    if (r.status != 0) throw std::runtime_error("MariaDB did not start: " + r.err);
    server_.dir = dir_;
    server_.port = testsupport::ReadFile(dir_ / "port");
    while (!server_.port.empty() && server_.port.back() == '\n') server_.port.pop_back();
    server_.password = testsupport::ReadFile(dir_ / "password");
    server_.socket = dir_ / "mysqld.sock";
  }
  ~MariaDBServer() {
    std::lock_guard lock(cleanupMu);
    testsupport::Run({.argv = {"bash", mariadbScript(), "stop", dir_.string()}},
                     std::chrono::minutes(1));
    mariadbDir.clear();
  }
  MariaDBServer(const MariaDBServer&) = delete;
  MariaDBServer& operator=(const MariaDBServer&) = delete;
  const testsupport::MariaDB& server() const { return server_; }

 private:
  std::filesystem::path dir_;
  testsupport::MariaDB server_;
};

// Mean time of an incremental scan that finds no new block, over the service's own node code.
double idleTick(const std::string& rpcUrl, uint64_t head) {
  holders::Config config;
  config.ChainID = kChainId;
  config.RPCURL = rpcUrl;
  config.PollInterval = holders::kPollInterval;
  config.BatchSize = holders::kBatchSize;
  auto scanner = holders::NewScanner(config);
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
  double mean = secondsSince(start) / kIdleRepeats;
  logging::SetSink(nullptr);
  return mean;
}

Figures runBackend(const Options& options, const std::string& backend, testsupport::Anvil& anvil,
                   devchain::Ledger ledger, MariaDBServer* mariadb,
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

  f.peakKiB = peakResidentKiB(service.pid());
  service.Signal(SIGTERM);
  service.Wait(std::chrono::seconds(30));

  auto rows = (*db)->Query("SELECT COUNT(*) AS n FROM holder_snapshots");
  if (!rows || rows->empty()) throw std::runtime_error("cannot count holder_snapshots rows");
  const orm::Value* n = (*rows)[0].Get("n");
  if (auto* i = std::get_if<int64_t>(n)) f.rows = static_cast<size_t>(*i);
  if (auto* u = std::get_if<uint64_t>(n)) f.rows = static_cast<size_t>(*u);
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
    installInterruptHandler(work.path());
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
    const double populateSeconds = secondsSince(populateStart);
    if (auto checked = devchain::CheckLedger(*anvil, *ledger); !checked) {
      throw std::runtime_error(checked.error().Message());
    }
    json snapshot = anvil->Rpc("evm_snapshot", json::array());

    std::optional<MariaDBServer> mariadb;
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

// Process entry of the holder scanner service: runs the start-up sequence once, in order, and
// then lives inside the scanner until it is stopped (SIGTERM or SIGINT end it gracefully).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string_view>

#include <fmt/ranges.h>

#include "cmd/scanner/database.hpp"
#include "cmd/scanner/node_options.hpp"
#include "cmd/scanner/shutdown.hpp"
#include "cmd/scanner/usage.hpp"
#include "config/config.hpp"
#include "holders/figures.hpp"
#include "holders/lease.hpp"
#include "holders/registry.hpp"
#include "holders/scanner.hpp"
#include "lib/clock/clock.hpp"
#include "lib/log/log.hpp"
#include "lib/metrics/listener.hpp"
#include "lib/notify/notify.hpp"
#include "models/holder.hpp"

namespace {

// --help and --version; any other argument is a usage error (status 2). Returns the status to
// exit with, or nothing to run the service.
std::optional<int> arguments(int argc, char** argv) {
  if (argc <= 1) return std::nullopt;
  const std::string_view arg = argv[1];
  if (argc == 2 && (arg == "--help" || arg == "-h")) {
    std::fputs(usage::Usage().c_str(), stdout);
    return 0;
  }
  if (argc == 2 && arg == "--version") {
    std::fputs((usage::VersionText() + "\n").c_str(), stdout);
    return 0;
  }
  std::fprintf(stderr, "scanner: unknown argument: %s\n\n%s", logging::Outside(arg).c_str(),
               usage::Usage().c_str());
  return 2;
}

// Says the first failure to notify systemd, once: the service runs on without it.
void Notified(const errors::Result<void>& sent) {
  static std::atomic<bool> said{false};
  if (sent || said.exchange(true)) return;
  const std::string error = logging::Outside(sent.error().Message());
  logging::Printf(logging::Warn({{"error", error}}), "⚠️  无法通知 systemd: {}", error);
}

}  // namespace

int main(int argc, char** argv) {
  // A log whose reader is gone must not end the service: writes fail with EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
  // Standard streams that were closed before the start: /dev/null takes their places, so that
  // no file the service opens later (the SQLite database) becomes the log by accident.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && ::open("/dev/null", O_RDWR) != fd) break;
  }
  if (auto status = arguments(argc, argv)) return *status;
  // The form of the log is known before its first line.
  logging::SetFormat(config::PeekLogFormat());

  // The node requests in progress and every wait end when a signal stops the service: the
  // steady clock's stop is the one stop signal, and the node clients follow it.
  // systemd hears of the stop at once (STOPPING=1), before the scan has wound down.
  shutdown::OnSignal(
      [] {
        Notified(notify::Stopping());
        clocks::Steady().Stop();
      },
      std::chrono::milliseconds(4500));

  logging::Print("=== Holder Scanner Service ===");

  const config::Loaded loaded = config::Load();
  logging::Print("✓ Configuration loaded");
  if (!loaded.Invalid.empty()) {
    logging::Fatalf("❌ 配置无效: {}", fmt::join(loaded.Invalid, "; "));
  }
  const config::AppConfig& keys = loaded.Keys;
  const config::Settings& settings = loaded.Operating;
  logging::SetFormat(settings.LogFormat);
  const int64_t chainID = keys.ChainID;

  // Figures are always kept; they are served only when METRICS_ADDR names where.
  holders::Figures figures(chainID);
  std::unique_ptr<metrics::Listener> listener;
  if (!settings.MetricsAddr.empty()) {
    auto started = metrics::Listener::Start(settings.MetricsAddr, holders::Routes(figures));
    if (!started)
      logging::Fatalf("❌ 指标服务无法启动: {}", logging::Outside(started.error().Message()));
    listener = std::move(*started);
    logging::Printf("📈 Metrics: http://{0}/metrics, health: http://{0}/healthz",
                    listener->Address());
  }

  const database::OpenOptions opening{
      .statements = [&figures](std::string_view verb,
                               bool ok) { figures.DbStatement(verb, ok ? "ok" : "error"); },
      .startupRetry = std::chrono::seconds(settings.StartupRetrySeconds)};
  std::unique_ptr<orm::DB> db = keys.DBType == "mysql"
                                    ? database::InitMySQL(keys, settings, opening)
                                    : database::Init(keys.DBPath, opening);
  if (db == nullptr) {
    // The SQLite file could not be opened (the reason is on standard output); nothing after
    // this point may use the handle.
    logging::Fatal("❌ 数据库不可用，服务停止 (database could not be opened)");
  }

  // The outcome of the migration is not examined as such: a failing statement shows in the SQL
  // log and start-up goes on with the tables as they are, except where the lease depends on
  // them: without the unique index of scanner_leases, or with tables that cannot roll back, two
  // instances could both write, so nothing is written then. Instances that start together
  // migrate side by side (one may find a table that the other has not finished): the migration
  // and the check are run again for a while before start-up gives up.
  auto usable = clocks::RetryWithin(
      clocks::Steady(),
      std::max(std::chrono::seconds(settings.StartupRetrySeconds), std::chrono::seconds(15)),
      [&] {
        (void)db->AutoMigrate(models::AllModels());
        return holders::CheckLeaseTables(*db);
      },
      [](const errors::Error&) { return true; },
      [](const errors::Error& e, std::chrono::seconds wait) {
        logging::Printf(logging::Warn({{"retry_in_seconds", wait}}),
                        "⏳ 数据库表尚未就绪 ({})，{} 后重试", logging::Outside(e.Message()),
                        logging::Duration(wait));
      });
  if (!usable) {
    logging::Fatalf("❌ 数据库表不能保证单一写入实例，服务停止: {}",
                    logging::Outside(usable.error().Message()));
  }
  logging::Print("✓ Database tables checked");

  logging::Printf(logging::Info({{"chain_id", chainID}}), "🔗 Chain ID: {}", chainID);

  logging::Print("📚 从数据库加载合约地址配置...");
  auto scanConfig = holders::LoadConfigFromDB(*db, chainID, keys.NodeURL());
  if (!scanConfig)
    logging::Fatalf("❌ 加载配置失败: {}", logging::Outside(scanConfig.error().Message()));

  if (scanConfig->YTVaults.empty())
    logging::Print(logging::Warn(), "⚠️  警告: 未找到任何 YT Vault 配置");
  if (scanConfig->YTLPAddress.empty() || scanConfig->YTLPAddress == holders::kZeroAddress) {
    logging::Print(logging::Warn(), "⚠️  警告: ytLP 地址未配置");
  }

  logging::Print("🚀 Starting blockchain scanner...");
  // A log window reaches BatchSize blocks past its first (LOG_WINDOW_BLOCKS in all).
  scanConfig->BatchSize = static_cast<int64_t>(settings.LogWindowBlocks) - 1;
  scanConfig->Confirmations = settings.Confirmations;
  scanConfig->PollInterval = settings.PollInterval;
  scanConfig->Refresh = settings.Refresh == config::RefreshMode::kChanges
                            ? holders::RefreshMode::kChanges
                            : holders::RefreshMode::kAll;
  scanConfig->Reconcile = std::chrono::seconds(settings.ReconcileSeconds);
  // One writer per chain among the instances that share this database.
  const std::chrono::milliseconds leaseTime = std::chrono::seconds(settings.LeaseSeconds);
  holders::Lease lease(*db, chainID, leaseTime, holders::ThisInstance());
  holders::Runtime runtime{
      .clock = &clocks::Steady(),
      .figures = &figures,
      .node = NodeOptions(settings, figures),
      .startupRetry = std::chrono::seconds(settings.StartupRetrySeconds),
      .lease = &lease,
      .standbyCheck = std::clamp(leaseTime / 10, std::chrono::milliseconds(250),
                                 std::chrono::milliseconds(3000)),
      // Under systemd (Type=notify): the first sign of life, when polling starts after the
      // resume or the initial scan, or on the first look as a standby, says READY=1; every later
      // one feeds the watchdog (WATCHDOG=1). Ready only then: the initial scan of a long chain
      // runs for hours, in one pass per token, and a watchdog cannot tell it from a hang; a
      // resume takes seconds. Without NOTIFY_SOCKET nothing is sent.
      .alive = [ready = false]() mutable {
        Notified(ready ? notify::Alive() : notify::Ready());
        ready = true;
      }};
  if (auto r = holders::Start(*scanConfig, *db, runtime); !r) {
    logging::Fatalf("Scanner failed: {}", logging::Outside(r.error().Message()));
  }
  // Stopped by a signal: the node connection is closed (the scanner is gone); close the
  // listener and the database too.
  if (listener) listener->Stop();
  db.reset();
  return 0;
}

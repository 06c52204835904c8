#include <chrono>

#include "common/database.hpp"
#include "config/config.hpp"
#include "lib/clock/clock.hpp"
#include "lib/log/log.hpp"

namespace common {
namespace {

// The connection setting for a DB_TLS mode.
orm::MysqlOptions::Tls tlsMode(config::DBTLSMode mode) {
  using Tls = orm::MysqlOptions::Tls;
  switch (mode) {
    case config::DBTLSMode::kOff:
      return Tls::kOff;
    case config::DBTLSMode::kRequired:
      return Tls::kRequired;
    case config::DBTLSMode::kVerify:
      return Tls::kVerify;
    case config::DBTLSMode::kPreferred:
      break;
  }
  return Tls::kPreferred;
}

}  // namespace

orm::DB* InitMySQL(const OpenOptions& opening) {
  if (!config::AppConfig) logging::Fatal("Config not loaded. Please call config.Load() first");
  const config::Config& cfg = *config::AppConfig;
  orm::MysqlOptions options{cfg.DBHost, cfg.DBPort, cfg.DBUser, cfg.DBPassword, cfg.DBName};
  if (config::AppSettings) {
    options.tls = tlsMode(config::AppSettings->DBTLS);
    options.tlsCA = config::AppSettings->DBTLSCA;
  }
  orm::LogOptions log;
  log.level = orm::LogLevel::kInfo;
  log.observer = opening.statements;
  // A server that is not up yet (started at the same time by systemd or an orchestrator) is
  // waited for when the operator asked for it; every other failure ends start-up at once.
  auto db = clocks::RetryWithin(
      clocks::Steady(), opening.startupRetry, [&] { return orm::DB::OpenMysql(options, log); },
      [](const errors::Error& e) { return e.Is(errors::Kind::kTransport); },
      [](const errors::Error& e, std::chrono::seconds wait) {
        logging::Printf(logging::Warn(), "⏳ MySQL 暂不可用 ({})，{} 后重试",
                        logging::Outside(e.Message()), logging::Duration(wait));
      });
  if (!db) logging::Fatal("Failed to connect to MySQL:" + logging::Outside(db.error().Message()));
  (*db)->SetMaxIdleConns(10);
  (*db)->SetMaxOpenConns(100);
  (*db)->SetConnMaxLifetime(std::chrono::hours(1));
  if (auto ping = (*db)->Ping(); !ping) {
    logging::Fatal("Failed to ping MySQL:" + logging::Outside(ping.error().Message()));
  }
  logging::Print("✓ MySQL connected successfully");
  DB = db->release();
  return DB;
}

}  // namespace common

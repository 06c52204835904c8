#include <chrono>

#include "common/database.hpp"
#include "config/config.hpp"
#include "lib/log/log.hpp"

namespace common {

orm::DB* InitMySQL() {
  if (!config::AppConfig) logging::Fatal("Config not loaded. Please call config.Load() first");
  const config::Config& cfg = *config::AppConfig;
  orm::MysqlOptions options{cfg.DBHost, cfg.DBPort, cfg.DBUser, cfg.DBPassword, cfg.DBName};
  orm::LogOptions log;
  log.level = orm::LogLevel::kInfo;
  auto db = orm::DB::OpenMysql(options, std::move(log));
  if (!db) logging::Fatal("Failed to connect to MySQL:" + db.error().Message());
  (*db)->SetMaxIdleConns(10);
  (*db)->SetMaxOpenConns(100);
  (*db)->SetConnMaxLifetime(std::chrono::hours(1));
  if (auto ping = (*db)->Ping(); !ping) {
    logging::Fatal("Failed to ping MySQL:" + ping.error().Message());
  }
  logging::Print("✓ MySQL connected successfully");
  DB = db->release();
  return DB;
}

}  // namespace common

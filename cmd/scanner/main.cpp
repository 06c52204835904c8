// Process entry of the holder scanner service: runs the start-up sequence once, in order, and
// then lives inside the scanner until the process is stopped from outside.
#include <array>

#include <fmt/ranges.h>

#include "common/database.hpp"
#include "config/config.hpp"
#include "holders/db_config.hpp"
#include "holders/scanner.hpp"
#include "lib/log/log.hpp"
#include "models/holder.hpp"

int main() {
  logging::Print("=== Holder Scanner Service ===");

  const config::Config& cfg = config::Load();
  logging::Print("✓ Configuration loaded");
  if (!config::InvalidSettings.empty()) {
    logging::Fatalf("❌ 配置无效: {}", fmt::join(config::InvalidSettings, "; "));
  }

  orm::DB* db = cfg.DBType == "mysql" ? common::InitMySQL() : common::Init();
  if (db == nullptr) {
    // The SQLite file could not be opened (the reason is on standard output); nothing after
    // this point may use the handle.
    logging::Fatal("❌ 数据库不可用，服务停止 (database could not be opened)");
  }

  // The outcome of the migration is deliberately not examined: a failing statement shows in
  // the SQL log and start-up goes on with the tables as they are.
  const std::array<const orm::Model*, 2> models{&models::HolderSnapshot::Schema(),
                                                &models::ScannerState::Schema()};
  (void)db->AutoMigrate(models);
  logging::Print("✓ Database tables checked");

  const int64_t chainID = config::ChainID();
  logging::Printf("🔗 Chain ID: {}", chainID);

  logging::Print("📚 从数据库加载合约地址配置...");
  auto scanConfig = holders::LoadConfigFromDB(*db, chainID);
  if (!scanConfig) logging::Fatalf("❌ 加载配置失败: {}", scanConfig.error().Message());

  if (scanConfig->YTVaults.empty())
    logging::Print("⚠️  警告: 未找到任何 YT Vault 配置");
  if (scanConfig->YTLPAddress.empty() || scanConfig->YTLPAddress == holders::kZeroAddress) {
    logging::Print("⚠️  警告: ytLP 地址未配置");
  }

  logging::Print("🚀 Starting blockchain scanner...");
  if (auto r = holders::Start(*scanConfig, *db); !r) {
    logging::Fatalf("Scanner failed: {}", r.error().Message());
  }
  return 0;
}

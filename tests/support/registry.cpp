/*
 * Creates the two token registry tables from fixed SQL texts, one pair for SQLite and one for
 * MySQL. The dialect of the open handle picks the pair, and its two statements run one after the
 * other, stopping at the first that fails. Each statement creates its table only when it is
 * absent, so a repeated call succeeds and keeps the rows already there.
 */
#include "tests/support/registry.hpp"

#include <string_view>

#include "lib/orm/orm.hpp"

namespace testsupport {

namespace {

// SQLite accepts AUTOINCREMENT only on a column declared integer PRIMARY KEY, so the id keeps that
// exact form. An insert that names just the id, the code and one chain's columns gets '' as name
// and 18 as decimals.
constexpr std::string_view kSqliteAssets = R"(CREATE TABLE IF NOT EXISTS `assets` (
  `id` integer PRIMARY KEY AUTOINCREMENT,
  `asset_code` text NOT NULL,
  `name` text NOT NULL DEFAULT '',
  `decimals` integer NOT NULL DEFAULT 18,
  `contract_address_arb` text,
  `contract_address_bsc` text,
  `deploy_block_arb` integer,
  `deploy_block_bsc` integer,
  `created_at` datetime DEFAULT CURRENT_TIMESTAMP))";

constexpr std::string_view kSqlitePools = R"(CREATE TABLE IF NOT EXISTS `alp_pools` (
  `id` integer PRIMARY KEY AUTOINCREMENT,
  `pool_name` text NOT NULL,
  `lp_symbol` text NOT NULL DEFAULT '',
  `pool_address_arb` text,
  `pool_address_bsc` text,
  `deploy_block_arb` integer,
  `deploy_block_bsc` integer,
  `is_active` integer NOT NULL DEFAULT 1,
  `created_at` datetime DEFAULT CURRENT_TIMESTAMP))";

constexpr std::string_view kMysqlAssets = R"(CREATE TABLE IF NOT EXISTS `assets` (
  `id` bigint unsigned NOT NULL AUTO_INCREMENT,
  `asset_code` varchar(32) NOT NULL,
  `name` varchar(128) NOT NULL DEFAULT '',
  `decimals` tinyint unsigned NOT NULL DEFAULT 18,
  `contract_address_arb` varchar(42) DEFAULT NULL,
  `contract_address_bsc` varchar(42) DEFAULT NULL,
  `deploy_block_arb` bigint unsigned DEFAULT NULL,
  `deploy_block_bsc` bigint unsigned DEFAULT NULL,
  `created_at` datetime NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`),
  KEY `idx_assets_asset_code` (`asset_code`)
) DEFAULT CHARSET=utf8mb4)";

// The address and block columns of both chains accept NULL, so a pool known on one chain can be
// stored without the other.
constexpr std::string_view kMysqlPools = R"(CREATE TABLE IF NOT EXISTS `alp_pools` (
  `id` bigint unsigned NOT NULL AUTO_INCREMENT,
  `pool_name` varchar(64) NOT NULL,
  `lp_symbol` varchar(32) NOT NULL DEFAULT '',
  `pool_address_arb` varchar(42) DEFAULT NULL,
  `pool_address_bsc` varchar(42) DEFAULT NULL,
  `deploy_block_arb` bigint unsigned DEFAULT NULL,
  `deploy_block_bsc` bigint unsigned DEFAULT NULL,
  `is_active` tinyint(1) NOT NULL DEFAULT 1,
  `created_at` datetime NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`)
) DEFAULT CHARSET=utf8mb4)";

}  // namespace

errors::Result<void> CreateRegistryTables(orm::DB& db) {
  // Any dialect other than kMysql gets the SQLite texts.
  bool mysql = db.dialect() == orm::Dialect::kMysql;
  for (std::string_view sql :
       {mysql ? kMysqlAssets : kSqliteAssets, mysql ? kMysqlPools : kSqlitePools}) {
    if (auto r = db.Exec(sql); !r) return errors::Wrap("creating the registry: ", r.error());
  }
  return {};
}

}  // namespace testsupport

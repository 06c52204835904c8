// The scan configuration read from a real contract registry (SQLite file).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "holders/registry.hpp"
#include "lib/log/log.hpp"
#include "lib/orm/orm.hpp"
#include "tests/support/mariadb.hpp"
#include "tests/support/process.hpp"

namespace {

// Looser tables than testsupport::CreateRegistryTables makes, on purpose: untyped block columns
// and nullable names hold the odd values (text blocks, 'abc', NULL pool names) that the other
// application may have written and that the reader must skip with a warning.
constexpr const char* kAssets =
    "CREATE TABLE assets (id integer PRIMARY KEY, asset_code varchar(20), name text, "
    "contract_address_arb varchar(42), contract_address_bsc varchar(42), "
    "deploy_block_arb, deploy_block_bsc)";
constexpr const char* kPools =
    "CREATE TABLE alp_pools (id integer PRIMARY KEY, pool_name text, pool_address_arb text, "
    "pool_address_bsc text, deploy_block_arb, deploy_block_bsc, is_active integer)";

// The nodes the scan configurations name; the log shows them as scheme://host:port only.
constexpr const char* kArbURL = "https://user:secret@arb.example.org/v2/API-KEY?x=1";
constexpr const char* kBscURL = "wss://bsc.example.org:8546/ws/KEY";

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = orm::DB::OpenSqlite({.path = (dir.path() / "registry.db").string()},
                                  orm::LogOptions{.sink = [](std::string_view) {}});
    ASSERT_TRUE(db) << db.error().Message();
    database = std::move(*db);
    logging::SetSink([this](std::string_view e) { lines.emplace_back(e.substr(20)); });
  }
  void TearDown() override { logging::SetSink(nullptr); }
  void exec(const std::string& sql) {
    auto r = database->Exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }

  testsupport::TempDir dir;
  std::unique_ptr<orm::DB> database;
  std::vector<std::string> lines;
};

TEST_F(RegistryTest, UnsupportedChainIsRefusedBeforeAnyQuery) {
  // No registry tables exist: a query would fail with another error.
  for (int64_t chain : {int64_t{1}, int64_t{0}, int64_t{-97}}) {
    lines.clear();
    auto cfg = holders::LoadConfigFromDB(*database, chain, kArbURL);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().Message(), fmt::format("unsupported chain ID: {}", chain));
    EXPECT_EQ(lines, std::vector<std::string>{
                         fmt::format("📚 [Scanner] 从数据库加载配置 - Chain ID: {}\n", chain)});
  }
}

TEST_F(RegistryTest, ArbitrumRowsAreFilteredWarnedAndKeptInOrder) {
  exec(kAssets);
  exec(kPools);
  exec(R"(INSERT INTO assets (asset_code, contract_address_arb, contract_address_bsc,
          deploy_block_arb, deploy_block_bsc) VALUES
    ('YT-A', '0x1111111111111111111111111111111111111111', '0xb1', 100, 5),
    ('YT-B', NULL, '0xb2', 200, 6),
    ('YT-C', '0x3333333333333333333333333333333333333333', NULL, 0, 7),
    ('USDC', '0x4444444444444444444444444444444444444444', NULL, 400, 8),
    ('YT-A', ' 0X5555555555555555555555555555555555555555 ', NULL, '500', NULL),
    ('YT-B', '0x0000000000000000000000000000000000000000', NULL, NULL, NULL),
    ('YT-C', '0x6666666666666666666666666666666666666666', NULL, 'abc', NULL),
    ('YT-C', '0x7777777777777777777777777777777777777777', NULL, -5, NULL),
    ('YT-C', '0x8888888888888888888888888888888888888888', NULL, '18446744073709551616', NULL),
    ('YT-C', '0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', NULL, 1.5, NULL),
    ('YT-C', '0x9999999999999999999999999999999999999999', NULL, '18446744073709551615', NULL))");
  exec(R"(INSERT INTO alp_pools (pool_name, pool_address_arb, deploy_block_arb, is_active) VALUES
    ('old pool', '0xdddddddddddddddddddddddddddddddddddddddd', 10, 0),
    ('ytLP pool', '0xcccccccccccccccccccccccccccccccccccccccc', 900, 1),
    ('second', '0xeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee', 901, 1))");

  auto cfg = holders::LoadConfigFromDB(*database, 421614, kArbURL);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  const std::vector<std::string> want{
      "📚 [Scanner] 从数据库加载配置 - Chain ID: 421614\n",
      "   ✓ YT-A: 0x1111111111111111111111111111111111111111 (部署区块: 100)\n",
      "⚠️  [Scanner] 跳过 YT-B (地址未配置)\n",
      "⚠️  [Scanner] 跳过 YT-C (deploy_block 未配置)\n",
      "   ✓ YT-A:  0X5555555555555555555555555555555555555555  (部署区块: 500)\n",
      "⚠️  [Scanner] 跳过 YT-B (地址未配置)\n",
      "⚠️  [Scanner] 跳过 YT-C (deploy_block 未配置)\n",
      "⚠️  [Scanner] 跳过 YT-C (deploy_block 未配置)\n",
      "⚠️  [Scanner] 跳过 YT-C (deploy_block 未配置)\n",
      "⚠️  [Scanner] 跳过 YT-C (deploy_block 未配置)\n",
      "   ✓ YT-C: 0x9999999999999999999999999999999999999999 (部署区块: 18446744073709551615)\n",
      "✅ [Scanner] 加载了 3 个 YT Vault\n",
      "✅ [Scanner] ytLP: ytLP pool (0xcccccccccccccccccccccccccccccccccccccccc, 部署区块: 900)\n",
      "📊 [Scanner] 配置加载完成: YT Vaults=3, ytLP=0xcccccccccccccccccccccccccccccccccccccccc, "
      "RPC=https://arb.example.org\n",
  };
  EXPECT_EQ(lines, want);
  EXPECT_EQ(cfg->ChainID, 421614);
  EXPECT_EQ(cfg->RPCURL, kArbURL);
  ASSERT_EQ(cfg->YTVaults.size(), 3u);
  EXPECT_EQ(cfg->YTVaults[1].Address, " 0X5555555555555555555555555555555555555555 ");
  EXPECT_EQ(cfg->YTVaults[1].DeployBlock, 500u);
  EXPECT_EQ(cfg->DeploymentBlocks.YTLP, 900u);
  EXPECT_EQ(cfg->PollInterval, std::chrono::seconds(10));
  EXPECT_EQ(cfg->BatchSize, 9999);
}

TEST_F(RegistryTest, PoolCases) {
  struct Case {
    const char* pools;  // rows for alp_pools, or "" for none
    const char* line;   // the pool line, or nullptr for none
    const char* address;
    uint64_t block;
  } cases[] = {
      {"", "⚠️  [Scanner] 未找到 ytLP 配置\n", "", 0},
      {"('p', '', 5, 1)", "⚠️  [Scanner] 跳过 ytLP (地址未配置)\n", "", 0},
      {"('p', '0xaa', NULL, 1)", "⚠️  [Scanner] 跳过 ytLP (deploy_block 未配置)\n", "", 0},
      {"('p', '0xaa', 0, 1), ('q', '0xbb', 3, 1)",
       "⚠️  [Scanner] 跳过 ytLP (deploy_block 未配置)\n", "", 0},
      {"('p', '0xaa', 3, 2)", "⚠️  [Scanner] 未找到 ytLP 配置\n", "", 0},
      {"(NULL, '0xaa', 3, 1)", "✅ [Scanner] ytLP:  (0xaa, 部署区块: 3)\n", "0xaa", 3},
  };
  exec(kAssets);
  exec(kPools);
  for (size_t i = 0; i < std::size(cases); ++i) {
    exec("DELETE FROM alp_pools");
    if (*cases[i].pools) {
      exec(std::string("INSERT INTO alp_pools (pool_name, pool_address_bsc, deploy_block_bsc, "
                       "is_active) VALUES ") +
           cases[i].pools);
    }
    lines.clear();
    auto cfg = holders::LoadConfigFromDB(*database, 97, kBscURL);
    ASSERT_TRUE(cfg) << "case " << i << ": " << cfg.error().Message();
    ASSERT_EQ(lines.size(), 4u) << "case " << i;
    EXPECT_EQ(lines[1], "✅ [Scanner] 加载了 0 个 YT Vault\n");
    EXPECT_EQ(lines[2], cases[i].line) << "case " << i;
    EXPECT_EQ(lines[3], fmt::format("📊 [Scanner] 配置加载完成: YT Vaults=0, ytLP={}, "
                                    "RPC=wss://bsc.example.org:8546\n",
                                    cases[i].address))
        << "case " << i;
    EXPECT_EQ(cfg->YTLPAddress, cases[i].address) << "case " << i;
    EXPECT_EQ(cfg->DeploymentBlocks.YTLP, cases[i].block) << "case " << i;
  }
}

TEST_F(RegistryTest, MissingColumnsReadAsEmptyAndFailedQueriesAreWrapped) {
  // No assets table at all.
  auto cfg = holders::LoadConfigFromDB(*database, 421614, kArbURL);
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(cfg.error().Message().starts_with("failed to load assets: "))
      << cfg.error().Message();
  ASSERT_NE(cfg.error().Cause(), nullptr);

  // An assets table without the chain's columns: every vault is skipped for its address.
  exec("CREATE TABLE assets (asset_code text)");
  exec("INSERT INTO assets VALUES ('YT-A'), ('YT-B')");
  lines.clear();
  cfg = holders::LoadConfigFromDB(*database, 421614, kArbURL);
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(cfg.error().Message().starts_with("failed to load alp_pools: "));
  const std::vector<std::string> want{
      "📚 [Scanner] 从数据库加载配置 - Chain ID: 421614\n",
      "⚠️  [Scanner] 跳过 YT-A (地址未配置)\n",
      "⚠️  [Scanner] 跳过 YT-B (地址未配置)\n",
      "✅ [Scanner] 加载了 0 个 YT Vault\n",
  };
  EXPECT_EQ(lines, want);
}

TEST_F(RegistryTest, TenThousandAssetRows) {
  exec(kAssets);
  exec(kPools);
  exec("BEGIN");
  for (int i = 0; i < 10000; ++i) {
    exec(
        fmt::format("INSERT INTO assets (asset_code, contract_address_arb, deploy_block_arb) "
                    "VALUES ('{}', '0x{:040x}', {})",
                    i % 2 ? "YT-A" : "OTHER", i + 1, i + 1));
  }
  exec("COMMIT");
  auto cfg = holders::LoadConfigFromDB(*database, 421614, kArbURL);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->YTVaults.size(), 5000u);
}

}  // namespace

// The same registry rules on MariaDB, where the other application's column types decide what
// a value reads as: unsigned, signed and text deployment blocks, and NULL everywhere.
TEST(RegistryMariaDB, ColumnTypesAndNulls) {
  auto server = testsupport::TestMariaDB();
  ASSERT_TRUE(server) << "SCANNER_TEST_MARIADB_DIR is not set";
  testsupport::TempDatabase database(*server);
  orm::LogOptions quiet;
  quiet.level = orm::LogLevel::kSilent;
  auto db = orm::DB::OpenMysql(
      {server->host, server->port, server->user, server->password, database.name()}, quiet);
  ASSERT_TRUE(db) << db.error().Message();
  std::vector<std::string> lines;
  logging::SetSink([&](std::string_view e) { lines.emplace_back(e.substr(20)); });

  for (const char* sql : {
           "CREATE TABLE assets (id bigint unsigned AUTO_INCREMENT PRIMARY KEY, asset_code "
           "varchar(20), contract_address_arb varchar(42), deploy_block_arb bigint unsigned, "
           "contract_address_bsc varchar(42), deploy_block_bsc varchar(40))",
           "CREATE TABLE alp_pools (id int PRIMARY KEY, pool_name varchar(20), pool_address_arb "
           "varchar(42), deploy_block_arb bigint, is_active tinyint(1))",
           "INSERT INTO assets (asset_code, contract_address_arb, deploy_block_arb, "
           "contract_address_bsc, deploy_block_bsc) VALUES "
           "('YT-A', '0x01', 18446744073709551615, '0xb1', '77'), "
           "('YT-B', NULL, NULL, NULL, NULL), "
           "('YT-C', '0x03', 3, '0xb3', 'abc'), "
           "('YT-C', '0x04', 4, '0xb4', '-5')",
           "INSERT INTO alp_pools VALUES (1, 'neg', '0x05', -7, 1)",
       }) {
    ASSERT_TRUE((*db)->Exec(sql)) << sql;
  }
  auto arb = holders::LoadConfigFromDB(**db, 421614, "");
  ASSERT_TRUE(arb) << arb.error().Message();
  ASSERT_EQ(arb->YTVaults.size(), 3u);
  EXPECT_EQ(arb->YTVaults[0].DeployBlock, UINT64_MAX);
  EXPECT_EQ(arb->YTLPAddress, "");  // a negative block reads as none
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "⚠️  [Scanner] 跳过 ytLP (deploy_block 未配置)\n"),
            lines.end());

  auto bsc = holders::LoadConfigFromDB(**db, 97, "");
  ASSERT_TRUE(bsc) << bsc.error().Message();
  ASSERT_EQ(bsc->YTVaults.size(), 1u);  // only the text block '77' is a number
  EXPECT_EQ(bsc->YTVaults[0].Name, "YT-A");
  EXPECT_EQ(bsc->YTVaults[0].DeployBlock, 77u);

  logging::SetSink(nullptr);
}

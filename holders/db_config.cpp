/*
 * Builds the scanner's configuration for one of two supported chains from two database tables and
 * the application config. LoadConfigFromDB fetches the rows, FromRow turns each used row into a
 * struct with the columns of both chains, and the chain ID picks which address and block count. An
 * entry without a usable address or block is skipped with a warning, while an unsupported chain, a
 * missing database or a failed query ends the load with an error. common::DB has to be open before
 * the call.
 */
#include "holders/db_config.hpp"

#include <charconv>
#include <type_traits>
#include <variant>

#include "common/database.hpp"
#include "config/config.hpp"
#include "lib/log/log.hpp"
#include "lib/orm/orm.hpp"
#include "lib/rpc/rpc.hpp"

namespace holders {
namespace {

constexpr int64_t kArbitrumSepolia = 421614;
constexpr int64_t kBscTestnet = 97;
constexpr std::string_view kZeroAddress = "0x0000000000000000000000000000000000000000";

// A text column: strings as stored, numbers in decimal, NULL or a missing column as "".
std::string textColumn(const orm::Row& row, std::string_view column) {
  const orm::Value* v = row.Get(column);
  if (v == nullptr) return {};
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        // if constexpr compiles the matching branch alone, so fmt is not asked to format a
        // monostate.
        if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, std::monostate>) {
          return {};
        } else {
          return fmt::format("{}", x);
        }
      },
      *v);
}

// A deployment block: an unsigned 64-bit integer. NULL, a missing column, and anything that is
// not a whole number from 0 to 2^64-1 (negative, fractional, out of range, non-numeric text)
// read as no block, so the row is skipped with the deploy_block warning.
std::optional<uint64_t> blockColumn(const orm::Row& row, std::string_view column) {
  const orm::Value* v = row.Get(column);
  if (v == nullptr) return std::nullopt;
  if (const auto* u = std::get_if<uint64_t>(v)) return *u;
  if (const auto* i = std::get_if<int64_t>(v)) {
    // The sign is tested before the cast: -1 would become 2^64-1 and pass for a real block.
    if (*i >= 0) return static_cast<uint64_t>(*i);
    return std::nullopt;
  }
  if (const auto* s = std::get_if<std::string>(v)) {
    uint64_t n = 0;
    const char* end = s->data() + s->size();
    auto [p, ec] = std::from_chars(s->data(), end, n);
    // p == end demands that the whole text was used: "123abc" parses as 123 but stops at the a,
    // and "12.5" stops at the point. Text above 2^64-1 sets ec instead.
    if (!s->empty() && ec == std::errc() && p == end) return n;
  }
  return std::nullopt;
}

bool addressConfigured(const std::string& address) {
  return !address.empty() && address != kZeroAddress;
}

// Block 0 counts as unset, the same as no block.
bool blockConfigured(const std::optional<uint64_t>& block) {
  return block && *block != 0;
}

}  // namespace

Asset Asset::FromRow(const orm::Row& row) {
  return Asset{
      .AssetCode = textColumn(row, "asset_code"),
      .ContractAddressArb = textColumn(row, "contract_address_arb"),
      .ContractAddressBsc = textColumn(row, "contract_address_bsc"),
      .DeployBlockArb = blockColumn(row, "deploy_block_arb"),
      .DeployBlockBsc = blockColumn(row, "deploy_block_bsc"),
  };
}

ALPPool ALPPool::FromRow(const orm::Row& row) {
  return ALPPool{
      .PoolName = textColumn(row, "pool_name"),
      .PoolAddressArb = textColumn(row, "pool_address_arb"),
      .PoolAddressBsc = textColumn(row, "pool_address_bsc"),
      .DeployBlockArb = blockColumn(row, "deploy_block_arb"),
      .DeployBlockBsc = blockColumn(row, "deploy_block_bsc"),
  };
}

std::string getRPCURLForChain(int64_t chainID) {
  if (!config::AppConfig) return {};
  // Any chain but kBscTestnet gets the Arbitrum URL; LoadConfigFromDB has refused other chains
  // before it calls this.
  return chainID == kBscTestnet ? config::AppConfig->BSCTestnetRPC
                                : config::AppConfig->ArbSepoliaRPC;
}

errors::Result<Config> LoadConfigFromDB(int64_t chainID) {
  logging::Printf("📚 [Scanner] 从数据库加载配置 - Chain ID: {}", chainID);
  // Has to come first: below, arb being false is taken to mean BSC testnet, so another chain would
  // read that chain's columns.
  if (chainID != kArbitrumSepolia && chainID != kBscTestnet) {
    return errors::Fail(fmt::format("unsupported chain ID: {}", chainID));
  }
  if (common::DB == nullptr) return errors::Fail("database is not open");
  const bool arb = chainID == kArbitrumSepolia;

  auto assets = common::DB->Find(Asset::TableName(), "asset_code IN (?, ?, ?)",
                                 {std::string("YT-A"), std::string("YT-B"), std::string("YT-C")});
  if (!assets) return errors::Wrap("failed to load assets: ", assets.error());

  Config cfg;
  for (const orm::Row& row : *assets) {
    Asset asset = Asset::FromRow(row);
    const std::string& address = arb ? asset.ContractAddressArb : asset.ContractAddressBsc;
    const std::optional<uint64_t>& block = arb ? asset.DeployBlockArb : asset.DeployBlockBsc;
    if (!addressConfigured(address)) {
      logging::Printf("⚠️  [Scanner] 跳过 {} (地址未配置)", asset.AssetCode);
      continue;
    }
    if (!blockConfigured(block)) {
      logging::Printf("⚠️  [Scanner] 跳过 {} (deploy_block 未配置)", asset.AssetCode);
      continue;
    }
    // *block holds a value here because blockConfigured has refused an empty optional above.
    cfg.YTVaults.push_back(
        VaultConfig{.Name = asset.AssetCode, .Address = address, .DeployBlock = *block});
    logging::Printf("   ✓ {}: {} (部署区块: {})", asset.AssetCode, address, *block);
  }
  logging::Printf("✅ [Scanner] 加载了 {} 个 YT Vault", cfg.YTVaults.size());

  auto pools = common::DB->Find(ALPPool::TableName(), "is_active = ?", {int64_t{1}});
  if (!pools) return errors::Wrap("failed to load alp_pools: ", pools.error());
  // Having no active pool is not an error: the pool fields of cfg keep their defaults and the load
  // goes on, just as it does when no vault is left.
  if (pools->empty()) {
    logging::Print("⚠️  [Scanner] 未找到 ytLP 配置");
  } else {
    // Only the first active pool counts, even when it is unusable and a later one is not.
    ALPPool pool = ALPPool::FromRow(pools->front());
    const std::string& address = arb ? pool.PoolAddressArb : pool.PoolAddressBsc;
    const std::optional<uint64_t>& block = arb ? pool.DeployBlockArb : pool.DeployBlockBsc;
    if (!addressConfigured(address)) {
      logging::Print("⚠️  [Scanner] 跳过 ytLP (地址未配置)");
    } else if (!blockConfigured(block)) {
      logging::Print("⚠️  [Scanner] 跳过 ytLP (deploy_block 未配置)");
    } else {
      cfg.YTLPAddress = address;
      cfg.DeploymentBlocks.YTLP = *block;
      logging::Printf("✅ [Scanner] ytLP: {} ({}, 部署区块: {})", pool.PoolName, address, *block);
    }
  }

  cfg.ChainID = chainID;
  // Comes back empty when config::AppConfig is not set, which does not fail the load.
  cfg.RPCURL = getRPCURLForChain(chainID);
  cfg.PollInterval = kPollInterval;
  cfg.BatchSize = kBatchSize;
  // The log gets the redacted URL, since node URLs often carry an access key; cfg.RPCURL keeps the
  // full one.
  logging::Printf("📊 [Scanner] 配置加载完成: YT Vaults={}, ytLP={}, RPC={}", cfg.YTVaults.size(),
                  cfg.YTLPAddress, rpc::RedactURL(cfg.RPCURL));
  return cfg;
}

}  // namespace holders

/*
 * Turns the rows of two registry tables into the scan configuration for one chain. Each row is
 * first copied into a plain struct whose unreadable columns become empty text or no block, then
 * narrowed to the address and block of the requested chain, and then judged usable or not. An
 * unusable row costs only a warning and is left out, while a failed query or an unsupported chain
 * ends the load with an error. Vaults are collected in the order their rows arrive, which is also
 * the order the scanner walks them in.
 */
#include "holders/registry.hpp"

#include <charconv>
#include <utility>

#include "lib/log/log.hpp"
#include "lib/orm/orm.hpp"
#include "lib/rpc/rpc.hpp"

namespace holders {
namespace {

constexpr int64_t kArbitrumSepolia = 421614;
constexpr int64_t kBscTestnet = 97;
// A text column: strings as stored, numbers in decimal, NULL or a missing column as "". The
// registry's column types are the other application's choice.
std::string textColumn(const orm::Row& row, std::string_view column) {
  // The first fallback covers a column that cannot be read, the second a NULL.
  return row.Text(column).value_or(std::nullopt).value_or("");
}

// A deployment block: an unsigned 64-bit integer, or decimal text of one. NULL, a missing
// column, and anything that is not a whole number from 0 to 2^64-1 (negative, fractional, out
// of range, other text) read as no block, so the row is skipped with the deploy_block warning.
std::optional<uint64_t> blockColumn(const orm::Row& row, std::string_view column) {
  // A successful integer read is final even when it holds no value; the text form is tried only
  // when this read fails.
  if (auto block = row.Get<std::optional<uint64_t>>(column)) return *block;
  auto text = row.Get<std::string>(column);
  if (!text || text->empty()) return std::nullopt;
  uint64_t n = 0;
  const char* end = text->data() + text->size();
  auto [p, ec] = std::from_chars(text->data(), end, n);
  // Parsing stops at the first character that is not a digit, so both tests are needed: "12.5"
  // parses as 12 without an error but leaves p short of the end, and a number above 2^64-1 sets
  // ec.
  if (ec == std::errc() && p == end) return n;
  return std::nullopt;
}

// Why a registry entry cannot be scanned on the chain, if it cannot.
enum class Unusable { kNone, kAddress, kBlock };

// The address is judged first, so an entry lacking both address and block is reported for its
// address only.
Unusable check(const ChainEntry& entry) {
  if (entry.address.empty() || entry.address == kZeroAddress) return Unusable::kAddress;
  // Block 0 counts as unset: a stored "0" passes blockColumn as a number and is turned away here.
  if (!entry.block || *entry.block == 0) return Unusable::kBlock;
  return Unusable::kNone;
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

// The result refers to this object's own members, so it must not outlive the Asset; calling this
// on a temporary would leave dangling references.
ChainEntry Asset::OnChain(int64_t chainID) const {
  return chainID == kBscTestnet ? ChainEntry{ContractAddressBsc, DeployBlockBsc}
                                : ChainEntry{ContractAddressArb, DeployBlockArb};
}

ChainEntry ALPPool::OnChain(int64_t chainID) const {
  return chainID == kBscTestnet ? ChainEntry{PoolAddressBsc, DeployBlockBsc}
                                : ChainEntry{PoolAddressArb, DeployBlockArb};
}

errors::Result<Config> LoadConfigFromDB(orm::Session& db, int64_t chainID, std::string rpcURL) {
  logging::Printf(logging::Info({{"chain_id", chainID}}),
                  "📚 [Scanner] 从数据库加载配置 - Chain ID: {}", chainID);
  // OnChain gives the Arbitrum columns for every ID other than 97, so without this check an
  // unknown chain would be scanned with Arbitrum addresses.
  if (chainID != kArbitrumSepolia && chainID != kBscTestnet) {
    return errors::Fail(fmt::format("unsupported chain ID: {}", chainID));
  }
  auto assets = db.Find(Asset::TableName(), "asset_code IN (?, ?, ?)",
                        {std::string("YT-A"), std::string("YT-B"), std::string("YT-C")});
  if (!assets) return errors::Wrap("failed to load assets: ", assets.error());

  Config cfg;
  for (const orm::Row& row : *assets) {
    const Asset asset = Asset::FromRow(row);
    const ChainEntry entry = asset.OnChain(chainID);
    switch (check(entry)) {
      case Unusable::kAddress:
        logging::Printf(logging::Warn({{"token", logging::Outside(asset.AssetCode)}}),
                        "⚠️  [Scanner] 跳过 {} (地址未配置)",
                        logging::Outside(asset.AssetCode));
        // Goes on to the next row, whereas the break under kNone only leaves the switch and lets
        // the vault be added.
        continue;
      case Unusable::kBlock:
        logging::Printf(logging::Warn({{"token", logging::Outside(asset.AssetCode)}}),
                        "⚠️  [Scanner] 跳过 {} (deploy_block 未配置)",
                        logging::Outside(asset.AssetCode));
        continue;
      case Unusable::kNone:
        break;
    }
    // The strings are copied because entry refers into asset, which ends with this iteration. They
    // are stored raw, not passed through Outside: the scanner matches stored rows by Name and keys
    // its holder sets by Address.
    cfg.YTVaults.push_back(VaultConfig{
        .Name = asset.AssetCode, .Address = entry.address, .DeployBlock = *entry.block});
    const std::string code = logging::Outside(asset.AssetCode);
    const std::string address = logging::Outside(entry.address);
    logging::Printf(
        logging::Info({{"token", code}, {"contract", address}, {"deploy_block", *entry.block}}),
        "   ✓ {}: {} (部署区块: {})", code, address, *entry.block);
  }
  logging::Printf(logging::Info({{"vaults", cfg.YTVaults.size()}}),
                  "✅ [Scanner] 加载了 {} 个 YT Vault", cfg.YTVaults.size());

  auto pools = db.Find(ALPPool::TableName(), "is_active = ?", {int64_t{1}});
  if (!pools) return errors::Wrap("failed to load alp_pools: ", pools.error());
  // Having no active pool is not an error: YTLPAddress stays empty, and the scanner then leaves
  // out the ytLP pass.
  if (pools->empty()) {
    logging::Print(logging::Warn(), "⚠️  [Scanner] 未找到 ytLP 配置");
  } else {
    // Only the first active pool counts, even when it is unusable and a later one is not.
    const ALPPool pool = ALPPool::FromRow(pools->front());
    const ChainEntry entry = pool.OnChain(chainID);
    switch (check(entry)) {
      case Unusable::kAddress:
        logging::Print(logging::Warn(), "⚠️  [Scanner] 跳过 ytLP (地址未配置)");
        break;
      case Unusable::kBlock:
        logging::Print(logging::Warn(), "⚠️  [Scanner] 跳过 ytLP (deploy_block 未配置)");
        break;
      case Unusable::kNone:
        // Address and block are set together, so a skipped pool leaves both at their defaults.
        cfg.YTLPAddress = entry.address;
        cfg.DeploymentBlocks.YTLP = *entry.block;
        logging::Printf(logging::Info({{"token", "ytLP"},
                                       {"pool", logging::Outside(pool.PoolName)},
                                       {"contract", logging::Outside(entry.address)},
                                       {"deploy_block", *entry.block}}),
                        "✅ [Scanner] ytLP: {} ({}, 部署区块: {})", logging::Outside(pool.PoolName),
                        logging::Outside(entry.address), *entry.block);
        break;
    }
  }

  cfg.ChainID = chainID;
  // rpcURL is moved from here, so the log line below has to read cfg.RPCURL.
  cfg.RPCURL = std::move(rpcURL);
  cfg.PollInterval = kPollInterval;
  cfg.BatchSize = kBatchSize;
  logging::Printf("📊 [Scanner] 配置加载完成: YT Vaults={}, ytLP={}, RPC={}", cfg.YTVaults.size(),
                  logging::Outside(cfg.YTLPAddress), rpc::RedactURL(cfg.RPCURL));
  // Success does not mean there is something to scan: if every row was skipped, the vault list and
  // the ytLP address are both empty. Confirmations, Refresh and Reconcile still have their
  // defaults here.
  return cfg;
}

}  // namespace holders

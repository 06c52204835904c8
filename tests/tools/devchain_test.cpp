// The development chain tool against a real anvil node, a real SQLite file and the test
// MariaDB: its transfers never revert and land where it says, and the registry it writes is
// the one that the service's own loader accepts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "holders/registry.hpp"
#include "lib/eth/abi.hpp"
#include "lib/eth/jsonrpc.hpp"
#include "lib/log/log.hpp"
#include "lib/orm/orm.hpp"
#include "tests/contracts/multicall3.hpp"
#include "tests/support/chain.hpp"
#include "tests/support/mariadb.hpp"
#include "tests/support/process.hpp"
#include "tests/support/registry.hpp"
#include "tests/tools/devchain.hpp"

namespace {

using nlohmann::json;

// Blocks that hold forceTransfer logs (not mints) of `token` between `from` and `to`.
std::set<uint64_t> transferBlocks(testsupport::Anvil& anvil, const eth::Address& token,
                                  uint64_t from, uint64_t to) {
  json logs = anvil.Rpc("eth_getLogs",
                        json::array({{{"address", eth::Hex(token)},
                                      {"fromBlock", eth::Quantity(from)},
                                      {"toBlock", eth::Quantity(to)},
                                      {"topics", {eth::Hex(eth::transferEventTopic), nullptr}}}}));
  std::set<uint64_t> blocks;
  const std::string zeroTopic = eth::Hex(eth::Hash{});
  for (const json& log : logs) {
    if (log.at("topics").at(1).get<std::string>() == zeroTopic) continue;  // a mint
    blocks.insert(eth::DecodeQuantity(log.at("blockNumber")).value());
  }
  return blocks;
}

// The code at the canonical Multicall3 address, "0x" when there is none.
std::string multicall3Code(testsupport::Anvil& anvil) {
  return anvil.Rpc("eth_getCode",
                   json::array({std::string(testcontracts::kMulticall3Address), "latest"}));
}

TEST(DevchainTest, PopulatedTransfersNeverRevertAndSpreadOverTheBlocks) {
  auto anvil = testsupport::Anvil::Start();
  devchain::PopulateOptions options{
      .holders = 10, .transfers = 60, .blocks = 300, .seed = 7, .multicall3 = false};
  auto ledger = devchain::Populate(*anvil, options);
  ASSERT_TRUE(ledger) << ledger.error().Message();
  EXPECT_EQ(multicall3Code(*anvil), "0x");
  auto checked = devchain::CheckLedger(*anvil, *ledger);
  ASSERT_TRUE(checked) << checked.error().Message();

  const uint64_t afterMints = ledger->tokens.back().deployBlock + ledger->tokens.size();
  const uint64_t head = anvil->BlockNumber();
  EXPECT_EQ(head, afterMints + options.blocks);
  std::set<uint64_t> blocks;
  for (const devchain::Token& t : ledger->tokens) {
    blocks.merge(transferBlocks(*anvil, t.address, afterMints + 1, head));
  }
  // 60 transfers, one every fifth block: 60 blocks, from the first new block to the 296th.
  ASSERT_EQ(blocks.size(), 60u);
  EXPECT_EQ(*blocks.begin(), afterMints + 1);
  EXPECT_EQ(*blocks.rbegin(), afterMints + 1 + 59 * 5);

  // A burst of transfers in one block: spenders may also receive in the same block.
  std::mt19937_64 rng(3);
  auto burst = devchain::TransfersInOneBlock(*anvil, *ledger, 40, rng);
  ASSERT_TRUE(burst) << burst.error().Message();
  EXPECT_EQ(anvil->BlockNumber(), head + 1);
  checked = devchain::CheckLedger(*anvil, *ledger);
  ASSERT_TRUE(checked) << checked.error().Message();
  std::set<uint64_t> burstBlocks;
  for (const devchain::Token& t : ledger->tokens) {
    burstBlocks.merge(transferBlocks(*anvil, t.address, head + 1, head + 1));
  }
  EXPECT_FALSE(burstBlocks.empty());
}

// Bulk mints and transfers, a few per transaction so that every token takes several: the ledger
// matches the chain (read through Multicall3) at the numbered holders' addresses, every token's
// supply is what the ledger holds, all transfers are there, and the chain has its length.
TEST(DevchainTest, BulkPopulateKeepsTheLedgerTrue) {
  auto anvil = testsupport::Anvil::Start();
  devchain::PopulateOptions options{.holders = 50,
                                    .transfers = 200,
                                    .blocks = 100,
                                    .seed = 5,
                                    .multicall3 = true,
                                    .bulk = true,
                                    .perTx = 8};
  auto ledger = devchain::Populate(*anvil, options);
  ASSERT_TRUE(ledger) << ledger.error().Message();
  auto checked = devchain::CheckLedger(*anvil, *ledger);
  ASSERT_TRUE(checked) << checked.error().Message();

  ASSERT_EQ(ledger->holders.size(), options.holders);
  for (uint64_t i = 0; i < options.holders; ++i) {
    EXPECT_EQ(ledger->holders[i], testsupport::HolderAddress(i)) << "holder " << i;
  }
  for (size_t t = 0; t < ledger->tokens.size(); ++t) {
    uint64_t units = 0;
    for (uint64_t u : ledger->units[t]) units += u;
    // Holder i got 1000 of token i mod 4 only: 13, 13, 12 and 12 of the 50.
    EXPECT_EQ(units, (t < 2 ? 13u : 12u) * 1000) << ledger->tokens[t].code;
    json supply = anvil->Rpc(eth::kCall, eth::CallParams(ledger->tokens[t].address,
                                                         eth::abi::CallData("totalSupply()", {})));
    EXPECT_EQ(eth::BigEndianToDecimal(eth::FromHex(supply.get<std::string>()).value()),
              std::to_string(units) + "000000000000000000");
  }

  // One block of mints after the last deployment and 100 blocks for the transfers, which all fit
  // into the last one.
  const uint64_t head = anvil->BlockNumber();
  EXPECT_EQ(head, ledger->tokens.back().deployBlock + 1 + options.blocks);
  size_t transfers = 0;
  std::set<uint64_t> blocks;
  for (const devchain::Token& t : ledger->tokens) {
    json logs = anvil->Rpc(
        "eth_getLogs", json::array({{{"address", eth::Hex(t.address)},
                                     {"fromBlock", eth::Quantity(t.deployBlock)},
                                     {"toBlock", eth::Quantity(head)},
                                     {"topics", {eth::Hex(eth::transferEventTopic), nullptr}}}}));
    for (const json& log : logs) {
      if (log.at("topics").at(1).get<std::string>() == eth::Hex(eth::Hash{})) continue;  // a mint
      ++transfers;
      blocks.insert(eth::DecodeQuantity(log.at("blockNumber")).value());
    }
  }
  EXPECT_EQ(transfers, options.transfers);
  EXPECT_EQ(blocks, std::set<uint64_t>{head});
}

TEST(DevchainTest, SetupStoryAndActivityKeepTheLedgerTrue) {
  auto anvil = testsupport::Anvil::Start();
  auto ledger = devchain::Setup(*anvil);
  ASSERT_TRUE(ledger) << ledger.error().Message();
  EXPECT_EQ(multicall3Code(*anvil), "0x" + std::string(testcontracts::kMulticall3RuntimeHex));
  auto checked = devchain::CheckLedger(*anvil, *ledger);
  ASSERT_TRUE(checked) << checked.error().Message();

  // Read back from the chain, as `devchain activity` does, then move things about.
  auto loaded = devchain::LoadLedger(*anvil, ledger->tokens, 8);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  for (size_t t = 0; t < ledger->tokens.size(); ++t) {
    for (size_t h = 0; h < ledger->holders.size(); ++h) {
      EXPECT_EQ(loaded->units[t][h], ledger->units[t][h]) << "token " << t << " holder " << h;
    }
  }
  std::mt19937_64 rng(11);
  auto lines = devchain::Activity(*anvil, *loaded, 30, rng);
  ASSERT_TRUE(lines) << lines.error().Message();
  EXPECT_EQ(lines->size(), 30u);
  checked = devchain::CheckLedger(*anvil, *loaded);
  ASSERT_TRUE(checked) << checked.error().Message();
}

// The registry written by the tool, next to rows of the application that owns it, read by the
// service's loader: on SQLite and MariaDB, for both chains, also when written twice.
TEST(DevchainTest, ServiceLoadsTheRegistryWrittenByTheTool) {
  auto server = testsupport::TestMariaDB();
  ASSERT_TRUE(server) << "SCANNER_TEST_MARIADB_DIR is not set";
  testsupport::TempDir dir;
  std::vector<devchain::Token> tokens;
  for (size_t i = 0; i < devchain::kTokenCodes.size(); ++i) {
    tokens.push_back(
        {std::string(devchain::kTokenCodes[i]), testsupport::HolderAddress(900 + i), 100 + 10 * i});
  }
  logging::SetSink([](std::string_view) {});

  struct Case {
    bool mysql;
    int64_t chain;
  };
  const Case cases[] = {{false, 421614}, {false, 97}, {true, 421614}, {true, 97}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i);
    std::optional<testsupport::TempDatabase> tempDb;
    devchain::Database target;
    if (cases[i].mysql) {
      tempDb.emplace(*server);
      target.host = server->host;
      target.port = server->port;
      target.user = server->user;
      target.password = server->password;
      target.name = tempDb->name();
    } else {
      target.sqlitePath = (dir.path() / ("registry" + std::to_string(i) + ".db")).string();
    }
    auto db = devchain::Open(target);
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_TRUE(testsupport::CreateRegistryTables(**db));
    // The owning application's rows: another asset, and an active pool inserted first.
    ASSERT_TRUE(
        (*db)->Exec("INSERT INTO assets (asset_code, contract_address_arb, "
                    "deploy_block_arb) VALUES ('USDC', ?, 5)",
                    {eth::ChecksumAddress(testsupport::HolderAddress(1))}));
    ASSERT_TRUE(
        (*db)->Exec("INSERT INTO alp_pools (pool_name, pool_address_arb, "
                    "pool_address_bsc, deploy_block_arb, deploy_block_bsc, is_active) "
                    "VALUES ('old pool', ?, ?, 5, 5, 1)",
                    {eth::ChecksumAddress(testsupport::HolderAddress(2)),
                     eth::ChecksumAddress(testsupport::HolderAddress(2))}));
    for (int round = 0; round < 2; ++round) {
      auto written = devchain::WriteRegistry(**db, cases[i].chain, tokens);
      ASSERT_TRUE(written) << written.error().Message();
      ASSERT_TRUE(testsupport::CreateRegistryTables(**db));
    }

    auto loaded = holders::LoadConfigFromDB(**db, cases[i].chain, "http://127.0.0.1:1");
    ASSERT_TRUE(loaded) << loaded.error().Message();
    std::set<std::tuple<std::string, std::string, uint64_t>> vaults, want;
    for (const holders::VaultConfig& v : loaded->YTVaults) {
      vaults.emplace(v.Name, v.Address, v.DeployBlock);
    }
    for (size_t t = 0; t < 3; ++t) {
      want.emplace(tokens[t].code, eth::ChecksumAddress(tokens[t].address), tokens[t].deployBlock);
    }
    EXPECT_EQ(loaded->YTVaults.size(), 3u);
    EXPECT_EQ(vaults, want);
    EXPECT_EQ(loaded->YTLPAddress, eth::ChecksumAddress(tokens[3].address));
    EXPECT_EQ(loaded->DeploymentBlocks.YTLP, tokens[3].deployBlock);

    auto back = devchain::ReadRegistry(**db, cases[i].chain);
    ASSERT_TRUE(back) << back.error().Message();
    ASSERT_EQ(back->size(), tokens.size());
    for (size_t t = 0; t < tokens.size(); ++t) {
      EXPECT_EQ((*back)[t].code, tokens[t].code);
      EXPECT_EQ((*back)[t].address, tokens[t].address);
      EXPECT_EQ((*back)[t].deployBlock, tokens[t].deployBlock);
    }
    auto others = (*db)->Query("SELECT asset_code FROM assets WHERE asset_code = 'USDC'");
    ASSERT_TRUE(others);
    EXPECT_EQ(others->size(), 1u);
  }
  logging::SetSink(nullptr);
}

}  // namespace

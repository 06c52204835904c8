#pragma once
// A development chain for the demo and the benchmarks: deploys the four test tokens (YT-A, YT-B,
// YT-C and ytLP) on a local anvil node, moves their balances, and writes the contract registry
// (`assets`, `alp_pools`) that the scanner reads, into an SQLite file or a MySQL database.
//
// Balances are kept in whole tokens (10^18 base units) in a Ledger, the tool's own copy of what
// it put on the chain, so that every transfer it sends is covered by the sender's balance and
// never reverts. Nothing here throws: the anvil helpers' exceptions become error values.

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.hpp"
#include "lib/eth/eth.hpp"

namespace orm {
class DB;
}
namespace testsupport {
class Anvil;
}

namespace devchain {

/// The registry codes of the tokens: the three vaults in order, then the pool token.
inline constexpr std::array<std::string_view, 4> kTokenCodes{"YT-A", "YT-B", "YT-C", "ytLP"};

/// One deployed token as the registry lists it.
struct Token {
  std::string code;  ///< one of kTokenCodes
  eth::Address address{};
  uint64_t deployBlock = 0;
};

/// Where the registry lives: an SQLite file when `sqlitePath` is set, else a MySQL server.
struct Database {
  std::string sqlitePath;
  std::string host;
  std::string port;
  std::string user;
  std::string password;
  std::string name;
};

/// Reads "host:port:user:database" (no part may be empty or hold a colon); the password comes
/// separately so that it never appears on a command line.
errors::Result<Database> ParseMysqlTarget(std::string_view text, std::string password);

/// Opens the database with a statement log that shows failing statements only.
errors::Result<std::unique_ptr<orm::DB>> Open(const Database& target);

/// Registers `tokens` for `chainId` (421614 fills the *_arb columns, 97 the *_bsc columns):
/// replaces the `assets` rows of the vault codes and the `alp_pools` row named "ytLP", which
/// becomes the only active pool. Rows of other assets are kept.
errors::Result<void> WriteRegistry(orm::DB& db, int64_t chainId, const std::vector<Token>& tokens);

/// The registered tokens of `chainId`: the vaults in code order, then the first active pool.
/// Every address and deployment block must be set.
errors::Result<std::vector<Token>> ReadRegistry(orm::DB& db, int64_t chainId);

/// The tool's record of the balances it created, in whole tokens.
struct Ledger {
  std::vector<Token> tokens;
  std::vector<eth::Address> holders;
  std::vector<std::vector<uint64_t>> units;  ///< units[token][holder]
};

/// Deploys the four tokens and plays a short story on them: one address holds several tokens,
/// tokens are burnt, and one holder passes on everything it had. Holders are
/// testsupport::HolderAddress(1..6). With `multicall3` it first installs Multicall3 at its
/// canonical address (testsupport::Anvil::InstallMulticall3), as public chains have it.
errors::Result<Ledger> Setup(testsupport::Anvil& anvil, bool multicall3 = true);

/// A ledger of `tokens` for holders testsupport::HolderAddress(1..holderCount), read from the
/// chain (fractions of a token are dropped).
errors::Result<Ledger> LoadLedger(testsupport::Anvil& anvil, std::vector<Token> tokens,
                                  size_t holderCount);

/// Sends `count` random mints, transfers and burns between the ledger's holders, each mined in a
/// block of its own; returns one line per action for the reader.
errors::Result<std::vector<std::string>> Activity(testsupport::Anvil& anvil, Ledger& ledger,
                                                  int count, std::mt19937_64& rng);

/// The shape of a populated chain.
struct PopulateOptions {
  size_t holders = 2000;
  size_t transfers = 10000;
  uint64_t blocks = 50000;  ///< blocks that the transfers are spread over
  uint64_t seed = 1;
  bool multicall3 = true;   ///< install Multicall3 at its canonical address first
  bool everyToken = false;  ///< each holder gets all four tokens, not one
  /// Many mints and transfers per transaction (the token's bulkMint and bulkTransfer) and few
  /// blocks that hold them, instead of one transaction per transfer.
  bool bulk = false;
  /// With `bulk`: holders minted to, or transfers sent, per transaction; 0: as many as fit
  /// into half the gas limit of the latest block.
  size_t perTx = 0;
};

/// Installs Multicall3 when options.multicall3 is set, deploys the four tokens, mints 1000 of
/// one token to each holder (holder i gets token i mod 4, or every token with
/// options.everyToken; holders are testsupport::HolderAddress(i) for i below options.holders),
/// then sends options.transfers random transfers; the transfers and the empty blocks between
/// them make up options.blocks blocks.
///
/// One by one (the default), every transfer is a transaction of its own and the transfers are
/// spread evenly over the new blocks (at most 300 in a block); the receipt of the last transfer
/// is checked, CheckLedger checks everything.
///
/// With options.bulk, the mints and transfers go out in transactions of options.perTx each
/// (the token's bulkMint and bulkTransfer), as many in a block as its gas limit takes, and the
/// chain is as long as the one-by-one way makes it, in another order: the empty blocks come
/// first, right after the deployments (anvil mines an empty block in time that grows with the
/// storage it holds: next to nothing then, a second after a million mints), then the mints, then
/// the transfers in the last blocks. Each transfer transaction moves one amount (10, 50, 100,
/// 500 or 1000 tokens, so holders now and then fall to zero). Checks the tokens' totalSupply
/// after the mints and the receipt of every transfer transaction.
errors::Result<Ledger> Populate(testsupport::Anvil& anvil, const PopulateOptions& options);

/// Sends `count` (at most 300) random transfers between the ledger's holders, all mined in one
/// new block; checks every receipt.
errors::Result<void> TransfersInOneBlock(testsupport::Anvil& anvil, Ledger& ledger, size_t count,
                                         std::mt19937_64& rng);

/// Compares every ledger entry with balanceOf on the chain; the first difference is an error.
/// The balances are read in chunks through Multicall3's aggregate3 when the node has it at the
/// canonical address, else with one eth_call each.
errors::Result<void> CheckLedger(testsupport::Anvil& anvil, const Ledger& ledger);

/// Compares the scanner's rows of chain `chainId` with the ledger: every holder with a balance
/// has one row of each token it holds, with that balance (holders that have come to hold
/// nothing keep their last row, as the scanner leaves it); the first difference is an error.
errors::Result<void> CheckStoredRows(orm::DB& db, int64_t chainId, const Ledger& ledger);

}  // namespace devchain

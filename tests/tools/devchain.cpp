#include "tests/tools/devchain.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/eth/abi.hpp"
#include "lib/eth/jsonrpc.hpp"
#include "lib/eth/multicall.hpp"
#include "lib/orm/orm.hpp"
#include "tests/support/chain.hpp"

namespace devchain {

namespace {

constexpr std::string_view kPoolName = "ytLP";
constexpr std::string_view kDecimalsZeros = "000000000000000000";  // 18 decimals
// Empty blocks mined before each deployment, so that every token has a deployment block of
// its own and the scanner has blocks before it to skip.
constexpr uint64_t kBlocksBeforeDeploy = 5;
constexpr uint64_t kInitialUnits = 1000;
// Gas limit of one forceTransfer sent into a block by hand: above its worst case (a new
// recipient's storage slot), so it never runs out of gas whatever the block did before it.
constexpr uint64_t kTransferGas = 80'000;
// Transfers that fit into one block under anvil's default gas limit of 30,000,000.
constexpr size_t kMaxTransfersPerBlock = 300;
// Gas that one holder of a bulkMint may take at most: a new storage slot (22,100), the Transfer
// event (about 1,800) and the holder's address from its number (the decimal text, a hash);
// about 25,000 in practice.
constexpr uint64_t kBulkMintGas = 30'000;
// Gas that one transfer of a bulkTransfer may take at most: both addresses from their numbers,
// the sender's slot, the recipient's slot when it is new (22,100), the event and the call data
// of the two numbers.
constexpr uint64_t kBulkTransferGas = 40'000;
// Gas of a bulk transaction besides its items: the 21,000 of every transaction and the rest of
// its call data.
constexpr uint64_t kBulkTxGas = 100'000;
// Whole-token amounts of bulk transfers. Each divides the first mint of 1000, so balances stay
// multiples of 10 and a holder now and then sends all it has.
constexpr std::array<uint64_t, 5> kBulkAmounts{10, 50, 100, 500, 1000};
// Holders whose balances CheckLedger reads with one aggregate3 call: about 8,000 gas each
// (a cold account, two cold slots), so a chunk stays within the default block gas limit of
// 30,000,000 that eth_call runs under.
constexpr size_t kCheckChunk = 2000;

// Runs `body`, turning the exceptions of the anvil helpers into an error value.
template <typename F>
auto guarded(std::string_view what, F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {
    return errors::Fail(fmt::format("{}: {}", what, e.what()));
  }
}

std::string baseUnits(uint64_t units) {
  return units == 0 ? "0" : std::to_string(units) + std::string(kDecimalsZeros);
}

// Whole tokens of a balanceOf decimal text; fractions are dropped.
errors::Result<uint64_t> wholeUnits(std::string_view decimal) {
  if (decimal.size() <= kDecimalsZeros.size()) return 0;
  std::string_view whole = decimal.substr(0, decimal.size() - kDecimalsZeros.size());
  uint64_t units = 0;
  auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), units);
  if (ec != std::errc() || end != whole.data() + whole.size()) {
    return errors::Fail(
        fmt::format("balance of {} digits is beyond this tool's range", decimal.size()));
  }
  return units;
}

std::string shortAddress(const eth::Address& address) {
  std::string text = eth::ChecksumAddress(address);
  return text.substr(0, 8) + "…" + text.substr(text.size() - 4);
}

bool validChain(int64_t chainId) {
  return chainId == 421614 || chainId == 97;
}
// The registry's column suffix of a chain.
std::string_view chainSuffix(int64_t chainId) {
  return chainId == 97 ? "bsc" : "arb";
}

// ---- chain actions that keep the ledger in step (they throw, like the anvil helpers) ----

uint64_t uniform(std::mt19937_64& rng, uint64_t lo, uint64_t hi) {
  return std::uniform_int_distribution<uint64_t>(lo, hi)(rng);
}

void mint(testsupport::Anvil& anvil, Ledger& l, size_t t, size_t h, uint64_t units) {
  anvil.Mint(l.tokens[t].address, l.holders[h], baseUnits(units));
  l.units[t][h] += units;
}

void transfer(testsupport::Anvil& anvil, Ledger& l, size_t t, size_t from, size_t to,
              uint64_t units) {
  anvil.Transfer(l.tokens[t].address, l.holders[from], l.holders[to], baseUnits(units));
  l.units[t][from] -= units;
  l.units[t][to] += units;
}

void burn(testsupport::Anvil& anvil, Ledger& l, size_t t, size_t from, uint64_t units) {
  anvil.Burn(l.tokens[t].address, l.holders[from], baseUnits(units));
  l.units[t][from] -= units;
}

// A random holder with a balance of token t; nullopt when nobody has one.
std::optional<size_t> randomOwner(const std::vector<uint64_t>& units, std::mt19937_64& rng) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    size_t h = uniform(rng, 0, units.size() - 1);
    if (units[h] > 0) return h;
  }
  std::vector<size_t> owners;
  for (size_t h = 0; h < units.size(); ++h) {
    if (units[h] > 0) owners.push_back(h);
  }
  if (owners.empty()) return std::nullopt;
  return owners[uniform(rng, 0, owners.size() - 1)];
}

size_t otherHolder(size_t count, size_t from, std::mt19937_64& rng) {
  size_t to = uniform(rng, 0, count - 2);
  return to >= from ? to + 1 : to;
}

// An amount to send out of a balance: now and then all of it, so that holders also fall to zero.
uint64_t randomAmount(uint64_t balance, std::mt19937_64& rng) {
  return uniform(rng, 0, 9) == 0 ? balance : uniform(rng, 1, balance);
}

// Contract-ABI word of `units` whole tokens: units x 10^18 (at most 20 + 18 digits, so it is
// always a valid uint256).
eth::abi::Word amountWord(uint64_t units) {
  auto word = eth::abi::DecimalWord(baseUnits(units));
  return word ? *word : eth::abi::Word{};
}

// forceTransfer(from, to, amount) with a fixed gas limit. The node would otherwise estimate the
// gas on the state before the block, which a transfer earlier in the same block may have
// changed (a balance emptied and filled again costs more than one that stayed filled).
eth::Hash sendForceTransfer(testsupport::Anvil& anvil, const eth::Address& token,
                            const eth::Address& from, const eth::Address& to, uint64_t units) {
  static const auto kSelector = eth::Selector("forceTransfer(address,address,uint256)");
  const eth::Bytes data = eth::abi::CallData(
      kSelector, {eth::abi::AddressWord(from), eth::abi::AddressWord(to), amountWord(units)});
  nlohmann::json tx = {{"from", eth::Hex(anvil.Sender())},
                       {"to", eth::Hex(token)},
                       {"input", eth::Hex(data)},
                       {"gas", eth::Quantity(kTransferGas)}};
  return anvil.SendTransaction(tx);
}

// Sends `count` transfers into the node's pool (automine off), to be mined in one block. A
// holder spends only what it held before the block, so the order inside the block never
// matters: credits enter the ledger once the block is mined.
std::vector<eth::Hash> sendPendingTransfers(testsupport::Anvil& anvil, Ledger& l, size_t count,
                                            std::mt19937_64& rng) {
  struct Credit {
    size_t token, holder;
    uint64_t units;
  };
  std::vector<Credit> credits;
  std::vector<eth::Hash> sent;
  for (size_t i = 0; i < count; ++i) {
    std::optional<size_t> from;
    size_t t = uniform(rng, 0, l.tokens.size() - 1);
    for (size_t tried = 0; tried < l.tokens.size() && !from; ++tried) {
      t = (t + 1) % l.tokens.size();
      from = randomOwner(l.units[t], rng);
    }
    if (!from) throw std::runtime_error("no holder has a balance left to send");
    size_t to = otherHolder(l.holders.size(), *from, rng);
    uint64_t units = randomAmount(l.units[t][*from], rng);
    sent.push_back(
        sendForceTransfer(anvil, l.tokens[t].address, l.holders[*from], l.holders[to], units));
    l.units[t][*from] -= units;
    credits.push_back({t, to, units});
  }
  for (const Credit& c : credits) l.units[c.token][c.holder] += c.units;
  return sent;
}

// Turns automine back on however the block of work ends.
class ManualMining {
 public:
  explicit ManualMining(testsupport::Anvil& anvil) : anvil_(anvil) { anvil_.SetAutomine(false); }
  ~ManualMining() {
    try {
      anvil_.SetAutomine(true);
    } catch (const std::exception&) {
      // The node is gone; the error that ended the work says why.
    }
  }
  ManualMining(const ManualMining&) = delete;
  ManualMining& operator=(const ManualMining&) = delete;

 private:
  testsupport::Anvil& anvil_;
};

std::vector<Token> deployTokens(testsupport::Anvil& anvil) {
  anvil.SetAutomine(true);
  std::vector<Token> tokens;
  for (std::string_view code : kTokenCodes) {
    anvil.Mine(kBlocksBeforeDeploy);
    Token token{std::string(code), anvil.DeployToken(), 0};
    token.deployBlock = anvil.BlockNumber();
    tokens.push_back(std::move(token));
  }
  return tokens;
}

Ledger emptyLedger(std::vector<Token> tokens, std::vector<eth::Address> holders) {
  Ledger l;
  l.tokens = std::move(tokens);
  l.holders = std::move(holders);
  l.units.assign(l.tokens.size(), std::vector<uint64_t>(l.holders.size(), 0));
  return l;
}

// ---- bulk population: many mints or transfers per transaction ----

uint64_t latestGasLimit(testsupport::Anvil& anvil) {
  nlohmann::json block =
      anvil.Rpc(eth::kGetBlockByNumber, nlohmann::json::array({"latest", false}));
  auto limit = eth::DecodeQuantity(block.at("gasLimit"));
  if (!limit) throw std::runtime_error("latest block's gasLimit: " + limit.error().Message());
  return *limit;
}

// The items (holders minted to, transfers) of one bulk transaction and its gas limit.
struct BulkShape {
  size_t perTx = 0;
  uint64_t gas = 0;
  size_t txsPerBlock = 0;  // transactions of `gas` that fit into one block
};

// `perTx` items of `itemGas` each, or, for 0, as many as fit into half the block's gas limit;
// throws when they do not fit into a block at all.
BulkShape bulkShape(size_t perTx, uint64_t itemGas, uint64_t gasLimit) {
  if (perTx == 0) {
    const uint64_t half = gasLimit / 2;
    perTx = half > kBulkTxGas + itemGas ? static_cast<size_t>((half - kBulkTxGas) / itemGas) : 1;
  }
  BulkShape shape{perTx, kBulkTxGas + perTx * itemGas, 0};
  if (shape.gas > gasLimit) {
    throw std::runtime_error(
        fmt::format("{} items of {} gas each do not fit into a block whose gas limit is {} (anvil "
                    "--gas-limit sets it)",
                    perTx, itemGas, gasLimit));
  }
  shape.txsPerBlock = static_cast<size_t>(gasLimit / shape.gas);
  return shape;
}

// A bulk transaction to `token` with a gas limit of its own (no estimate: the node would run
// the whole transaction several times to find one).
eth::Hash sendBulk(testsupport::Anvil& anvil, const eth::Address& token, const eth::Bytes& data,
                   uint64_t gas) {
  nlohmann::json tx = {{"from", eth::Hex(anvil.Sender())},
                       {"to", eth::Hex(token)},
                       {"input", eth::Hex(data)},
                       {"gas", eth::Quantity(gas)}};
  return anvil.SendTransaction(tx);
}

std::string totalSupply(testsupport::Anvil& anvil, const eth::Address& token) {
  static const eth::Bytes kCall = eth::abi::CallData("totalSupply()", {});
  nlohmann::json reply = anvil.Rpc(eth::kCall, eth::CallParams(token, kCall));
  auto bytes = eth::DecodeBytes(reply);
  if (!bytes) throw std::runtime_error("totalSupply: " + bytes.error().Message());
  return eth::BigEndianToDecimal(*bytes);
}

// Mines `count` empty blocks, in anvil_mine calls small enough to answer within the client's
// time limit.
void mineEmpty(testsupport::Anvil& anvil, uint64_t count) {
  constexpr uint64_t kBlocksPerCall = 10'000;
  for (uint64_t left = count; left > 0;) {
    const uint64_t n = std::min(left, kBlocksPerCall);
    anvil.Mine(n);
    left -= n;
  }
}

// Sends the transactions that `send` makes, one per call until it returns false, with automine
// off: `perBlock` of them go into each new block.
template <typename Send>
void sendInBlocks(testsupport::Anvil& anvil, size_t perBlock, Send send) {
  ManualMining manual(anvil);
  size_t inBlock = 0;
  while (send()) {
    if (++inBlock == perBlock) {
      anvil.Mine(1);
      inBlock = 0;
    }
  }
  if (inBlock > 0) anvil.Mine(1);
}

// Mints kInitialUnits to the holders with bulkMint: holder numbers t, t + 4, ... of token t
// (every holder of every token with everyToken), in as few blocks as the gas limit allows. Then
// every token's totalSupply must be what the ledger says it minted: a transaction that reverted
// or ran out of gas shows there.
void bulkMints(testsupport::Anvil& anvil, Ledger& l, const PopulateOptions& options,
               const BulkShape& shape) {
  static const auto kSelector = eth::Selector("bulkMint(uint256,uint256,uint256,uint256)");
  const size_t stride = options.everyToken ? 1 : l.tokens.size();
  const size_t holders = l.holders.size();
  size_t t = 0;
  size_t first = options.everyToken ? 0 : t;
  sendInBlocks(anvil, shape.txsPerBlock, [&] {
    while (t < l.tokens.size() && first >= holders) {
      ++t;
      first = options.everyToken ? 0 : t;
    }
    if (t == l.tokens.size()) return false;
    const size_t count = std::min(shape.perTx, (holders - first + stride - 1) / stride);
    const eth::Bytes data =
        eth::abi::CallData(kSelector, {eth::abi::UintWord(first), eth::abi::UintWord(count),
                                       eth::abi::UintWord(stride), amountWord(kInitialUnits)});
    sendBulk(anvil, l.tokens[t].address, data, shape.gas);
    for (size_t i = 0; i < count; ++i) l.units[t][first + i * stride] = kInitialUnits;
    first += count * stride;
    return true;
  });
  for (size_t token = 0; token < l.tokens.size(); ++token) {
    uint64_t minted = 0;
    for (uint64_t u : l.units[token]) minted += u;
    const std::string supply = totalSupply(anvil, l.tokens[token].address);
    if (supply != baseUnits(minted)) {
      throw std::runtime_error(fmt::format("{}: totalSupply is {} after the mints, the ledger {}",
                                           l.tokens[token].code, supply, baseUnits(minted)));
    }
  }
}

// One bulkTransfer: `units` of one token from holder number from[i] to holder number to[i].
struct BulkTransfer {
  size_t token = 0;
  uint64_t units = 0;
  std::vector<uint64_t> from, to;
};

// Draws `count` transfers of one token and one amount and enters them into the ledger in the
// order that the contract makes them, so the ledger stays exact. A holder that spends in the
// transaction holds the amount at that point: the recipient of each transfer does, so once a
// first sender is found the transaction never runs dry. When nobody holds the drawn amount of
// the drawn token, the next token with 10 tokens to send is tried.
BulkTransfer drawBulkTransfer(Ledger& l, size_t count, std::mt19937_64& rng) {
  const size_t holders = l.holders.size();
  const size_t first = uniform(rng, 0, l.tokens.size() - 1);
  for (size_t tried = 0; tried < l.tokens.size(); ++tried) {
    BulkTransfer b;
    b.token = (first + tried) % l.tokens.size();
    b.units = tried == 0 ? kBulkAmounts[uniform(rng, 0, kBulkAmounts.size() - 1)] : kBulkAmounts[0];
    std::vector<uint64_t>& units = l.units[b.token];
    // Random picks first; a full scan only when they keep missing (few holders have enough).
    std::vector<size_t> candidates;
    bool scanned = false;
    auto pickSender = [&]() -> std::optional<size_t> {
      for (int attempt = 0; attempt < 64; ++attempt) {
        size_t h = uniform(rng, 0, holders - 1);
        if (units[h] >= b.units) return h;
      }
      if (!scanned) {
        for (size_t h = 0; h < holders; ++h) {
          if (units[h] >= b.units) candidates.push_back(h);
        }
        scanned = true;
      }
      while (!candidates.empty()) {
        size_t at = uniform(rng, 0, candidates.size() - 1);
        size_t h = candidates[at];
        if (units[h] >= b.units) return h;
        candidates[at] = candidates.back();
        candidates.pop_back();
      }
      return std::nullopt;
    };
    for (size_t i = 0; i < count; ++i) {
      std::optional<size_t> from = pickSender();
      if (!from) break;  // only ever before the first transfer, see above
      size_t to = otherHolder(holders, *from, rng);
      units[*from] -= b.units;
      units[to] += b.units;
      b.from.push_back(*from);
      b.to.push_back(to);
    }
    if (!b.from.empty()) return b;
  }
  throw std::runtime_error("no holder has a balance left to send");
}

// bulkTransfer(uint256[] from, uint256[] to, uint256 amount): three head words (the offsets of
// the two arrays' tails, the amount), then each array as its length and its elements.
eth::Bytes bulkTransferData(const BulkTransfer& b) {
  static const auto kSelector = eth::Selector("bulkTransfer(uint256[],uint256[],uint256)");
  const uint64_t n = b.from.size();
  eth::Bytes data = eth::abi::CallData(
      kSelector,
      {eth::abi::UintWord(3 * 32), eth::abi::UintWord((4 + n) * 32), amountWord(b.units)});
  data.reserve(data.size() + (2 + 2 * n) * 32);
  eth::abi::Append(data, eth::abi::UintWord(n));
  for (uint64_t h : b.from) eth::abi::Append(data, eth::abi::UintWord(h));
  eth::abi::Append(data, eth::abi::UintWord(n));
  for (uint64_t h : b.to) eth::abi::Append(data, eth::abi::UintWord(h));
  return data;
}

// options.transfers transfers in bulk transactions of shape.perTx, in as few new blocks as the
// gas limit allows. Checks every transaction's receipt.
void bulkTransfers(testsupport::Anvil& anvil, Ledger& l, const PopulateOptions& options,
                   const BulkShape& shape, std::mt19937_64& rng) {
  std::vector<eth::Hash> sent;
  size_t left = options.transfers;
  sendInBlocks(anvil, shape.txsPerBlock, [&] {
    if (left == 0) return false;
    const BulkTransfer bt = drawBulkTransfer(l, std::min(left, shape.perTx), rng);
    sent.push_back(sendBulk(anvil, l.tokens[bt.token].address, bulkTransferData(bt), shape.gas));
    left -= bt.from.size();
    return true;
  });
  for (const eth::Hash& tx : sent) anvil.Receipt(tx);  // mined, and did not revert
}

// The bulk way of Populate (see there): the empty blocks first, while the chain's state is
// small. anvil computes the state root afresh for every block it mines, in time that grows with
// all the storage it holds (about 1 ms per thousand slots), so an empty block costs next to
// nothing before the mints and a second after a million of them.
Ledger populateBulk(testsupport::Anvil& anvil, const PopulateOptions& options,
                    std::vector<eth::Address> holders, std::mt19937_64& rng) {
  const uint64_t gasLimit = latestGasLimit(anvil);
  const BulkShape mints = bulkShape(options.perTx, kBulkMintGas, gasLimit);
  const BulkShape transfers = bulkShape(options.perTx, kBulkTransferGas, gasLimit);
  const uint64_t transferTxs = (options.transfers + transfers.perTx - 1) / transfers.perTx;
  const uint64_t transferBlocks = (transferTxs + transfers.txsPerBlock - 1) / transfers.txsPerBlock;
  if (transferBlocks > options.blocks) {
    throw std::runtime_error(
        fmt::format("{} transfers need {} blocks under the gas limit of {}, more than --blocks",
                    options.transfers, transferBlocks, gasLimit));
  }
  Ledger l = emptyLedger(deployTokens(anvil), std::move(holders));
  mineEmpty(anvil, options.blocks - transferBlocks);
  bulkMints(anvil, l, options, mints);
  bulkTransfers(anvil, l, options, transfers, rng);
  return l;
}

// ---- reading balances ----

// Every ledger entry against aggregate3 calls of balanceOf, kCheckChunk holders at a time.
errors::Result<void> checkThroughMulticall(testsupport::Anvil& anvil, const Ledger& ledger) {
  std::vector<eth::Call3> calls;
  for (size_t t = 0; t < ledger.tokens.size(); ++t) {
    const Token& token = ledger.tokens[t];
    for (size_t first = 0; first < ledger.holders.size(); first += kCheckChunk) {
      const size_t n = std::min(kCheckChunk, ledger.holders.size() - first);
      calls.clear();
      for (size_t h = first; h < first + n; ++h) {
        calls.push_back(eth::Call3{token.address, true, eth::BalanceOfCallData(ledger.holders[h])});
      }
      auto reply = eth::DecodeBytes(
          anvil.Rpc(eth::kCall, eth::CallParams(eth::kMulticall3, eth::EncodeAggregate3(calls))));
      if (!reply) return errors::Wrap("aggregate3: ", reply.error());
      auto results = eth::DecodeAggregate3(*reply, n);
      if (!results) return errors::Wrap("aggregate3: ", results.error());
      for (size_t i = 0; i < n; ++i) {
        const eth::Call3Result& r = (*results)[i];
        const eth::Address& holder = ledger.holders[first + i];
        if (!r.success) {
          return errors::Fail(fmt::format("{} of {}: balanceOf failed: {}", token.code,
                                          eth::ChecksumAddress(holder),
                                          eth::RevertMessage(r.returnData)));
        }
        const uint64_t want = ledger.units[t][first + i];
        const eth::abi::Word wantWord = amountWord(want);
        if (!std::ranges::equal(r.returnData, wantWord)) {
          return errors::Fail(fmt::format("{} of {}: chain has {}, ledger {}", token.code,
                                          eth::ChecksumAddress(holder),
                                          eth::BigEndianToDecimal(r.returnData), baseUnits(want)));
        }
      }
    }
  }
  return {};
}

// ---- registry ----

errors::Result<Token> tokenFromRow(const orm::Row& row, std::string code) {
  auto text = row.Get<std::string>("address");
  if (!text) return std::unexpected(text.error());
  auto address = eth::ParseAddress(*text);
  if (!address || eth::IsZero(*address)) {
    return errors::Fail(fmt::format("{} has no usable address", code));
  }
  auto block = row.Get<std::optional<uint64_t>>("block");
  if (!block || !*block || **block == 0) {
    return errors::Fail(fmt::format("{}: column block holds no deployment block", code));
  }
  return Token{std::move(code), *address, **block};
}

}  // namespace

errors::Result<Database> ParseMysqlTarget(std::string_view text, std::string password) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t colon = text.find(':', start);
    parts.emplace_back(text.substr(start, colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() != 4 ||
      std::any_of(parts.begin(), parts.end(), [](const std::string& p) { return p.empty(); })) {
    return errors::Fail("a MySQL target reads host:port:user:database");
  }
  Database db;
  db.host = parts[0];
  db.port = parts[1];
  db.user = parts[2];
  db.name = parts[3];
  db.password = std::move(password);
  return db;
}

errors::Result<std::unique_ptr<orm::DB>> Open(const Database& target) {
  orm::LogOptions log;
  log.level = orm::LogLevel::kError;
  if (!target.sqlitePath.empty()) {
    std::filesystem::path parent = std::filesystem::path(target.sqlitePath).parent_path();
    std::error_code ec;
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    if (ec) return errors::Fail(fmt::format("cannot create {}: {}", parent.string(), ec.message()));
    return orm::DB::OpenSqlite({.path = target.sqlitePath}, log);
  }
  return orm::DB::OpenMysql({.host = target.host,
                             .port = target.port,
                             .user = target.user,
                             .password = target.password,
                             .database = target.name},
                            log);
}

errors::Result<void> WriteRegistry(orm::DB& db, int64_t chainId, const std::vector<Token>& tokens) {
  if (!validChain(chainId)) return errors::Fail(fmt::format("unsupported chain ID: {}", chainId));
  if (tokens.size() != kTokenCodes.size()) return errors::Fail("the registry needs four tokens");
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].code != kTokenCodes[i]) {
      return errors::Fail(fmt::format("token {} should be {}", i, kTokenCodes[i]));
    }
  }
  const std::string_view suffix = chainSuffix(chainId);
  auto exec = [&](const std::string& sql,
                  const std::vector<orm::Value>& params) -> errors::Result<void> {
    if (auto r = db.Exec(sql, params); !r) return errors::Wrap("writing the registry: ", r.error());
    return {};
  };

  if (auto r = exec(
          "DELETE FROM `assets` WHERE `asset_code` IN (?, ?, ?)",
          {std::string(kTokenCodes[0]), std::string(kTokenCodes[1]), std::string(kTokenCodes[2])});
      !r) {
    return r;
  }
  const std::string insertAsset = fmt::format(
      "INSERT INTO `assets` (`asset_code`, `name`, `decimals`, `contract_address_{0}`, "
      "`deploy_block_{0}`) VALUES (?, ?, ?, ?, ?)",
      suffix);
  for (size_t i = 0; i < 3; ++i) {
    const Token& t = tokens[i];
    if (auto r = exec(insertAsset,
                      {t.code, "YT Vault " + t.code.substr(3), int64_t{18},
                       eth::ChecksumAddress(t.address), static_cast<int64_t>(t.deployBlock)});
        !r) {
      return r;
    }
  }

  const Token& lp = tokens[3];
  if (auto r = exec("UPDATE `alp_pools` SET `is_active` = ? WHERE `pool_name` <> ?",
                    {int64_t{0}, std::string(kPoolName)});
      !r) {
    return r;
  }
  if (auto r = exec("DELETE FROM `alp_pools` WHERE `pool_name` = ?", {std::string(kPoolName)});
      !r) {
    return r;
  }
  return exec(fmt::format("INSERT INTO `alp_pools` (`pool_name`, `lp_symbol`, `pool_address_{0}`, "
                          "`deploy_block_{0}`, `is_active`) VALUES (?, ?, ?, ?, ?)",
                          suffix),
              {std::string(kPoolName), std::string(kPoolName), eth::ChecksumAddress(lp.address),
               static_cast<int64_t>(lp.deployBlock), int64_t{1}});
}

errors::Result<std::vector<Token>> ReadRegistry(orm::DB& db, int64_t chainId) {
  if (!validChain(chainId)) return errors::Fail(fmt::format("unsupported chain ID: {}", chainId));
  const std::string_view suffix = chainSuffix(chainId);
  auto assets = db.Query(
      fmt::format("SELECT `asset_code` AS `code`, `contract_address_{0}` AS `address`, "
                  "`deploy_block_{0}` AS `block` FROM `assets` WHERE `asset_code` IN (?, ?, ?)",
                  suffix),
      {std::string(kTokenCodes[0]), std::string(kTokenCodes[1]), std::string(kTokenCodes[2])});
  if (!assets) return errors::Wrap("reading assets: ", assets.error());
  auto pools = db.Query(fmt::format("SELECT `pool_address_{0}` AS `address`, `deploy_block_{0}` "
                                    "AS `block` FROM `alp_pools` WHERE `is_active` = ? LIMIT 1",
                                    suffix),
                        {int64_t{1}});
  if (!pools) return errors::Wrap("reading alp_pools: ", pools.error());

  std::vector<Token> tokens;
  for (const orm::Row& row : *assets) {
    auto code = row.Get<std::string>("code");
    if (!code) return std::unexpected(code.error());
    auto token = tokenFromRow(row, *code);
    if (!token) return std::unexpected(token.error());
    tokens.push_back(std::move(*token));
  }
  std::stable_sort(tokens.begin(), tokens.end(), [](const Token& a, const Token& b) {
    return a.code < b.code;  // "YT-A" < "YT-B" < "YT-C"
  });
  for (const orm::Row& row : *pools) {
    auto token = tokenFromRow(row, std::string(kPoolName));
    if (!token) return std::unexpected(token.error());
    tokens.push_back(std::move(*token));
  }
  if (tokens.empty()) {
    return errors::Fail(
        fmt::format("the registry lists no token for chain {} (run devchain setup)", chainId));
  }
  return tokens;
}

errors::Result<Ledger> Setup(testsupport::Anvil& anvil, bool multicall3) {
  return guarded("setup", [&]() -> errors::Result<Ledger> {
    if (multicall3) anvil.InstallMulticall3();
    std::vector<eth::Address> holders;
    for (uint64_t n = 1; n <= 6; ++n) holders.push_back(testsupport::HolderAddress(n));
    Ledger l = emptyLedger(deployTokens(anvil), std::move(holders));
    enum : size_t { kA, kB, kC, kLP };
    enum : size_t { h1, h2, h3, h4, h5, h6 };
    mint(anvil, l, kA, h1, 1000);
    mint(anvil, l, kA, h2, 500);
    transfer(anvil, l, kA, h1, h3, 200);
    mint(anvil, l, kB, h1, 800);
    mint(anvil, l, kB, h4, 300);
    burn(anvil, l, kB, h4, 100);
    mint(anvil, l, kC, h5, 400);
    transfer(anvil, l, kC, h5, h2, 400);  // h5 had YT-C once and holds none now
    mint(anvil, l, kLP, h1, 1000);
    mint(anvil, l, kLP, h6, 250);
    return l;
  });
}

errors::Result<Ledger> LoadLedger(testsupport::Anvil& anvil, std::vector<Token> tokens,
                                  size_t holderCount) {
  if (holderCount < 2) return errors::Fail("a ledger needs at least two holders");
  return guarded("reading balances", [&]() -> errors::Result<Ledger> {
    std::vector<eth::Address> holders;
    for (uint64_t n = 1; n <= holderCount; ++n) holders.push_back(testsupport::HolderAddress(n));
    Ledger l = emptyLedger(std::move(tokens), std::move(holders));
    for (size_t t = 0; t < l.tokens.size(); ++t) {
      for (size_t h = 0; h < l.holders.size(); ++h) {
        auto units = wholeUnits(anvil.BalanceOf(l.tokens[t].address, l.holders[h]));
        if (!units) return std::unexpected(units.error());
        l.units[t][h] = *units;
      }
    }
    return l;
  });
}

errors::Result<std::vector<std::string>> Activity(testsupport::Anvil& anvil, Ledger& l, int count,
                                                  std::mt19937_64& rng) {
  if (l.tokens.empty() || l.holders.size() < 2) return errors::Fail("nothing to move");
  return guarded("activity", [&]() -> errors::Result<std::vector<std::string>> {
    anvil.SetAutomine(true);
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) {
      size_t t = uniform(rng, 0, l.tokens.size() - 1);
      const std::string& code = l.tokens[t].code;
      uint64_t roll = uniform(rng, 0, 99);
      std::optional<size_t> from = randomOwner(l.units[t], rng);
      if (roll < 35 || !from) {
        size_t to = uniform(rng, 0, l.holders.size() - 1);
        uint64_t units = 10 * uniform(rng, 1, 50);
        mint(anvil, l, t, to, units);
        lines.push_back(
            fmt::format("{:<5} mint     {:>5} to {}", code, units, shortAddress(l.holders[to])));
      } else if (roll < 85) {
        size_t to = otherHolder(l.holders.size(), *from, rng);
        uint64_t units = randomAmount(l.units[t][*from], rng);
        transfer(anvil, l, t, *from, to, units);
        lines.push_back(fmt::format("{:<5} transfer {:>5} from {} to {}", code, units,
                                    shortAddress(l.holders[*from]), shortAddress(l.holders[to])));
      } else {
        uint64_t units = uniform(rng, 1, l.units[t][*from] / 2 + 1);
        burn(anvil, l, t, *from, units);
        lines.push_back(fmt::format("{:<5} burn     {:>5} from {}", code, units,
                                    shortAddress(l.holders[*from])));
      }
    }
    return lines;
  });
}

errors::Result<Ledger> Populate(testsupport::Anvil& anvil, const PopulateOptions& options) {
  if (options.holders < 2) return errors::Fail("populate needs at least two holders");
  if (!options.bulk && options.transfers > options.blocks * kMaxTransfersPerBlock) {
    return errors::Fail(
        fmt::format("at most {} transfers fit into a block", kMaxTransfersPerBlock));
  }
  return guarded("populate", [&]() -> errors::Result<Ledger> {
    if (options.multicall3) anvil.InstallMulticall3();
    std::mt19937_64 rng(options.seed);
    std::vector<eth::Address> holders;
    holders.reserve(options.holders);
    for (uint64_t i = 0; i < options.holders; ++i) holders.push_back(testsupport::HolderAddress(i));
    if (options.bulk) return populateBulk(anvil, options, std::move(holders), rng);
    Ledger l = emptyLedger(deployTokens(anvil), std::move(holders));

    const size_t stride = options.everyToken ? 1 : l.tokens.size();
    for (size_t t = 0; t < l.tokens.size(); ++t) {
      std::vector<eth::Address> recipients;
      for (size_t h = options.everyToken ? 0 : t; h < l.holders.size(); h += stride) {
        recipients.push_back(l.holders[h]);
        l.units[t][h] = kInitialUnits;
      }
      if (!recipients.empty()) {
        anvil.MintBatch(l.tokens[t].address, recipients, baseUnits(kInitialUnits));
      }
    }

    // Transfers go into `active` blocks, evenly spaced over the requested blocks.
    const uint64_t active = std::min<uint64_t>(options.transfers, options.blocks);
    const uint64_t step = active == 0 ? 0 : options.blocks / active;
    std::optional<eth::Hash> last;
    {
      ManualMining manual(anvil);
      for (uint64_t b = 0; b < active; ++b) {
        size_t n = options.transfers * (b + 1) / active - options.transfers * b / active;
        auto sent = sendPendingTransfers(anvil, l, n, rng);
        if (!sent.empty()) last = sent.back();
        anvil.Mine(step);  // the pending transfers go into the first of these blocks
      }
      if (options.blocks > active * step) anvil.Mine(options.blocks - active * step);
    }
    if (last) anvil.Receipt(*last);  // mined, and did not revert
    return l;
  });
}

errors::Result<void> TransfersInOneBlock(testsupport::Anvil& anvil, Ledger& ledger, size_t count,
                                         std::mt19937_64& rng) {
  if (ledger.tokens.empty() || ledger.holders.size() < 2) return errors::Fail("nothing to move");
  if (count > kMaxTransfersPerBlock) {
    return errors::Fail(
        fmt::format("at most {} transfers fit into a block", kMaxTransfersPerBlock));
  }
  return guarded("transfers", [&]() -> errors::Result<void> {
    std::vector<eth::Hash> sent;
    {
      ManualMining manual(anvil);
      sent = sendPendingTransfers(anvil, ledger, count, rng);
      anvil.Mine(1);
    }
    const uint64_t block = anvil.BlockNumber();
    for (const eth::Hash& tx : sent) {
      if (anvil.Receipt(tx) != block) throw std::runtime_error("a transfer missed the block");
    }
    return {};
  });
}

errors::Result<void> CheckLedger(testsupport::Anvil& anvil, const Ledger& ledger) {
  return guarded("checking balances", [&]() -> errors::Result<void> {
    const nlohmann::json code = anvil.Rpc(
        eth::kGetCode, nlohmann::json::array({eth::ChecksumAddress(eth::kMulticall3), "latest"}));
    if (code.is_string() && code.get<std::string>() != "0x") {
      return checkThroughMulticall(anvil, ledger);
    }
    for (size_t t = 0; t < ledger.tokens.size(); ++t) {
      for (size_t h = 0; h < ledger.holders.size(); ++h) {
        std::string want = baseUnits(ledger.units[t][h]);
        std::string got = anvil.BalanceOf(ledger.tokens[t].address, ledger.holders[h]);
        if (got != want) {
          return errors::Fail(fmt::format("{} of {}: chain has {}, ledger {}",
                                          ledger.tokens[t].code,
                                          eth::ChecksumAddress(ledger.holders[h]), got, want));
        }
      }
    }
    return {};
  });
}

errors::Result<void> CheckStoredRows(orm::DB& db, int64_t chainId, const Ledger& ledger) {
  auto rows = db.Query(
      "SELECT holder_address, token_type, balance FROM holder_snapshots WHERE chain_id = ?",
      {chainId});
  if (!rows) return errors::Wrap("reading holder_snapshots: ", rows.error());
  // (token code, lower-case address) -> the balances stored for it
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> stored;
  for (const orm::Row& row : *rows) {
    auto holder = row.Get<std::string>("holder_address");
    auto code = row.Get<std::string>("token_type");
    auto balance = row.Get<std::string>("balance");
    if (!holder || !code || !balance) return errors::Fail("unreadable holder_snapshots row");
    std::ranges::transform(*holder, holder->begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    stored[{*code, *holder}].push_back(*balance);
  }
  for (size_t t = 0; t < ledger.tokens.size(); ++t) {
    for (size_t h = 0; h < ledger.holders.size(); ++h) {
      if (ledger.units[t][h] == 0) continue;
      const std::string address = eth::Hex(ledger.holders[h]);
      const std::string want = baseUnits(ledger.units[t][h]);
      auto it = stored.find({ledger.tokens[t].code, address});
      const std::vector<std::string> none;
      const std::vector<std::string>& got = it == stored.end() ? none : it->second;
      if (got.size() != 1 || got[0] != want) {
        return errors::Fail(fmt::format("{} of {}: {} row(s) stored{}, the chain has {}",
                                        ledger.tokens[t].code, address, got.size(),
                                        got.empty() ? "" : " with " + got[0], want));
      }
    }
  }
  return {};
}

}  // namespace devchain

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
  if (options.transfers > options.blocks * kMaxTransfersPerBlock) {
    return errors::Fail(
        fmt::format("at most {} transfers fit into a block", kMaxTransfersPerBlock));
  }
  return guarded("populate", [&]() -> errors::Result<Ledger> {
    if (options.multicall3) anvil.InstallMulticall3();
    std::mt19937_64 rng(options.seed);
    std::vector<eth::Address> holders;
    for (uint64_t i = 0; i < options.holders; ++i) holders.push_back(testsupport::HolderAddress(i));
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

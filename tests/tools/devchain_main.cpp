// devchain: puts the test tokens on a local anvil node and registers them for the scanner.
//
//   devchain setup    --rpc URL DB [--chain ID] [--no-multicall]
//   devchain activity --rpc URL DB [--chain ID] [--count N] [--holders N] [--seed N]
//   devchain populate --rpc URL DB [--chain ID] [--holders N] [--transfers N] [--blocks N]
//                     [--seed N] [--no-multicall] [--bulk [--per-tx N]]
//
// DB is --sqlite PATH or --mysql HOST:PORT:USER:DATABASE with the password in DB_PASSWORD.
// setup and populate first place Multicall3 at its canonical address, as public chains have
// it, unless --no-multicall is given.
// populate --bulk mints and transfers with many of them per transaction (--per-tx N; by
// default as many as fit into half the latest block's gas limit) and mines the empty blocks
// between them in one request each: the way to populate hundreds of thousands of holders, on an
// anvil started with a large --gas-limit (e.g. 1000000000).
// Meant for development databases: setup and populate replace the registry rows of YT-A, YT-B,
// YT-C and the pool "ytLP", and make that pool the only active one.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "lib/orm/orm.hpp"
#include "lib/rpc/rpc.hpp"
#include "tests/contracts/multicall3.hpp"
#include "tests/support/chain.hpp"
#include "tests/support/registry.hpp"
#include "tests/tools/devchain.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: devchain setup|activity|populate --rpc URL (--sqlite PATH | --mysql "
    "HOST:PORT:USER:DATABASE) [--chain 421614|97]\n"
    "         setup:    [--no-multicall]\n"
    "         activity: [--count N] [--holders N] [--seed N]\n"
    "         populate: [--holders N] [--transfers N] [--blocks N] [--seed N] [--no-multicall]\n"
    "                   [--bulk [--per-tx N]]\n"
    "       the MySQL password is read from DB_PASSWORD\n";

struct Args {
  std::string command;
  std::map<std::string, std::string, std::less<>> options;
};

// Options that take no value.
constexpr std::string_view kFlags[] = {"no-multicall", "bulk"};

errors::Result<Args> parseArgs(int argc, char** argv) {
  if (argc < 2) return errors::Fail("no command");
  Args args{argv[1], {}};
  for (int i = 2; i < argc; ++i) {
    std::string_view name = argv[i];
    if (name.starts_with("--") &&
        std::find(std::begin(kFlags), std::end(kFlags), name.substr(2)) != std::end(kFlags)) {
      args.options[std::string(name.substr(2))] = "";
      continue;
    }
    if (!name.starts_with("--") || i + 1 >= argc) {
      return errors::Fail(fmt::format("expected --option value at {}", name));
    }
    args.options[std::string(name.substr(2))] = argv[++i];
  }
  return args;
}

errors::Result<uint64_t> number(const Args& args, std::string_view name, uint64_t fallback,
                                uint64_t max) {
  auto it = args.options.find(name);
  if (it == args.options.end()) return fallback;
  const std::string& text = it->second;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) {
    return errors::Fail(fmt::format("--{} takes a number up to {}", name, max));
  }
  return value;
}

errors::Result<devchain::Database> database(const Args& args) {
  auto sqlite = args.options.find("sqlite");
  auto mysql = args.options.find("mysql");
  if ((sqlite == args.options.end()) == (mysql == args.options.end())) {
    return errors::Fail("name the database with exactly one of --sqlite and --mysql");
  }
  if (sqlite != args.options.end()) {
    if (sqlite->second.empty()) return errors::Fail("--sqlite needs a path");
    devchain::Database db;
    db.sqlitePath = sqlite->second;
    return db;
  }
  const char* password = std::getenv("DB_PASSWORD");
  return devchain::ParseMysqlTarget(mysql->second, password == nullptr ? "" : password);
}

int fail(std::string_view message) {
  std::fprintf(stderr, "devchain: %.*s\n", static_cast<int>(message.size()), message.data());
  return 1;
}

template <typename T>
T orExit(errors::Result<T> value) {
  if (!value) {
    std::fprintf(stderr, "devchain: %s\n", value.error().Message().c_str());
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

void printTokens(const std::vector<devchain::Token>& tokens) {
  for (const devchain::Token& t : tokens) {
    fmt::print("  {:<5} {}  deployed in block {}\n", t.code, eth::ChecksumAddress(t.address),
               t.deployBlock);
  }
}

int run(const Args& args) {
  auto rpcUrl = args.options.find("rpc");
  if (rpcUrl == args.options.end()) return fail("--rpc URL is required");
  const int64_t chainId = static_cast<int64_t>(orExit(number(args, "chain", 421614, 421614)));
  if (chainId != 421614 && chainId != 97) return fail("--chain is 421614 or 97");
  const devchain::Database target = orExit(database(args));
  const std::string endpoint = rpc::RedactURL(rpcUrl->second);

  std::unique_ptr<testsupport::Anvil> anvil;
  try {
    anvil = testsupport::Anvil::Attach(rpcUrl->second);
  } catch (const std::exception& e) {
    return fail(fmt::format("no anvil node at {}: {}", endpoint, e.what()));
  }
  std::unique_ptr<orm::DB> db = orExit(devchain::Open(target));

  if (args.command == "setup" || args.command == "populate") {
    const bool multicall3 = !args.options.contains("no-multicall");
    devchain::Ledger ledger;
    if (args.command == "setup") {
      ledger = orExit(devchain::Setup(*anvil, multicall3));
    } else {
      devchain::PopulateOptions options;
      options.multicall3 = multicall3;
      options.holders = orExit(number(args, "holders", options.holders, 1'000'000));
      options.transfers = orExit(number(args, "transfers", options.transfers, 10'000'000));
      options.blocks = orExit(number(args, "blocks", options.blocks, 100'000'000));
      options.seed = orExit(number(args, "seed", options.seed, UINT64_MAX));
      options.bulk = args.options.contains("bulk");
      options.perTx = orExit(number(args, "per-tx", 0, 1'000'000));
      if (options.perTx > 0 && !options.bulk) return fail("--per-tx goes with --bulk");
      ledger = orExit(devchain::Populate(*anvil, options));
    }
    orExit(testsupport::CreateRegistryTables(*db));
    orExit(devchain::WriteRegistry(*db, chainId, ledger.tokens));
    fmt::print("Deployed on {} and registered for chain {}:\n", endpoint, chainId);
    printTokens(ledger.tokens);
    if (multicall3) fmt::print("Multicall3 at {}\n", testcontracts::kMulticall3Address);
    fmt::print("Head block: {}\n", anvil->BlockNumber());
    return 0;
  }
  // activity
  const int count = static_cast<int>(orExit(number(args, "count", 3, 10'000)));
  const size_t holders = orExit(number(args, "holders", 8, 10'000));
  std::random_device entropy;
  const uint64_t seed = orExit(number(args, "seed", entropy(), UINT64_MAX));
  std::mt19937_64 rng(seed);
  auto tokens = orExit(devchain::ReadRegistry(*db, chainId));
  devchain::Ledger ledger = orExit(devchain::LoadLedger(*anvil, std::move(tokens), holders));
  for (const std::string& line : orExit(devchain::Activity(*anvil, ledger, count, rng))) {
    fmt::print("  {}\n", line);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto args = parseArgs(argc, argv);
  if (!args) {
    std::fprintf(stderr, "devchain: %s\n%.*s", args.error().Message().c_str(),
                 static_cast<int>(kUsage.size()), kUsage.data());
    return 2;
  }
  if (args->command != "setup" && args->command != "activity" && args->command != "populate") {
    std::fprintf(stderr, "devchain: unknown command %s\n%.*s", args->command.c_str(),
                 static_cast<int>(kUsage.size()), kUsage.data());
    return 2;
  }
  try {
    return run(*args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "devchain: %s\n", e.what());
    return 1;
  }
}

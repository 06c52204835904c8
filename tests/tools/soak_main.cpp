// soak: the service under everyday faults for a while, then the table checked against the chain.
//
// A private MariaDB server and a local anvil node; three test tokens (YT-A, YT-B, ytLP) with
// holders; two instances of the service on the chain (one writes, one waits). Every second one
// block of random transfers, mints and burns is mined, and now and then a fault is injected: a
// reorganisation of 1 to 5 blocks (anvil_reorg), a holder whose balanceOf reverts (poisoned, later
// cured), the writer killed and started again, the database server restarted. When the time is
// up the faults stop, every poisoned holder is cured, and once a tick has run after the last
// block every row is compared with balanceOf at the block that the progress names, and every
// holder with a balance there must have a row. One table is printed; the exit status is 0 only
// when no row is wrong and no holder is missing.
//
//   soak [--seconds N] [--seed S]   (N: 600 by default)

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/eth/eth.hpp"
#include "lib/orm/orm.hpp"
#include "tests/support/chain.hpp"
#include "tests/support/mariadb.hpp"
#include "tests/support/process.hpp"
#include "tests/support/registry.hpp"
#include "tests/support/service.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::Anvil;
using testsupport::Process;

constexpr int64_t kChain = 421614;
constexpr uint64_t kGenesis = 5'000'000;
constexpr std::string_view kPolling = "⏰ 开始轮询";
constexpr std::string_view kTickDone = "✓ Incremental scan completed in ";

struct Token {
  std::string code;
  eth::Address address{};
  uint64_t deployBlock = 0;
};

class Soak {
 public:
  Soak(std::chrono::seconds length, uint64_t seed) : length_(length), random_(seed) {}

  int Run() {
    start();
    const auto end = std::chrono::steady_clock::now() + length_;
    auto nextKill = std::chrono::steady_clock::now() + 45s;
    auto nextDbRestart = std::chrono::steady_clock::now() + 70s;
    while (std::chrono::steady_clock::now() < end) {
      // A step that the node refuses (a transaction that reverts, a receipt that does not come
      // in time on a busy machine) is counted and skipped: the service's faults are the point.
      try {
        block();
        const int dice = pick(100);
        if (dice < 8) {
          reorganise();
        } else if (dice < 14) {
          poison();
        } else if (dice < 20) {
          cure();
        }
      } catch (const std::runtime_error& e) {
        fmt::print(stderr, "soak: a step was skipped: {}\n", e.what());
        ++faults_["steps the node refused (skipped)"];
        anvil_->SetAutomine(true);
      }
      if (std::chrono::steady_clock::now() > nextKill) {
        killWriter();
        nextKill = std::chrono::steady_clock::now() + 45s + std::chrono::seconds(pick(30));
      }
      if (std::chrono::steady_clock::now() > nextDbRestart) {
        restartDatabase();
        nextDbRestart = std::chrono::steady_clock::now() + 70s + std::chrono::seconds(pick(40));
      }
      keepTwoInstances();
      std::this_thread::sleep_for(1s);
    }
    return check();
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  const Token& anyToken() { return tokens_[static_cast<size_t>(pick(3))]; }
  eth::Address anyone() {
    if (pick(10) == 0 || people_.size() < 5) {
      people_.push_back(testsupport::HolderAddress(++lastHolder_));
      return people_.back();
    }
    return people_[static_cast<size_t>(pick(static_cast<int>(people_.size())))];
  }

  void start() {
    server_ = std::make_unique<testsupport::MariaDBServer>(dir_.path() / "mariadb");
    database_ = std::make_unique<testsupport::TempDatabase>(server_->server());
    const auto& s = server_->server();
    env_ = {{"DB_TYPE", "mysql"},        {"DB_HOST", s.host},
            {"DB_PORT", s.port},         {"DB_USER", s.user},
            {"DB_PASSWORD", s.password}, {"DB_NAME", database_->name()},
            {"CHAIN_ID", "421614"},      {"POLL_INTERVAL", "1s"},
            {"LEASE_SECONDS", "3"},      {"STARTUP_RETRY_SECONDS", "60"}};
    testsupport::AnvilOptions o;
    o.genesisNumber = kGenesis;
    anvil_ = Anvil::Start(o);
    anvil_->InstallMulticall3();
    env_["ARB_SEPOLIA_RPC"] = anvil_->HttpUrl();
    for (std::string code : {"YT-A", "YT-B", "ytLP"}) {
      const eth::Address a = anvil_->DeployToken();
      tokens_.push_back(Token{code, a, anvil_->BlockNumber()});
    }
    for (int i = 0; i < 20; ++i) anvil_->Mint(anyToken().address, anyone(), 1000);
    writeRegistry();
    for (int i = 0; i < 2; ++i) services_.push_back(startService());
    if (!services_[0]->WaitForStderr(std::string(kPolling), 120s) &&
        !services_[1]->WaitForStderr(std::string(kPolling), 1s)) {
      throw std::runtime_error("no instance started polling:\n" + services_[0]->Stderr());
    }
  }

  void writeRegistry() {
    auto db = open();
    if (auto r = testsupport::CreateRegistryTables(*db); !r)
      throw std::runtime_error(r.error().Message());
    int64_t id = 1;
    for (size_t i = 0; i < 2; ++i) {
      auto r = db->Exec(
          "INSERT INTO assets (id, asset_code, contract_address_arb, deploy_block_arb) VALUES "
          "(?, ?, ?, ?)",
          {id++, tokens_[i].code, eth::Hex(tokens_[i].address), tokens_[i].deployBlock});
      if (!r) throw std::runtime_error(r.error().Message());
    }
    auto r = db->Exec(
        "INSERT INTO alp_pools (id, pool_name, pool_address_arb, deploy_block_arb, is_active) "
        "VALUES (1, 'ytLP pool', ?, ?, 1)",
        {eth::Hex(tokens_[2].address), tokens_[2].deployBlock});
    if (!r) throw std::runtime_error(r.error().Message());
  }

  std::unique_ptr<orm::DB> open() {
    const auto& s = server_->server();
    auto db = orm::DB::OpenMysql({s.host, s.port, s.user, s.password, database_->name()},
                                 orm::LogOptions{.sink = [](std::string_view) {}});
    if (!db) throw std::runtime_error(db.error().Message());
    return std::move(*db);
  }

  // The ticks that `service` completed, counted before it is replaced.
  static size_t ticksOf(const Process& service) {
    const std::string log = service.Stderr();
    size_t n = 0;
    for (size_t p = log.find(kTickDone); p != std::string::npos; p = log.find(kTickDone, p + 1)) {
      ++n;
    }
    return n;
  }

  std::unique_ptr<Process> startService() {
    return std::make_unique<Process>(testsupport::ScannerOptions(dir_.path(), env_));
  }

  // One block of 1 to 4 random transfers, mints and burns.
  void block() {
    anvil_->SetAutomine(false);
    const int n = 1 + pick(4);
    for (int i = 0; i < n; ++i) {
      const Token& t = anyToken();
      const eth::Address who = anyone();
      switch (pick(3)) {
        case 0:
          anvil_->Mint(t.address, who, static_cast<uint64_t>(1 + pick(500)));
          break;
        case 1:
          anvil_->Transfer(t.address, anyone(), who, static_cast<uint64_t>(pick(300)));
          break;
        default:
          // Burns within what the holder has: forceTransfer to the zero address would revert
          // for more, so a holder without tokens is skipped.
          // A poisoned holder's balanceOf reverts (a reorganisation may have dropped its poison
          // or its cure, so the set is only a guess): no burn then.
          try {
            if (anvil_->BalanceOf(t.address, who) != "0") anvil_->Burn(t.address, who, 1);
          } catch (const std::runtime_error&) {
          }
      }
    }
    anvil_->Mine(1);
    anvil_->SetAutomine(true);
    ++faults_["blocks mined"];
  }

  void reorganise() {
    const uint64_t depth = static_cast<uint64_t>(1 + pick(5));
    json txs = json::array();
    for (int i = 0; i < 1 + pick(3); ++i) {
      const Token& t = anyToken();
      txs.push_back(json::array({anvil_->ForceTransferTx(t.address, people_[0], anyone(), 1),
                                 pick(static_cast<int>(depth))}));
    }
    anvil_->Rpc("anvil_reorg", json::array({depth, txs}));
    ++faults_[fmt::format("reorganisation, depth {}", depth)];
  }

  void poison() {
    const Token& t = anyToken();
    const eth::Address who = anyone();
    anvil_->Poison(t.address, who);
    poisoned_.insert({t.address, who});
    ++faults_["holder poisoned"];
  }

  void cure() {
    if (poisoned_.empty()) return;
    auto it = poisoned_.begin();
    std::advance(it, pick(static_cast<int>(poisoned_.size())));
    anvil_->Cure(it->first, it->second);
    poisoned_.erase(it);
    ++faults_["holder cured"];
  }

  void killWriter() {
    for (auto& s : services_) {
      if (s->Stderr().rfind(std::string(kPolling)) == std::string::npos) continue;
      s->Signal(SIGKILL);
      (void)s->Wait(10s);
      ticks_ += ticksOf(*s);
      s = startService();
      ++faults_["writer killed and started again"];
      return;
    }
  }

  void restartDatabase() {
    if (server_->Pause().status != 0) throw std::runtime_error("the database did not stop");
    std::this_thread::sleep_for(std::chrono::seconds(2 + pick(4)));
    if (server_->Resume().status != 0) throw std::runtime_error("the database did not come back");
    ++faults_["database restarted"];
  }

  // An instance that ended (its start failed while the database was away) is started again.
  void keepTwoInstances() {
    for (auto& s : services_) {
      if (s->Running()) continue;
      ticks_ += ticksOf(*s);
      s = startService();
      ++faults_["instance that ended started again"];
    }
  }

  uint64_t progress(orm::DB& db) {
    auto r = db.Query("SELECT last_scanned_block FROM scanner_state WHERE chain_id = ?", {kChain});
    if (!r || r->empty()) return 0;
    auto v = r->front().Get<uint64_t>("last_scanned_block");
    return v ? *v : 0;
  }

  // balanceOf(holder) of `token` at `block`, as decimal text.
  std::string balanceAt(const eth::Address& token, const eth::Address& holder, uint64_t block) {
    const json call = {{"to", eth::Hex(token)},
                       {"input", eth::Hex(eth::BalanceOfCallData(holder))}};
    const json reply = anvil_->Rpc("eth_call", json::array({call, eth::Quantity(block)}));
    auto bytes = eth::FromHex(reply.get<std::string>());
    if (!bytes) throw std::runtime_error(bytes.error().Message());
    return eth::BigEndianToDecimal(*bytes);
  }

  int check() {
    // The faults stop: every holder answers again, one last block, and a tick after it.
    // A reorganisation may have dropped a cure, so every holder of every token is cured.
    anvil_->SetAutomine(false);
    for (const Token& t : tokens_) {
      for (const eth::Address& who : people_) anvil_->Cure(t.address, who);
    }
    anvil_->Mine(1);
    anvil_->SetAutomine(true);
    poisoned_.clear();
    const uint64_t head = anvil_->BlockNumber();
    auto db = open();
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    while (progress(*db) != head && std::chrono::steady_clock::now() < deadline) {
      keepTwoInstances();
      std::this_thread::sleep_for(500ms);
    }
    std::this_thread::sleep_for(3s);  // one more tick, with nothing new
    const uint64_t at = progress(*db);
    size_t ticks = ticks_;
    for (const auto& s : services_) ticks += ticksOf(*s);
    size_t rowsChecked = 0, rowsWrong = 0, missing = 0;
    auto rows = db->Query(
        "SELECT holder_address, token_address, balance FROM holder_snapshots WHERE chain_id = ?",
        {kChain});
    if (!rows) throw std::runtime_error(rows.error().Message());
    std::set<std::pair<std::string, std::string>> stored;
    for (const orm::Row& row : *rows) {
      const std::string holder = row.Get<std::string>("holder_address").value_or("");
      const std::string token = row.Get<std::string>("token_address").value_or("");
      const std::string balance = row.Get<std::string>("balance").value_or("");
      auto h = eth::ParseAddress(holder);
      auto t = eth::ParseAddress(token);
      ++rowsChecked;
      if (!h || !t || balanceAt(*t, *h, at) != balance) {
        ++rowsWrong;
        fmt::print(stderr, "wrong row: {} {} {}\n", token, holder, balance);
      }
      stored.insert({eth::Hex(*t), eth::ChecksumAddress(*h)});
    }
    for (const Token& t : tokens_) {
      for (const eth::Address& who : people_) {
        if (balanceAt(t.address, who, at) == "0") continue;
        if (!stored.contains({eth::Hex(t.address), eth::ChecksumAddress(who)})) {
          ++missing;
          fmt::print(stderr, "missing row: {} {}\n", t.code, eth::ChecksumAddress(who));
        }
      }
    }
    fmt::print("| what | count |\n|---|---:|\n");
    for (const auto& [what, n] : faults_) fmt::print("| {} | {} |\n", what, n);
    fmt::print("| ticks completed (with new blocks) | {} |\n", ticks);
    fmt::print("| progress block (head {}) | {} |\n", head, at);
    fmt::print("| rows checked | {} |\n", rowsChecked);
    fmt::print("| rows wrong | {} |\n", rowsWrong);
    fmt::print("| holders missing | {} |\n", missing);
    for (auto& s : services_) s->Signal(SIGTERM);
    for (auto& s : services_) (void)s->Wait(30s);
    return rowsWrong == 0 && missing == 0 && at == head ? 0 : 1;
  }

  std::chrono::seconds length_;
  std::mt19937_64 random_;
  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::MariaDBServer> server_;
  std::unique_ptr<testsupport::TempDatabase> database_;
  std::unique_ptr<Anvil> anvil_;
  std::map<std::string, std::optional<std::string>> env_;
  std::vector<Token> tokens_;
  std::vector<eth::Address> people_;
  uint32_t lastHolder_ = 0;
  std::set<std::pair<eth::Address, eth::Address>> poisoned_;
  std::vector<std::unique_ptr<Process>> services_;
  std::map<std::string, uint64_t> faults_;
  size_t ticks_ = 0;  // ticks completed by the instances replaced so far
};

}  // namespace

int main(int argc, char** argv) {
  std::chrono::seconds length(600);
  uint64_t seed = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      length = std::chrono::seconds(std::strtoll(argv[++i], nullptr, 10));
    } else if (arg == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else {
      fmt::print(stderr, "usage: soak [--seconds N] [--seed S]\n");
      return 2;
    }
  }
  try {
    return Soak(length, seed).Run();
  } catch (const std::exception& e) {
    fmt::print(stderr, "soak: {}\n", e.what());
    return 1;
  }
}

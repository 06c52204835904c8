#pragma once
// A local anvil node for tests, benchmarks and the demo: started on a free loopback port (or an
// already running one attached by URL), with helpers that deploy the test token
// (tests/contracts/TestToken.sol), move its balances and install Multicall3.
//
// Every helper throws std::runtime_error with the method and the node's message when the node
// refuses a request or a transaction reverts, so a test fails at the line that went wrong.
// Transactions are sent from the node's first unlocked account. While automine is on (anvil's
// default) each transaction is mined at once in a block of its own; with SetAutomine(false) they
// wait in the pool until Mine() puts them all into one block.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lib/eth/eth.hpp"

namespace rpc {
class Client;
}

namespace testsupport {

class Process;

/// How to start anvil.
struct AnvilOptions {
  std::optional<int64_t> chainId;  ///< --chain-id; anvil's default (31337) when unset
  /// --number: the genesis block's number. Blocks below it do not exist (no logs, no header),
  /// so a scan can span many blocks without mining them: anvil_mine costs more per block the
  /// longer the chain is (about 1 ms per block at first, several ms after a few thousand).
  std::optional<uint64_t> genesisNumber;
  /// The anvil binary; empty: SCANNER_TEST_ANVIL, else <source dir>/.tools/node_modules/.bin/anvil.
  std::filesystem::path binary;
  std::vector<std::string> extraArgs;  ///< more command-line arguments
  /// --port on 127.0.0.1; a free port when unset. A node restarted with the same port and
  /// --state file comes back where its clients left it.
  std::optional<int> port;
};

/// A transaction sent by the helpers.
struct Tx {
  eth::Hash hash{};
  uint64_t blockNumber = 0;  ///< the block that holds it; 0 while it waits (automine off)
};

/// A running anvil node and a JSON-RPC connection to it.
class Anvil {
 public:
  /// Starts anvil on a free 127.0.0.1 port and waits until it answers; stopped on destruction.
  static std::unique_ptr<Anvil> Start(const AnvilOptions& options = {});
  /// Uses an anvil that already runs at `httpUrl` (http://host:port); it is left running.
  static std::unique_ptr<Anvil> Attach(std::string_view httpUrl);
  ~Anvil();
  Anvil(const Anvil&) = delete;
  Anvil& operator=(const Anvil&) = delete;

  /// Stops a node that Start() started with SIGTERM and waits for its exit, so that it writes
  /// the file of --state or --dump-state; throws when it does not end within 30 s. Only the
  /// destructor may be called afterwards.
  void Stop();

  /// http://127.0.0.1:<port>
  const std::string& HttpUrl() const { return httpUrl_; }
  /// ws://127.0.0.1:<port> (anvil serves both on one port)
  const std::string& WsUrl() const { return wsUrl_; }

  /// One JSON-RPC request; returns its result.
  nlohmann::json Rpc(std::string_view method, const nlohmann::json& params);

  /// Sends the transaction object `tx` as it is (eth_sendTransaction) and returns its hash
  /// without waiting for a block.
  eth::Hash SendTransaction(const nlohmann::json& tx);

  /// The account that sends the helpers' transactions.
  const eth::Address& Sender() const { return sender_; }

  /// Deploys a new test token and returns its address (needs automine on).
  eth::Address DeployToken();
  /// Mints `amount` (decimal text, up to 2^256 - 1) to `to`: Transfer from the zero address.
  Tx Mint(const eth::Address& token, const eth::Address& to, std::string_view amount);
  Tx Mint(const eth::Address& token, const eth::Address& to, uint64_t amount) {
    return Mint(token, to, std::to_string(amount));
  }
  /// Burns `amount` of `from`'s tokens: Transfer to the zero address.
  Tx Burn(const eth::Address& token, const eth::Address& from, std::string_view amount);
  /// Makes the token's balanceOf(holder) revert from now on (the test token's poison).
  Tx Poison(const eth::Address& token, const eth::Address& holder);
  /// Ends the poison of `holder`: balanceOf answers again.
  Tx Cure(const eth::Address& token, const eth::Address& holder);
  /// Sets `holder`'s balance to `amount` without a Transfer event, as rebasing tokens do.
  Tx Rebase(const eth::Address& token, const eth::Address& holder, uint64_t amount);
  Tx Burn(const eth::Address& token, const eth::Address& from, uint64_t amount) {
    return Burn(token, from, std::to_string(amount));
  }
  /// Moves `amount` from any `from` to `to` (the token's forceTransfer).
  Tx Transfer(const eth::Address& token, const eth::Address& from, const eth::Address& to,
              std::string_view amount);
  Tx Transfer(const eth::Address& token, const eth::Address& from, const eth::Address& to,
              uint64_t amount) {
    return Transfer(token, from, to, std::to_string(amount));
  }
  /// Mints `amount` to each of `to` (one Transfer each), in transactions of at most 500
  /// recipients so that each fits into a block.
  std::vector<Tx> MintBatch(const eth::Address& token, const std::vector<eth::Address>& to,
                            std::string_view amount);
  /// The transaction object (not sent) of the token's forceTransfer(from, to, amount) from
  /// Sender(): for the replacement blocks of anvil_reorg.
  nlohmann::json ForceTransferTx(const eth::Address& token, const eth::Address& from,
                                 const eth::Address& to, uint64_t amount) const;
  /// The token's balanceOf(holder) at the latest block, as decimal text.
  std::string BalanceOf(const eth::Address& token, const eth::Address& holder);

  /// The latest block number.
  uint64_t BlockNumber();
  /// The timestamp of block `number`, in Unix seconds.
  int64_t BlockTimestamp(uint64_t number);
  /// Mines `count` blocks at once (anvil_mine); pending transactions go into the first.
  void Mine(uint64_t count = 1);
  /// Turns mining of each transaction on arrival on or off (evm_setAutomine).
  void SetAutomine(bool on);
  /// Places the runtime code of our Multicall3 (tests/contracts/Multicall3.sol) at the canonical
  /// address 0xcA11bde05977b3631167028862bE2a173976CA11 (anvil_setCode), so that bulk reads
  /// find aggregate3 there as on public chains. Mines no block.
  void InstallMulticall3();
  /// The timestamp that the next mined block gets (evm_setNextBlockTimestamp).
  void SetNextBlockTimestamp(int64_t unixSeconds);
  /// The block of a mined transaction, waiting up to 30 s for it; throws when it stays pending
  /// or unknown, or when it reverted.
  uint64_t Receipt(const eth::Hash& tx);

 private:
  Anvil() = default;
  void connect(const std::string& httpUrl);
  Tx send(const eth::Address& to, const eth::Bytes& data);
  nlohmann::json awaitReceipt(const std::string& txHash);

  std::unique_ptr<Process> process_;
  std::unique_ptr<rpc::Client> client_;
  std::string httpUrl_;
  std::string wsUrl_;
  eth::Address sender_{};
  bool automine_ = true;
};

/// A distinct, random-looking address for holder number `n` (the same for the same n).
eth::Address HolderAddress(uint64_t n);

}  // namespace testsupport

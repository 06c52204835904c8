/*
 * Starts or attaches to an anvil node and drives it over JSON-RPC, turning each failed result into
 * an exception. Start launches a process and retries connect until the node answers; Attach only
 * connects. The token helpers encode call data and pass it to send, which submits it from the
 * node's first account and, while automine is on, waits for the receipt. The automine_ flag must
 * match the node's real mode, because it decides whether that wait takes place.
 */
#include "tests/support/chain.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "lib/eth/abi.hpp"
#include "lib/eth/jsonrpc.hpp"
#include "lib/rpc/rpc.hpp"
#include "tests/contracts/multicall3.hpp"
#include "tests/contracts/test_token.hpp"
#include "tests/support/process.hpp"

namespace testsupport {

using nlohmann::json;

namespace {

constexpr size_t kMintBatchChunk = 500;

// An explicit path wins, then the environment variable, then the copy under the source directory.
// A variable that is set but empty counts as unset.
std::filesystem::path anvilBinary(const AnvilOptions& options) {
  if (!options.binary.empty()) return options.binary;
  if (const char* env = std::getenv("SCANNER_TEST_ANVIL"); env != nullptr && *env != '\0') {
    return env;
  }
  return SourceDir() / ".tools" / "node_modules" / ".bin" / "anvil";
}

// A uint256 word of a decimal amount; a text that is not one throws.
eth::abi::Word amountWord(std::string_view decimal) {
  auto word = eth::abi::DecimalWord(decimal);
  if (!word) throw std::invalid_argument("amount: " + word.error().Message());
  return *word;
}

// Moves the value out of a successful result; a failed one becomes a std::runtime_error that
// begins with `what`, usually the RPC method. Start relies on this exception type to retry.
template <typename T>
T orThrow(errors::Result<T> value, std::string_view what) {
  if (!value) throw std::runtime_error(std::string(what) + ": " + value.error().Message());
  return std::move(*value);
}

std::string textOf(const json& value, std::string_view what) {
  if (!value.is_string()) throw std::runtime_error(std::string(what) + ": not a string");
  return value.get<std::string>();
}

eth::Address addressOf(const json& value, std::string_view what) {
  return orThrow(eth::ParseAddress(textOf(value, what)), what);
}

// A 32-byte hash: "0x" and 64 hexadecimal digits.
eth::Hash hashOf(const json& value, std::string_view what) {
  eth::Bytes bytes = orThrow(eth::FromHex(textOf(value, what)), what);
  eth::Hash hash{};
  // The size must be checked before the copy, which would write past the fixed-size array if the
  // text held more than 32 bytes.
  if (bytes.size() != hash.size()) throw std::runtime_error(std::string(what) + ": not a hash");
  std::copy(bytes.begin(), bytes.end(), hash.begin());
  return hash;
}

}  // namespace

// Makes up to three launches, each polled until it answers, exits or uses up its 60 seconds. Only
// a process that exited on a port chosen here leads to another launch.
std::unique_ptr<Anvil> Anvil::Start(const AnvilOptions& options) {
  std::filesystem::path binary = anvilBinary(options);
  if (!std::filesystem::exists(binary)) {
    throw std::runtime_error("anvil not found at " + binary.string() +
                             " (run scripts/install-deps or set SCANNER_TEST_ANVIL)");
  }
  std::string lastOutput;
  // The free port can be taken by someone else before anvil binds it: try a few.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Chosen anew in each attempt, so a port lost to another program is not simply tried again.
    std::string port = std::to_string(options.port ? *options.port : FreePort());
    ProcessOptions po;
    po.argv = {binary.string(), "--host", "127.0.0.1", "--port", port, "--quiet"};
    if (options.chainId) {
      po.argv.insert(po.argv.end(), {"--chain-id", std::to_string(*options.chainId)});
    }
    if (options.genesisNumber) {
      po.argv.insert(po.argv.end(), {"--number", std::to_string(*options.genesisNumber)});
    }
    po.argv.insert(po.argv.end(), options.extraArgs.begin(), options.extraArgs.end());

    // The constructor is private, so std::make_unique cannot call it. The object belongs to this
    // attempt and takes its process with it when the attempt fails.
    std::unique_ptr<Anvil> anvil(new Anvil());
    anvil->process_ = std::make_unique<Process>(po);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Watching the process as well as the clock ends the wait early when anvil exits at once, for
    // example because the port is taken.
    while (anvil->process_->Running() && std::chrono::steady_clock::now() < deadline) {
      try {
        anvil->connect("http://127.0.0.1:" + port);
        return anvil;
      } catch (const std::runtime_error&) {
        // connect throws until the node listens and answers, so a failure here means "not yet" and
        // is tried again after 50 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    // Must be read before the end of this iteration, where the Anvil object and its process are
    // destroyed.
    lastOutput = anvil->process_->Stderr() + anvil->process_->Stdout();
    // Up but not answering, or bound to a port of the caller's: another try will not help.
    if (anvil->process_->Running() || options.port) break;
  }
  throw std::runtime_error("anvil did not start: " + lastOutput);
}

// process_ stays null, which is how Stop tells an attached node from a started one. The automine
// mode is asked for because a running node may have been switched already.
std::unique_ptr<Anvil> Anvil::Attach(std::string_view httpUrl) {
  std::unique_ptr<Anvil> anvil(new Anvil());
  anvil->connect(std::string(httpUrl));
  anvil->automine_ = anvil->Rpc("anvil_getAutomine", json::array()).get<bool>();
  return anvil;
}

// Defined here because the header only forward-declares Process and rpc::Client, and the
// unique_ptr members need the complete types to delete them.
Anvil::~Anvil() = default;

void Anvil::Stop() {
  if (!process_) throw std::runtime_error("Stop: this node was attached, not started");
  // Closes our connection before the node is told to end. From here on client_ is null, so no
  // request can be made any more.
  client_.reset();
  process_->Signal(SIGTERM);
  if (!process_->Wait(std::chrono::seconds(30))) {
    throw std::runtime_error("anvil did not stop within 30 s");
  }
}

// Opens the connection and asks for the sending account; throws while the node does not answer.
void Anvil::connect(const std::string& httpUrl) {
  client_ = orThrow(rpc::Client::Dial(httpUrl), "connect to " + rpc::RedactURL(httpUrl));
  // This first request also proves that the node answers, which Start depends on to know when it
  // is ready.
  json accounts = Rpc("eth_accounts", json::array());
  if (!accounts.is_array() || accounts.empty()) {
    throw std::runtime_error("the node has no unlocked account");
  }
  sender_ = addressOf(accounts[0], "eth_accounts");
  httpUrl_ = httpUrl;
  wsUrl_ = httpUrl.starts_with("https://")  ? "wss://" + httpUrl.substr(8)
           : httpUrl.starts_with("http://") ? "ws://" + httpUrl.substr(7)
                                            : httpUrl;
}

json Anvil::Rpc(std::string_view method, const json& params) {
  return orThrow(client_->Call(method, params), method);
}

eth::Hash Anvil::SendTransaction(const json& tx) {
  return hashOf(Rpc("eth_sendTransaction", json::array({tx})), "eth_sendTransaction");
}

// With automine on, waiting for the receipt makes a reverted transaction throw here. With it off,
// blockNumber stays 0 and a revert shows only if the caller asks for Receipt after mining.
Tx Anvil::send(const eth::Address& to, const eth::Bytes& data) {
  json tx = {{"from", eth::Hex(sender_)}, {"to", eth::Hex(to)}, {"input", eth::Hex(data)}};
  Tx out;
  out.hash = SendTransaction(tx);
  if (automine_) out.blockNumber = Receipt(out.hash);
  return out;
}

uint64_t Anvil::Receipt(const eth::Hash& tx) {
  json receipt = awaitReceipt(eth::Hex(tx));
  // A receipt without a status field falls back to the empty text and is therefore treated as
  // reverted too.
  if (receipt.value("status", "") != "0x1") {
    throw std::runtime_error("transaction " + eth::Hex(tx) + " reverted");
  }
  return orThrow(eth::DecodeQuantity(receipt.at("blockNumber")), "receipt blockNumber");
}

// anvil answers eth_sendTransaction before the automined block is stored, so the receipt can
// lag behind by a moment.
json Anvil::awaitReceipt(const std::string& txHash) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The pause doubles after each miss: 0.2 ms, 0.4 ms and so on up to 25.6 ms, then stays at the
  // cap of 50 ms. Quick receipts cost little waiting and slow ones do not flood the node.
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    json receipt = Rpc("eth_getTransactionReceipt", json::array({txHash}));
    // The node answers null for a transaction that is not in a block yet, so only an object ends
    // the loop.
    if (receipt.is_object()) return receipt;
    if (std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error("transaction " + txHash + " is not mined");
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(50000));
  }
}

eth::Address Anvil::DeployToken() {
  // A transaction without "to" creates a contract; the address of the new contract is then found
  // in the receipt.
  json tx = {{"from", eth::Hex(sender_)}, {"input", "0x" + std::string(TestTokenBytecode())}};
  // Checked before anything is sent: with automine off, the receipt would not come and the wait
  // below would run into its 30 s limit.
  if (!automine_) throw std::runtime_error("DeployToken needs automine on");
  json hash = Rpc("eth_sendTransaction", json::array({tx}));
  json receipt = awaitReceipt(hash.get<std::string>());
  if (receipt.value("status", "") != "0x1") throw std::runtime_error("token deployment reverted");
  return addressOf(receipt.at("contractAddress"), "contractAddress");
}

Tx Anvil::Mint(const eth::Address& token, const eth::Address& to, std::string_view amount) {
  return send(token, eth::abi::CallData("mint(address,uint256)",
                                        {eth::abi::AddressWord(to), amountWord(amount)}));
}

Tx Anvil::Burn(const eth::Address& token, const eth::Address& from, std::string_view amount) {
  return send(token, eth::abi::CallData("burn(address,uint256)",
                                        {eth::abi::AddressWord(from), amountWord(amount)}));
}

Tx Anvil::Poison(const eth::Address& token, const eth::Address& holder) {
  return send(token, eth::abi::CallData("poison(address)", {eth::abi::AddressWord(holder)}));
}

json Anvil::ForceTransferTx(const eth::Address& token, const eth::Address& from,
                            const eth::Address& to, uint64_t amount) const {
  const eth::Bytes data = eth::abi::CallData(
      "forceTransfer(address,address,uint256)",
      {eth::abi::AddressWord(from), eth::abi::AddressWord(to), eth::abi::UintWord(amount)});
  return {{"from", eth::Hex(sender_)}, {"to", eth::Hex(token)}, {"input", eth::Hex(data)}};
}

Tx Anvil::Cure(const eth::Address& token, const eth::Address& holder) {
  return send(token, eth::abi::CallData("cure(address)", {eth::abi::AddressWord(holder)}));
}

Tx Anvil::Rebase(const eth::Address& token, const eth::Address& holder, uint64_t amount) {
  return send(token,
              eth::abi::CallData("rebase(address,uint256)", {eth::abi::AddressWord(holder),
                                                             amountWord(std::to_string(amount))}));
}

// The call is sent from Sender(), not from `from`, so the node needs no key for the account whose
// tokens move.
Tx Anvil::Transfer(const eth::Address& token, const eth::Address& from, const eth::Address& to,
                   std::string_view amount) {
  return send(token, eth::abi::CallData("forceTransfer(address,address,uint256)",
                                        {eth::abi::AddressWord(from), eth::abi::AddressWord(to),
                                         amountWord(amount)}));
}

// Returns one Tx per chunk in sending order, and none for an empty list. An exception in a later
// chunk leaves the earlier ones in place.
std::vector<Tx> Anvil::MintBatch(const eth::Address& token, const std::vector<eth::Address>& to,
                                 std::string_view amount) {
  std::vector<Tx> out;
  for (size_t first = 0; first < to.size(); first += kMintBatchChunk) {
    // The last chunk takes what is left: 1,200 recipients go out as 500, 500 and 200.
    size_t n = std::min(kMintBatchChunk, to.size() - first);
    // mintBatch(address[],uint256): the array is dynamic, so its head word is the offset of its
    // tail (two head words = 64 bytes), and the tail is the length followed by the elements.
    eth::Bytes data =
        eth::abi::CallData("mintBatch(address[],uint256)",
                           {eth::abi::UintWord(64), amountWord(amount), eth::abi::UintWord(n)});
    // The elements must directly follow the length word, the last one written above. For n = 2 the
    // arguments are five words: 64, amount, 2 and the two addresses.
    for (size_t i = first; i < first + n; ++i) eth::abi::Append(data, eth::abi::AddressWord(to[i]));
    out.push_back(send(token, data));
  }
  return out;
}

// The result is decimal text because a uint256 balance may not fit into any built-in integer.
std::string Anvil::BalanceOf(const eth::Address& token, const eth::Address& holder) {
  json reply = Rpc(eth::kCall, eth::CallParams(token, eth::BalanceOfCallData(holder)));
  return eth::BigEndianToDecimal(orThrow(eth::DecodeBytes(reply), "balanceOf"));
}

uint64_t Anvil::BlockNumber() {
  return orThrow(eth::DecodeQuantity(Rpc(eth::kBlockNumber, json::array())), "eth_blockNumber");
}

// The `false` asks for transaction hashes in place of full transaction objects; only the header's
// timestamp is used.
int64_t Anvil::BlockTimestamp(uint64_t number) {
  json block = Rpc(eth::kGetBlockByNumber, json::array({eth::Quantity(number), false}));
  return orThrow(eth::DecodeBlockTimestamp(block), "eth_getBlockByNumber");
}

void Anvil::Mine(uint64_t count) {
  Rpc("anvil_mine", json::array({eth::Quantity(count)}));
}

// The flag changes only after the node has accepted the switch, since Rpc throws otherwise.
// Switching the mode through Rpc directly would leave send and DeployToken with a stale flag.
void Anvil::SetAutomine(bool on) {
  Rpc("evm_setAutomine", json::array({on}));
  automine_ = on;
}

void Anvil::InstallMulticall3() {
  Rpc("anvil_setCode", json::array({std::string(testcontracts::kMulticall3Address),
                                    "0x" + std::string(testcontracts::kMulticall3RuntimeHex)}));
}

void Anvil::SetNextBlockTimestamp(int64_t unixSeconds) {
  Rpc("evm_setNextBlockTimestamp", json::array({unixSeconds}));
}

// Hashes the text "holder 7" for n = 7 and takes the address from the hash, so tests can compute
// the same address again without storing it.
eth::Address HolderAddress(uint64_t n) {
  return eth::AddressFromTopic(eth::Keccak256("holder " + std::to_string(n)));
}

}  // namespace testsupport

#pragma once
// The JSON forms of the five Ethereum JSON-RPC requests that the holder scanner makes, and the
// decoders of their replies (the "result" member of a JSON-RPC response).
//
// Results that can be large are streamed: LogsReader and BlockTimestampReader take the events
// of the result (rpc::ResultReader), so that an eth_getLogs reply of many megabytes becomes a
// vector of Log directly and a block with all its transactions is read for its timestamp alone,
// without a JSON tree of either. Small results (a quantity, a byte string) arrive as a JSON tree
// of bounded size and are decoded by plain functions over the tree. All of them accept exactly
// the objects of the Ethereum JSON-RPC API: a missing required field, a wrong JSON type,
// malformed or over-long hexadecimal text or a quantity above 64 bits is an error value naming
// the field, never an exception. Fields the scanner does not use (blockHash, transactionIndex,
// the other header fields, the transactions), however deeply nested, are skipped unchecked.
// DecodeLogs and DecodeBlockTimestamp run the streaming readers over a JSON tree.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/errors/errors.hpp"
#include "lib/eth/eth.hpp"
#include "lib/rpc/rpc.hpp"

namespace eth {

/// Method names of the requests.
inline constexpr std::string_view kBlockNumber = "eth_blockNumber";
inline constexpr std::string_view kGetLogs = "eth_getLogs";
inline constexpr std::string_view kGetBlockByNumber = "eth_getBlockByNumber";
inline constexpr std::string_view kCall = "eth_call";
inline constexpr std::string_view kGetCode = "eth_getCode";

/// Parameters of eth_getLogs: [{"fromBlock", "toBlock", "address": [...], "topics": [[...]]}];
/// an empty topic position is sent as null (any value).
nlohmann::json GetLogsParams(const LogFilter& filter);
/// Parameters of eth_getBlockByNumber: [number, true] (full transaction objects), or with
/// `full` false [number, false] (transaction hashes only: a header check).
nlohmann::json GetBlockByNumberParams(uint64_t number, bool full = true);
/// Parameters of eth_call: [{"from": zero address, "to", "input"}, block], the block as a
/// quantity, or "latest" when `at` is empty.
nlohmann::json CallParams(const Address& to, const Bytes& data, BlockTag at = {});

/// Reads the logs of eth_getLogs into a vector: an array of log objects whose address, topics,
/// data, blockNumber, transactionHash and logIndex are required and removed is optional.
class LogsReader final : public rpc::ResultReader {
 public:
  void Begin() override;
  errors::Result<void> On(const rpc::Event& event) override;
  errors::Result<void> End() override { return {}; }
  /// The logs in reply order; valid after a successful End().
  std::vector<Log>& logs() { return logs_; }

 private:
  enum class Field { kNone, kAddress, kTopics, kData, kNumber, kTxHash, kLogIndex, kRemoved };
  errors::Result<void> field(const rpc::Event& event);
  errors::Result<void> topic(const rpc::Event& event);
  errors::Result<void> endLog();
  errors::Result<void> failLog(errors::Error error) const;

  std::vector<Log> logs_;
  Log log_;
  unsigned seen_ = 0;  // the required fields of log_ seen so far, one bit each
  Field field_ = Field::kNone;
  std::size_t topicCount_ = 0;
};

/// Reads the "timestamp" and the "hash" of eth_getBlockByNumber and skips everything else of the
/// block, transactions included, without building it. A null result (a block the node does not
/// know) is an error of kind kNotFound, "block not found", so that callers can tell it from a
/// failure; a timestamp above the signed 64-bit range is an error.
class BlockTimestampReader final : public rpc::ResultReader {
 public:
  void Begin() override;
  errors::Result<void> On(const rpc::Event& event) override;
  errors::Result<void> End() override;
  /// The block's timestamp in Unix seconds; valid after a successful End().
  int64_t value() const { return value_; }
  /// The block's hash; nullopt when the block object has none (valid after End()).
  const std::optional<Hash>& hash() const { return hash_; }

 private:
  errors::Result<void> hashField(const rpc::Event& event);
  int64_t value_ = 0;
  std::optional<Hash> hash_;
  bool hashNext_ = false;
  bool seen_ = false;
  bool unknown_ = false;
  bool timestampNext_ = false;
};

/// A quantity (eth_blockNumber, and the quantities of other results): "0x" and 1 to 64
/// hexadecimal digits whose value fits in 64 bits.
errors::Result<uint64_t> DecodeQuantity(const nlohmann::json& value);
/// A byte string (eth_call, eth_getCode): "0x" and an even number of hexadecimal digits.
errors::Result<Bytes> DecodeBytes(const nlohmann::json& value);
/// The logs of an eth_getLogs result read from a JSON tree (LogsReader).
errors::Result<std::vector<Log>> DecodeLogs(const nlohmann::json& value);
/// The timestamp of an eth_getBlockByNumber result read from a JSON tree (BlockTimestampReader).
errors::Result<int64_t> DecodeBlockTimestamp(const nlohmann::json& value);

}  // namespace eth

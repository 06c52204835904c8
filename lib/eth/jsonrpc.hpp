#pragma once
// The JSON forms of the five Ethereum JSON-RPC requests that the holder scanner makes, and the
// readers of their replies (the "result" member of a JSON-RPC response).
//
// The readers take the result as JSON events (rpc::ResultReader), so that a large eth_getLogs
// reply becomes a vector of Log directly and a block with all its transactions is read for its
// timestamp alone, without a JSON tree of either. They accept exactly the objects of the
// Ethereum JSON-RPC API: a missing required field, a wrong JSON type, malformed or over-long
// hexadecimal text or a quantity above 64 bits is an error value naming the field, never an
// exception. Fields the scanner does not use (blockHash, transactionIndex, the other header
// fields, the transactions), however deeply nested, are skipped unchecked. The Decode* functions
// run the same readers over a JSON tree.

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
/// Parameters of eth_getBlockByNumber: [number, true] (full transaction objects).
nlohmann::json GetBlockByNumberParams(uint64_t number);
/// Parameters of eth_call: [{"from": zero address, "to", "input"}, "latest"].
nlohmann::json CallParams(const Address& to, const Bytes& data);

/// The base of the readers below: turns the JSON events into one Token each and keeps the first
/// error. After an error the reader declines every event, and End() returns the error.
class TokenReader : public rpc::ResultReader {
 public:
  void Begin() override;
  errors::Result<void> End() override;

  bool null() final;
  bool boolean(bool value) final;
  bool number_integer(number_integer_t value) final;
  bool number_unsigned(number_unsigned_t value) final;
  bool number_float(number_float_t value, const string_t& text) final;
  bool string(string_t& value) final;
  bool binary(binary_t& value) final;
  bool start_object(std::size_t elements) final;
  bool key(string_t& value) final;
  bool end_object() final;
  bool start_array(std::size_t elements) final;
  bool end_array() final;
  bool parse_error(std::size_t position, const std::string& lastToken,
                   const nlohmann::detail::exception& error) final;

 protected:
  /// The kinds of JSON events.
  enum class Token {
    kNull,
    kBoolean,
    kNumber,
    kString,
    kBinary,
    kStartObject,
    kKey,
    kEndObject,
    kStartArray,
    kEndArray
  };
  /// One event at `depth` (0 for the result itself; members and elements one deeper); `text`
  /// holds a string or a key, `flag` a boolean.
  virtual bool on(Token token, int depth, std::string& text, bool flag) = 0;
  /// Called by Begin(), to forget the last result.
  virtual void reset() = 0;
  /// Called by End() when no error was met: whether the result was complete.
  virtual errors::Result<void> finish() = 0;

  /// Records the first error and declines the event.
  bool fail(errors::Error error);
  /// The JSON type a token starts ("string", "number", "object", ...).
  static const char* typeName(Token token);
  /// True for the tokens that start a value (not a key or an end).
  static bool startsValue(Token token);

 private:
  bool event(Token token, std::string& text, bool flag = false);
  int depth_ = 0;
  bool done_ = false;
  std::optional<errors::Error> error_;
};

/// Reads a quantity (eth_blockNumber): "0x" and 1 to 64 hexadecimal digits whose value fits in
/// 64 bits.
class QuantityReader final : public TokenReader {
 public:
  /// The quantity; valid after a successful End().
  uint64_t value() const { return value_; }

 protected:
  bool on(Token token, int depth, std::string& text, bool flag) override;
  void reset() override { seen_ = false; }
  errors::Result<void> finish() override;

 private:
  uint64_t value_ = 0;
  bool seen_ = false;
};

/// Reads a byte string (eth_call, eth_getCode): "0x" and an even number of hexadecimal digits.
class BytesReader final : public TokenReader {
 public:
  /// The bytes; valid after a successful End().
  Bytes& value() { return value_; }

 protected:
  bool on(Token token, int depth, std::string& text, bool flag) override;
  void reset() override;
  errors::Result<void> finish() override;

 private:
  Bytes value_;
  bool seen_ = false;
};

/// Reads the logs of eth_getLogs into a vector: an array of log objects whose address, topics,
/// data, blockNumber, transactionHash and logIndex are required and removed is optional.
class LogsReader final : public TokenReader {
 public:
  /// The logs in reply order; valid after a successful End().
  std::vector<Log>& logs() { return logs_; }

 protected:
  bool on(Token token, int depth, std::string& text, bool flag) override;
  void reset() override;
  errors::Result<void> finish() override;

 private:
  enum class Field { kNone, kAddress, kTopics, kData, kNumber, kTxHash, kLogIndex, kRemoved };
  bool field(Token token, std::string& text, bool flag);
  bool topic(Token token, std::string& text);
  bool endLog();
  bool failLog(errors::Error error);

  std::vector<Log> logs_;
  Log log_;
  unsigned seen_ = 0;  // the required fields of log_ seen so far, one bit each
  Field field_ = Field::kNone;
  std::size_t topicCount_ = 0;
  bool array_ = false;
  bool complete_ = false;
};

/// Reads the "timestamp" of eth_getBlockByNumber and skips everything else of the block,
/// transactions included, without building it. A null result (a block the node does not know)
/// is an error of kind kNotFound, "block not found", so that callers can tell it from a failure;
/// a timestamp above the signed 64-bit range is an error.
class BlockTimestampReader final : public TokenReader {
 public:
  /// The block's timestamp in Unix seconds; valid after a successful End().
  int64_t value() const { return value_; }

 protected:
  bool on(Token token, int depth, std::string& text, bool flag) override;
  void reset() override;
  errors::Result<void> finish() override;

 private:
  int64_t value_ = 0;
  bool seen_ = false;
  bool unknown_ = false;
  bool timestampNext_ = false;
};

/// A quantity read from a JSON tree (QuantityReader).
errors::Result<uint64_t> DecodeQuantity(const nlohmann::json& value);
/// A byte string read from a JSON tree (BytesReader).
errors::Result<Bytes> DecodeBytes(const nlohmann::json& value);
/// The logs of an eth_getLogs result read from a JSON tree (LogsReader).
errors::Result<std::vector<Log>> DecodeLogs(const nlohmann::json& value);
/// The timestamp of an eth_getBlockByNumber result read from a JSON tree (BlockTimestampReader).
errors::Result<int64_t> DecodeBlockTimestamp(const nlohmann::json& value);

}  // namespace eth

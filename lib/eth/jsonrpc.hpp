#pragma once
// The JSON forms of the four Ethereum JSON-RPC requests that the holder scanner makes, and the
// decoders of their replies (the "result" member of a JSON-RPC response).
//
// Decoders accept exactly the objects of the Ethereum JSON-RPC API: a missing required
// field, a wrong JSON type, malformed or over-long hexadecimal text or a quantity above 64 bits is
// an error value naming the field, never an exception. Fields the scanner does not use
// (blockHash, transactionIndex, the other header fields) are not checked.

#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lib/errors/errors.hpp"
#include "lib/eth/eth.hpp"

namespace eth {

/// Method names of the requests.
inline constexpr std::string_view kBlockNumber = "eth_blockNumber";
inline constexpr std::string_view kGetLogs = "eth_getLogs";
inline constexpr std::string_view kGetBlockByNumber = "eth_getBlockByNumber";
inline constexpr std::string_view kCall = "eth_call";

/// Parameters of eth_getLogs: [{"fromBlock", "toBlock", "address": [...], "topics": [[...]]}];
/// an empty topic position is sent as null (any value).
nlohmann::json GetLogsParams(const LogFilter& filter);
/// Parameters of eth_getBlockByNumber: [number, true] (full transaction objects).
nlohmann::json GetBlockByNumberParams(uint64_t number);
/// Parameters of eth_call: [{"from": zero address, "to", "input"}, "latest"].
nlohmann::json CallParams(const Address& to, const Bytes& data);

/// A quantity: "0x" and 1 to 64 hexadecimal digits whose value fits in 64 bits.
errors::Result<uint64_t> DecodeQuantity(const nlohmann::json& value);
/// A byte string: "0x" and an even number of hexadecimal digits.
errors::Result<Bytes> DecodeBytes(const nlohmann::json& value);
/// A byte string of exactly 20 bytes.
errors::Result<Address> DecodeAddress(const nlohmann::json& value);
/// A byte string of exactly 32 bytes.
errors::Result<Hash> DecodeHash(const nlohmann::json& value);
/// One log object: address, topics, data, blockNumber, transactionHash and logIndex are
/// required, removed is optional.
errors::Result<Log> DecodeLog(const nlohmann::json& value);
/// The reply of eth_getLogs: an array of log objects.
errors::Result<std::vector<Log>> DecodeLogs(const nlohmann::json& value);
/// The "timestamp" of the reply of eth_getBlockByNumber; a null reply (unknown block) is an
/// error, and so is a timestamp above the signed 64-bit range.
errors::Result<int64_t> DecodeBlockTimestamp(const nlohmann::json& value);

}  // namespace eth

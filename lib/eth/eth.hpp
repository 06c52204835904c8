#pragma once
// Ethereum primitives of the holder scanner: addresses, hashes, Keccak-256, EIP-55 address text,
// the ERC-20 calls and events it uses, and the hexadecimal and decimal texts of JSON-RPC.
//
// Addresses and hashes are fixed-size byte arrays; texts are made and read only at the edges
// (registry rows, node replies, log lines), so the rest of the service compares bytes.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.hpp"

namespace eth {

/// A 20-byte account or contract address.
using Address = std::array<uint8_t, 20>;
/// A 32-byte Keccak-256 digest, log topic or ABI word.
using Hash = std::array<uint8_t, 32>;
/// A byte string of any length (call data, log data, call results).
using Bytes = std::vector<uint8_t>;

/// Keccak-256 as Ethereum uses it (the original Keccak padding, not the SHA3-256 of FIPS 202).
Hash Keccak256(std::span<const uint8_t> data);
/// Keccak-256 of the bytes of `text`.
Hash Keccak256(std::string_view text);

/// The ERC-20 Transfer event topic, Keccak-256 of "Transfer(address,address,uint256)", computed
/// once at program start (before main; do not read it from another static initialiser).
extern const Hash transferEventTopic;

/// The first four bytes of Keccak-256 of a canonical function signature ("balanceOf(address)").
std::array<uint8_t, 4> Selector(std::string_view signature);

/// EIP-55 mixed-case checksum text: "0x" and 40 hexadecimal digits.
std::string ChecksumAddress(const Address& address);

/// Reads an address text: 40 hexadecimal digits (either case) with an optional "0x" or "0X"
/// prefix. An empty text gives the zero address; anything else is an error.
errors::Result<Address> ParseAddress(std::string_view text);

/// The last 20 bytes of a 32-byte topic: the address that an indexed address parameter holds.
Address AddressFromTopic(const Hash& topic);

/// True when every byte is zero (an address, a word).
bool IsZero(std::span<const uint8_t> bytes);

/// Call data of the ERC-20 `balanceOf(address)` view (contract ABI): selector 70a08231, then
/// `holder` left-padded with zeros to 32 bytes; 36 bytes in all.
Bytes BalanceOfCallData(const Address& holder);

/// The decimal digits of a big-endian unsigned integer of any length, without sign or leading
/// zeros; an empty or all-zero input gives "0".
std::string BigEndianToDecimal(std::span<const uint8_t> bigEndian);

/// The decimal text of a token balance read from a call's reply (a big-endian unsigned integer):
/// leading zero bytes are skipped, and more than 32 significant bytes (over 256 bits, more than
/// 78 digits) is an error, "balance does not fit 256 bits (N bytes)". Linear in the input.
errors::Result<std::string> BalanceText(std::span<const uint8_t> bigEndian);

/// A token balance read from a call's reply (a big-endian unsigned integer) as a 32-byte word:
/// leading zero bytes are skipped, and more than 32 significant bytes is the error of
/// BalanceText.
errors::Result<Hash> BalanceWord(std::span<const uint8_t> bigEndian);

/// The decimal digits of a 256-bit big-endian word ("0" for zero).
std::string WordDecimal(const Hash& word);

/// JSON-RPC quantity text: "0x" and lower-case hexadecimal digits without leading zeros ("0x0").
std::string Quantity(uint64_t value);

/// JSON-RPC byte string text: "0x" and two lower-case hexadecimal digits per byte.
std::string Hex(std::span<const uint8_t> bytes);

/// Reads a byte string text: "0x" (or "0X") and an even number of hexadecimal digits.
errors::Result<Bytes> FromHex(std::string_view text);

/// One log record as eth_getLogs returns it (Ethereum JSON-RPC log object).
struct Log {
  Address address{};         ///< the contract that emitted the log
  std::vector<Hash> topics;  ///< topic 0 is the event signature for non-anonymous events
  Bytes data;                ///< the non-indexed event parameters, ABI-encoded
  uint64_t blockNumber = 0;  ///< the block that holds the log
  Hash txHash{};             ///< the transaction that emitted it
  uint64_t logIndex = 0;     ///< position of the log in its block
  bool removed = false;      ///< true when a chain reorganisation dropped the log

  bool operator==(const Log&) const = default;
};

/// The block whose state a call reads: a block number, or nullopt for "latest".
using BlockTag = std::optional<uint64_t>;

/// True when a node's refusal says that it cannot serve the state of the block a call named (a
/// pruned node: "missing trie node", "header not found", "state ... not available", "state
/// ... pruned", ...), looked up through the whole cause chain. Asked again at "latest", the same
/// call can succeed.
bool StateUnavailable(const errors::Error& error);

/// The filter of one eth_getLogs request; both block numbers are inclusive.
struct LogFilter {
  uint64_t fromBlock = 0;
  uint64_t toBlock = 0;
  std::vector<Address> addresses;         ///< emitting contracts; empty matches every contract
  std::vector<std::vector<Hash>> topics;  ///< per position, the accepted values; empty: any
};

}  // namespace eth

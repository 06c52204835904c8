#pragma once
// Multicall3 (the contract deployed at the same address on most EVM chains) and its
// `aggregate3` call, which runs many calls in one eth_call: the Solidity ABI encoding of the
// call and the decoding of its reply (dynamic arrays of tuples that hold `bytes`, each reached
// through a 32-byte offset).
//
// The reply comes from outside: every offset and length is checked against the reply before
// it is followed, so a malformed or hostile reply is an error, never a read out of bounds.

#include <cstddef>
#include <span>
#include <vector>

#include "lib/errors/errors.hpp"
#include "lib/eth/eth.hpp"

namespace eth {

/// The canonical Multicall3 address, 0xcA11bde05977b3631167028862bE2a173976CA11.
extern const Address kMulticall3;

/// One call of aggregate3: Call3 {address target; bool allowFailure; bytes callData;}.
struct Call3 {
  Address target{};
  bool allowFailure = true;
  Bytes callData;
};

/// One result of aggregate3: Result {bool success; bytes returnData;}.
struct Call3Result {
  bool success = false;
  Bytes returnData;
};

/// Call data of aggregate3((address,bool,bytes)[]) for `calls`.
Bytes EncodeAggregate3(std::span<const Call3> calls);

/// Reads the reply of aggregate3: exactly `expected` results, each well formed.
errors::Result<std::vector<Call3Result>> DecodeAggregate3(std::span<const uint8_t> reply,
                                                          size_t expected);

/// The message of a failed call as nodes word it: "execution reverted", followed by ": " and
/// the reason when `revertData` is a Solidity Error(string) (selector 08c379a0) whose reason is
/// well formed (at most 1024 bytes shown).
std::string RevertMessage(std::span<const uint8_t> revertData);

}  // namespace eth

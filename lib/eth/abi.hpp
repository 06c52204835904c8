#pragma once
// 32-byte words and call data of the Solidity contract ABI, as contracts decode them: static
// types are encoded as one word each, uint<N> big-endian and left-padded with zeros, address as
// uint160; call data is the four-byte function selector followed by the encoded arguments. The
// service and every test tool build words and call data here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "lib/errors/errors.hpp"
#include "lib/eth/eth.hpp"

namespace eth::abi {

/// One 32-byte word of the contract ABI.
using Word = Hash;

/// The uint256 word of `value`.
Word UintWord(uint64_t value);

/// The uint256 word of a decimal text (digits only, no sign, at most 2^256 - 1); anything else
/// is an error that names the text.
errors::Result<Word> DecimalWord(std::string_view decimal);

/// The address word of `address`: its 20 bytes left-padded with zeros.
Word AddressWord(const Address& address);

/// Appends `word` to `out`.
void Append(Bytes& out, const Word& word);

/// Call data: `selector`, then `words` in order.
Bytes CallData(const std::array<uint8_t, 4>& selector, std::initializer_list<Word> words);

/// Call data of the function with the canonical `signature` ("transfer(address,uint256)"):
/// its Selector(), then `words` in order.
Bytes CallData(std::string_view signature, std::initializer_list<Word> words);

/// The word at byte offset `at` of `data` read as an unsigned integer; an error when `data`
/// holds no whole word there or the value does not fit 64 bits.
errors::Result<uint64_t> ReadUint64(std::span<const uint8_t> data, size_t at);

}  // namespace eth::abi

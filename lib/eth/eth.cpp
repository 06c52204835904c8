/*
 * Converts between raw bytes, hexadecimal text and decimal text, and derives selectors, an event
 * topic and checksummed addresses from Keccak-256 hashes. ParseAddress and FromHex check the
 * length first and then hand the digits to decodeHex, which relies on that check. Balances are
 * big-endian bytes of varying length, whose leading zeros do not count towards the 256-bit limit.
 * StateUnavailable stands apart: it classifies an error by the wording found in its cause chain.
 */
#include "lib/eth/eth.hpp"

#include <cryptopp/keccak.h>

#include <algorithm>
#include <boost/multiprecision/cpp_int.hpp>

#include "lib/eth/abi.hpp"
#include "lib/text/hex.hpp"

namespace eth {

namespace {

using text::HexDigitValue;
using text::kLowerHexDigits;

// Quotes outside text for an error message, cut so that a huge input cannot flood the log.
std::string quoted(std::string_view text) {
  constexpr size_t kMax = 66;
  std::string out = "\"";
  out += text.substr(0, kMax);
  if (text.size() > kMax) out += "...";
  return out + "\"";
}

bool hasHexPrefix(std::string_view text) {
  return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// Fills `out` from `digits`, two hexadecimal digits of either case per byte, high nibble first;
// false at the first character that is not a hexadecimal digit.
bool decodeHex(std::string_view digits, std::span<uint8_t> out) {
  // The loop is bounded by `out`, so `digits` must hold at least 2 * out.size() characters. A
  // failure can leave `out` partly written.
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = HexDigitValue(digits[2 * i]);
    const int lo = HexDigitValue(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace

Hash Keccak256(std::span<const uint8_t> data) {
  // Keccak with its original padding, as Ethereum uses it; the standardised SHA3-256 gives
  // different hashes.
  CryptoPP::Keccak_256 keccak;
  keccak.Update(data.data(), data.size());
  Hash out;
  keccak.Final(out.data());
  return out;
}

Hash Keccak256(std::string_view text) {
  return Keccak256(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

const Hash transferEventTopic = Keccak256("Transfer(address,address,uint256)");

std::array<uint8_t, 4> Selector(std::string_view signature) {
  // The signature is hashed as given, so a space or a parameter name in it yields a different
  // selector.
  Hash h = Keccak256(signature);
  return {h[0], h[1], h[2], h[3]};
}

// EIP-55: hash the lower-case hex digits (without "0x"); a letter digit is upper-case when the
// matching nibble of the hash is 8 or more.
std::string ChecksumAddress(const Address& address) {
  std::string lower = Hex(address).substr(2);
  Hash h = Keccak256(lower);
  std::string out = "0x";
  for (size_t i = 0; i < lower.size(); ++i) {
    // Each hash byte serves two digits: digit 0 takes the high nibble of h[0], digit 1 its low
    // nibble, so 40 digits use the first 20 bytes.
    uint8_t nibble = (i % 2 == 0) ? h[i / 2] >> 4 : h[i / 2] & 0x0f;
    char c = lower[i];
    out += (c >= 'a' && nibble >= 8) ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

errors::Result<Address> ParseAddress(std::string_view text) {
  Address out{};
  // Empty text gives the zero address, not an error; a caller that requires an address must test
  // for that itself. "0x" alone fails the length check.
  if (text.empty()) return out;
  std::string_view digits = hasHexPrefix(text) ? text.substr(2) : text;
  if (digits.size() != 2 * out.size()) {
    return errors::Fail("invalid address " + quoted(text) + ": want 40 hexadecimal digits, got " +
                        std::to_string(digits.size()) + " characters");
  }
  if (!decodeHex(digits, out)) {
    return errors::Fail("invalid address " + quoted(text) + ": not a hexadecimal digit");
  }
  return out;
}

Address AddressFromTopic(const Hash& topic) {
  Address out;
  // An address topic is left-padded, so the address is its last 20 bytes; the padding is dropped
  // unchecked.
  std::copy(topic.end() - out.size(), topic.end(), out.begin());
  return out;
}

bool IsZero(std::span<const uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

Bytes BalanceOfCallData(const Address& holder) {
  static const std::array<uint8_t, 4> kSelector = Selector("balanceOf(address)");
  return abi::CallData(kSelector, {abi::AddressWord(holder)});
}

std::string BigEndianToDecimal(std::span<const uint8_t> bigEndian) {
  auto first = std::find_if(bigEndian.begin(), bigEndian.end(), [](uint8_t b) { return b != 0; });
  if (first == bigEndian.end()) return "0";
  boost::multiprecision::cpp_int value;
  // Units of 8 bits, most significant first: the bytes 01 00 read as 256.
  boost::multiprecision::import_bits(value, first, bigEndian.end(), 8, true);
  return value.str();
}

errors::Result<std::string> BalanceText(std::span<const uint8_t> bigEndian) {
  auto first = std::find_if(bigEndian.begin(), bigEndian.end(), [](uint8_t b) { return b != 0; });
  auto significant = static_cast<size_t>(bigEndian.end() - first);
  if (significant == 0) return std::string("0");
  // Checked before the import because uint256_t cannot hold more. Forty bytes with 39 leading
  // zeros count as one and pass; 33 bytes that start with a nonzero one fail.
  if (significant > 32) {
    return errors::Fail("balance does not fit 256 bits (" + std::to_string(significant) +
                        " bytes)");
  }
  boost::multiprecision::uint256_t value;
  boost::multiprecision::import_bits(value, first, bigEndian.end(), 8, true);
  return value.str();
}

std::string WordDecimal(const Hash& word) {
  boost::multiprecision::uint256_t value;
  boost::multiprecision::import_bits(value, word.begin(), word.end(), 8, true);
  return value.str();
}

errors::Result<Hash> BalanceWord(std::span<const uint8_t> bigEndian) {
  auto first = std::find_if(bigEndian.begin(), bigEndian.end(), [](uint8_t b) { return b != 0; });
  auto significant = static_cast<size_t>(bigEndian.end() - first);
  if (significant > 32) {
    return errors::Fail("balance does not fit 256 bits (" + std::to_string(significant) +
                        " bytes)");
  }
  Hash word{};
  // Right-aligns the value: the bytes 01 00 land in word[30] and word[31]. Empty or all-zero input
  // copies nothing and leaves the zero word.
  std::copy(first, bigEndian.end(), word.end() - static_cast<std::ptrdiff_t>(significant));
  return word;
}

std::string Quantity(uint64_t value) {
  if (value == 0) return "0x0";
  // Sixteen nibbles hold any uint64_t. Digits come out lowest first and are reversed below: 26
  // gives 'a', '1', then "0x1a".
  char buf[16];
  size_t n = 0;
  for (; value != 0; value >>= 4) buf[n++] = kLowerHexDigits[value & 0x0f];
  std::string out = "0x";
  for (size_t i = n; i > 0; --i) out += buf[i - 1];
  return out;
}

std::string Hex(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(2 + 2 * bytes.size());
  out += "0x";
  for (uint8_t b : bytes) {
    out += kLowerHexDigits[b >> 4];
    out += kLowerHexDigits[b & 0x0f];
  }
  return out;
}

errors::Result<Bytes> FromHex(std::string_view text) {
  // Unlike in ParseAddress, the prefix is required here; "0x" alone decodes to no bytes.
  if (!hasHexPrefix(text)) return errors::Fail("hex text " + quoted(text) + " lacks the 0x prefix");
  std::string_view digits = text.substr(2);
  if (digits.size() % 2 != 0) {
    return errors::Fail("hex text " + quoted(text) + " has an odd number of digits");
  }
  Bytes out(digits.size() / 2);
  if (!decodeHex(digits, out)) {
    return errors::Fail("hex text " + quoted(text) + " holds a non-hexadecimal character");
  }
  return out;
}

}  // namespace eth

namespace eth {

bool StateUnavailable(const errors::Error& error) {
  // The wordings of geth and its forks (erigon, bsc, nitro), reth, nethermind and the hosted
  // providers in front of them for a call at a block whose state the node no longer keeps.
  static constexpr std::string_view kWordings[] = {
      "missing trie node",      "header not found", "historical state", "pruned",
      "old data not available",
  };
  for (const errors::Error* at = &error; at != nullptr; at = at->Cause()) {
    // A wrapper made by Error::Wrap repeats its cause's message but is kOther, so the walk passes
    // over it and tests the kRpc error inside.
    if (at->kind() != errors::Kind::kRpc) continue;
    std::string lower = at->Message();
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // The text was lowered above, so an entry of kWordings with a capital letter would never
    // match.
    for (std::string_view w : kWordings) {
      if (lower.find(w) != std::string::npos) return true;
    }
    // Catches wordings with other words in between, such as "state at block 5 is not available";
    // "state" alone is not enough.
    if (lower.find("state") != std::string::npos &&
        (lower.find("not available") != std::string::npos ||
         lower.find("unavailable") != std::string::npos)) {
      return true;
    }
  }
  return false;
}

}  // namespace eth

/*
 * Encodes integers, decimal texts and addresses as right-aligned big-endian words and joins them
 * behind a selector into call data. The encoders start from a zeroed word and fill its end, so
 * padding needs no step of its own. ReadUint64 goes the other way and refuses a word that would
 * lose bits.
 */
#include "lib/eth/abi.hpp"

#include <algorithm>
#include <string>

#include <boost/multiprecision/cpp_int.hpp>

namespace eth::abi {

Word UintWord(uint64_t value) {
  Word w{};
  // Byte i counts from the least significant end: 0x1234 puts 0x34 in w[31] and 0x12 in w[30].
  for (size_t i = 0; i < 8; ++i) w[w.size() - 1 - i] = static_cast<uint8_t>(value >> (8 * i));
  return w;
}

errors::Result<Word> DecimalWord(std::string_view decimal) {
  using boost::multiprecision::cpp_int;
  // 2^256 - 1 has 78 digits: a longer text is out of range before it is read.
  if (decimal.empty() || decimal.size() > 78 ||
      !std::all_of(decimal.begin(), decimal.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return errors::Fail("not a decimal number: \"" + std::string(decimal) + "\"");
  }
  const cpp_int value{std::string(decimal)};
  // A text of 78 digits can still be too large; cpp_int has no fixed width, so the value is
  // compared before anything wraps.
  if (value > (cpp_int(1) << 256) - 1) {
    return errors::Fail("above 2^256 - 1: " + std::string(decimal));
  }
  Word w{};
  for (size_t i = 0; i < w.size(); ++i) {
    w[w.size() - 1 - i] = static_cast<uint8_t>(static_cast<unsigned>((value >> (8 * i)) & 0xff));
  }
  return w;
}

Word AddressWord(const Address& address) {
  Word w{};
  std::copy(address.begin(), address.end(), w.end() - static_cast<std::ptrdiff_t>(address.size()));
  return w;
}

void Append(Bytes& out, const Word& word) {
  out.insert(out.end(), word.begin(), word.end());
}

Bytes CallData(const std::array<uint8_t, 4>& selector, std::initializer_list<Word> words) {
  Bytes out;
  out.reserve(selector.size() + words.size() * sizeof(Word));
  out.insert(out.end(), selector.begin(), selector.end());
  for (const Word& w : words) Append(out, w);
  return out;
}

Bytes CallData(std::string_view signature, std::initializer_list<Word> words) {
  return CallData(Selector(signature), words);
}

errors::Result<uint64_t> ReadUint64(std::span<const uint8_t> data, size_t at) {
  constexpr size_t kSize = sizeof(Word);
  // Testing `at` first keeps the subtraction from wrapping. With 64 bytes, offset 32 is the last
  // that passes; 40 leaves only 24.
  if (at > data.size() || data.size() - at < kSize) {
    return errors::Fail("no whole word at byte " + std::to_string(at) + " of " +
                        std::to_string(data.size()));
  }
  const auto word = data.subspan(at, kSize);
  if (std::any_of(word.begin(), word.end() - 8, [](uint8_t b) { return b != 0; })) {
    return errors::Fail("the word at byte " + std::to_string(at) + " does not fit 64 bits");
  }
  uint64_t v = 0;
  for (size_t i = kSize - 8; i < kSize; ++i) v = (v << 8) | word[i];
  return v;
}

}  // namespace eth::abi

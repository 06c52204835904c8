// Ethereum primitives: Keccak-256, EIP-55 text, address parsing, ABI call data, number texts.

#include "lib/eth/eth.hpp"

#include "lib/eth/abi.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

// eth::Hex writes "0x" in front even for empty input, so cutting two characters stays in range.
// What remains is lower-case digits, two for each byte, which is the form the expected texts below
// use.
std::string hexOf(std::span<const uint8_t> bytes) {
  return eth::Hex(bytes).substr(2);
}

// FromHex insists on the 0x prefix, so it is put on here and the tables can hold bare digits; ""
// becomes "0x" and gives no bytes. An odd number of digits is refused by FromHex and leaves
// value() nothing to return, so entries need two digits for each byte.
eth::Bytes bytesOf(std::string_view hex) {
  return eth::FromHex(std::string("0x") + std::string(hex)).value();
}

TEST(Keccak256, KnownDigests) {
  struct Case {
    std::string input;
    std::string digest;
  };
  // Empty input and "abc": the Keccak team's reference digests (the original padding, which
  // differs from FIPS 202 SHA3-256). The Transfer topic as every ERC-20 explorer shows it.
  const std::vector<Case> cases = {
      {"", "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"},
      {"abc", "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45"},
      {"Transfer(address,address,uint256)",
       "ddf252ad1be2c89b69c2b068fc378daa952ba7f163c4a11628f55a4df523b3ef"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(hexOf(eth::Keccak256(cases[i].input)), cases[i].digest) << "case " << i;
  }
  // Ties the ready-made constant to the digest that hashing the event's text gave above. The log
  // tests filter and compare by this constant.
  EXPECT_EQ(hexOf(eth::transferEventTopic),
            "ddf252ad1be2c89b69c2b068fc378daa952ba7f163c4a11628f55a4df523b3ef");
  // A selector is the first four bytes of the Keccak-256 digest of the signature text, hence eight
  // digits.
  EXPECT_EQ(hexOf(eth::Selector("balanceOf(address)")), "70a08231");
}

TEST(ChecksumAddress, Eip55Vectors) {
  // The test vectors of EIP-55: all upper case, all lower case, mixed.
  const std::vector<std::string> vectors = {
      "0x52908400098527886E0F7030069857D2E4169EE7", "0x8617E340B3D01FA5F11F306F4090FD50E238070D",
      "0xde709f2102306220921060314715629080e2fb77", "0x27b1fdb04752bbc536007a920d24acb045561c26",
      "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
      "0xdbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB", "0xD1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb",
  };
  for (size_t i = 0; i < vectors.size(); ++i) {
    std::string lower = vectors[i];
    // Lower-casing first takes the checksum out of the input, so capitals in the result can come
    // only from ChecksumAddress. The cast to unsigned char is needed because tolower is undefined
    // for negative char values.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto address = eth::ParseAddress(lower);
    ASSERT_TRUE(address) << "case " << i;
    EXPECT_EQ(eth::ChecksumAddress(*address), vectors[i]) << "case " << i;
  }
  // Without letters there is no case to set, so the zero address reads the same with and without a
  // checksum.
  EXPECT_EQ(eth::ChecksumAddress(eth::Address{}), "0x0000000000000000000000000000000000000000");
}

TEST(ParseAddress, AcceptsFortyHexDigitsAndTheEmptyText) {
  const std::string digits = "5aaeb6053f3e94c9b9a09f33669435e7ef1beaed";
  struct Case {
    std::string text;
    std::string want;  // lower-case hex of the address; empty: an error is expected
  };
  // The empty text is the one short input that parses, and it gives the zero address; a bare "0x"
  // is an error. Lengths of 38, 39 and 41 digits are refused. Other cases keep the right length
  // but hold a wrong character: the last one has 39 zeros and a NUL, which a check that stops at
  // the NUL or counts only characters would miss.
  const std::vector<Case> cases = {
      {"0x" + digits, digits},
      {"0X" + digits, digits},
      {digits, digits},
      {"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", digits},
      {"", std::string(40, '0')},
      {"0x", ""},
      {"0x" + digits.substr(1), ""},
      {"0x" + digits + "0", ""},
      {"0x" + digits.substr(2), ""},
      {"0x" + digits.substr(1) + "g", ""},
      {"0x" + digits.substr(1) + "-", ""},
      {" 0x" + digits, ""},
      {"0x" + digits + " ", ""},
      {"0x" + digits.substr(0, 20) + " " + digits.substr(21), ""},
      {"x0" + digits, ""},
      {"00x" + digits, ""},
      {std::string("0x") + std::string(39, '0') + '\0', ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto address = eth::ParseAddress(cases[i].text);
    // An empty `want` marks an expected error, which is why the zero address has to be spelled out
    // as forty zeros in the table.
    if (cases[i].want.empty()) {
      ASSERT_FALSE(address) << "case " << i;
      EXPECT_NE(address.error().Message().find("invalid address"), std::string::npos)
          << "case " << i << ": " << address.error().Message();
    } else {
      ASSERT_TRUE(address) << "case " << i << ": " << address.error().Message();
      EXPECT_EQ(hexOf(*address), cases[i].want) << "case " << i;
    }
  }
}

TEST(ParseAddress, CutsLongInputInItsMessage) {
  // Every character is a hex digit, so the length alone is wrong. The message has to stay under
  // 200 characters, which it could not do if it quoted the 100000 characters whole.
  auto address = eth::ParseAddress(std::string(100000, 'a'));
  ASSERT_FALSE(address);
  EXPECT_LT(address.error().Message().size(), 200u);
}

TEST(AbiEncoding, BalanceOfCallDataAndTopicAddress) {
  auto holder = eth::ParseAddress("0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed").value();
  // Call data is 36 bytes: the four-byte selector, then one 32-byte word with the address in its
  // last 20 bytes behind 12 zero bytes.
  EXPECT_EQ(hexOf(eth::BalanceOfCallData(holder)),
            "70a08231000000000000000000000000"
            "5aaeb6053f3e94c9b9a09f33669435e7ef1beaed");

  // An indexed address parameter as a topic: 12 zero bytes, then the address.
  eth::Hash topic{};
  // Gives each of the 32 bytes its own value, a0 to bf, so a shifted cut would show. The address
  // must begin at index 12, which holds 0xa0 + 12 = 0xac, and end at index 31 with 0xbf.
  for (size_t i = 0; i < topic.size(); ++i) topic[i] = static_cast<uint8_t>(0xa0 + i);
  EXPECT_EQ(hexOf(eth::AddressFromTopic(topic)), "acadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
  EXPECT_TRUE(eth::IsZero(eth::AddressFromTopic(eth::Hash{})));
  EXPECT_FALSE(eth::IsZero(holder));
}

TEST(AbiWords, IntegersDecimalTextsAndAddresses) {
  struct Case {
    std::string decimal;
    std::string word;  // hex digits; empty: the text is refused
  };
  // Expected words are built by cutting zeros off the front: substr(16) leaves 48 zeros, and the
  // 16 digits of 10^18 fill the word to 64. 2^64 has 17 digits, so it takes substr(17).
  const std::string zeros(64, '0');
  // The refused numbers fail in two ways: 2^256 has the same 78 decimal digits as the largest
  // value and overflows only by its value, while 79 ones are already too long. The empty text is
  // an error here, not zero.
  const std::vector<Case> cases = {
      {"0", zeros},
      {"1", zeros.substr(1) + "1"},
      {"1000000000000000000", zeros.substr(16) + "0de0b6b3a7640000"},    // 10^18
      {"18446744073709551616", zeros.substr(17) + "10000000000000000"},  // 2^64
      // 2^256 - 1, the largest uint256, and one more.
      {"115792089237316195423570985008687907853269984665640564039457584007913129639935",
       std::string(64, 'f')},
      {"115792089237316195423570985008687907853269984665640564039457584007913129639936", ""},
      {std::string(79, '1'), ""},
      {"", ""},
      {"-1", ""},
      {"12a", ""},
      {" 1", ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto word = eth::abi::DecimalWord(cases[i].decimal);
    // A refused text is turned into "", the table's mark for an error, so one comparison covers
    // both outcomes; a word that was read has 64 digits and cannot be mistaken for it.
    EXPECT_EQ(word ? hexOf(*word) : "", cases[i].word) << "case " << i;
  }
  EXPECT_EQ(hexOf(eth::abi::UintWord(0)), zeros);
  EXPECT_EQ(hexOf(eth::abi::UintWord(UINT64_MAX)), zeros.substr(16) + std::string(16, 'f'));
  EXPECT_EQ(hexOf(eth::abi::UintWord(1234)), hexOf(eth::abi::DecimalWord("1234").value()));
  auto holder = eth::ParseAddress("0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed").value();
  EXPECT_EQ(hexOf(eth::abi::AddressWord(holder)),
            std::string(24, '0') + "5aaeb6053f3e94c9b9a09f33669435e7ef1beaed");
  // AddressWord pads on the left and AddressFromTopic drops the same 12 bytes, so the two undo
  // each other.
  EXPECT_EQ(eth::AddressFromTopic(eth::abi::AddressWord(holder)), holder);
}

TEST(AbiCallData, SelectorThenWords) {
  auto to = eth::ParseAddress("0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed").value();
  // transfer(to, 10^18): the ERC-20 selector a9059cbb and two words.
  EXPECT_EQ(hexOf(eth::abi::CallData(
                "transfer(address,uint256)",
                {eth::abi::AddressWord(to), eth::abi::DecimalWord("1000000000000000000").value()})),
            "a9059cbb" + std::string(24, '0') + "5aaeb6053f3e94c9b9a09f33669435e7ef1beaed" +
                std::string(48, '0') + "0de0b6b3a7640000");
  // Without arguments the call data is the bare selector, with no padding after it.
  EXPECT_EQ(hexOf(eth::abi::CallData("totalSupply()", {})), "18160ddd");
  // The overload that takes a ready selector must build the same bytes as the dedicated balanceOf
  // helper.
  EXPECT_EQ(eth::abi::CallData(eth::Selector("balanceOf(address)"), {eth::abi::AddressWord(to)}),
            eth::BalanceOfCallData(to));
}

TEST(AbiReadUint64, WholeWordsThatFit64Bits) {
  // Layout of the 68 bytes: selector at 0 to 3, the word 7 at 4 to 35, the word UINT64_MAX at 36
  // to 67.
  eth::Bytes data =
      eth::abi::CallData("f()", {eth::abi::UintWord(7), eth::abi::UintWord(UINT64_MAX)});
  struct Case {
    size_t at;
    std::optional<uint64_t> value;
  };
  // Offsets count from the start of the data, selector included, so the words are at 4 and 36. At
  // 37 only 31 bytes are left, at 68 none, and 1000 is far outside; each must give an error
  // instead of a read past the end.
  const std::vector<Case> cases = {
      {4, 7}, {36, UINT64_MAX}, {37, std::nullopt}, {68, std::nullopt}, {1000, std::nullopt},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto v = eth::abi::ReadUint64(data, cases[i].at);
    EXPECT_EQ(v ? std::optional<uint64_t>(*v) : std::nullopt, cases[i].value) << "case " << i;
  }
  // A word above 2^64 - 1 does not fit.
  eth::Bytes big =
      eth::abi::CallData("f()", {eth::abi::DecimalWord("18446744073709551616").value()});
  // 2^64 sets the ninth byte from the right, just outside the low eight that a uint64_t can hold.
  // The word itself is whole, so the error is about the value and not about the length.
  auto v = eth::abi::ReadUint64(big, 4);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "the word at byte 4 does not fit 64 bits");
}

TEST(BigEndianToDecimal, AnyLength) {
  struct Case {
    std::string hex;
    std::string decimal;
  };
  // No bytes at all read as "0", the same as a run of zero bytes, and leading zeros never reach
  // the text. The 33-byte entry "01" and 32 zero bytes is 2^256, one more than 32 bytes of ff.
  const std::vector<Case> cases = {
      {"", "0"},
      {"00", "0"},
      {std::string(64, '0'), "0"},
      {"01", "1"},
      {"000000000000000000000000000000000000000000000000000000000000000a", "10"},
      {"0de0b6b3a7640000", "1000000000000000000"},
      {std::string(16, 'f'), "18446744073709551615"},
      {"010000000000000000", "18446744073709551616"},
      {std::string(64, 'f'),
       "115792089237316195423570985008687907853269984665640564039457584007913129639935"},
      // Longer than one 32-byte word: read whole.
      {"01" + std::string(64, '0'),
       "115792089237316195423570985008687907853269984665640564039457584007913129639936"},
      {std::string(8, '0') + "01" + std::string(64, '0'),
       "115792089237316195423570985008687907853269984665640564039457584007913129639936"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(eth::BigEndianToDecimal(bytesOf(cases[i].hex)), cases[i].decimal) << "case " << i;
  }
}

TEST(BalanceText, DecimalUpTo256BitsElseAnError) {
  struct Case {
    eth::Bytes reply;
    std::string want;  // the decimal text, or the error text
    bool ok = true;
  };
  // Size is judged after leading zeros are dropped: these 600000 bytes hold the number 1 and must
  // be accepted, while the equally long run of 0xff is refused.
  eth::Bytes padded(600000, 0);
  padded.back() = 1;
  eth::Bytes eight(600000, 0xff);
  const std::vector<Case> cases = {
      {{}, "0"},
      {bytesOf(std::string(64, '0')), "0"},
      {bytesOf("0de0b6b3a7640000"), "1000000000000000000"},
      {bytesOf(std::string(64, 'f')),
       "115792089237316195423570985008687907853269984665640564039457584007913129639935"},
      // Leading zero bytes, however many, are no part of the number.
      {bytesOf(std::string(8, '0') + std::string(64, 'f')),
       "115792089237316195423570985008687907853269984665640564039457584007913129639935"},
      {padded, "1"},
      {bytesOf("01" + std::string(64, '0')), "balance does not fit 256 bits (33 bytes)", false},
      // A reply that cannot be a balance: refused at once, not read as a 1.4-million-digit number.
      {eight, "balance does not fit 256 bits (600000 bytes)", false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto text = eth::BalanceText(cases[i].reply);
    // Checked with ASSERT because the next line reads either the value or the error, and `want`
    // holds the one that `ok` names.
    ASSERT_EQ(text.has_value(), cases[i].ok) << "case " << i;
    EXPECT_EQ(text ? *text : text.error().Message(), cases[i].want) << "case " << i;
    // The 32-byte word that a refresh keeps reads the same.
    auto word = eth::BalanceWord(cases[i].reply);
    // BalanceWord has to accept and refuse the same replies as BalanceText, with the same error
    // text, so the one `want` serves both paths.
    ASSERT_EQ(word.has_value(), cases[i].ok) << "case " << i;
    EXPECT_EQ(word ? eth::WordDecimal(*word) : word.error().Message(), cases[i].want)
        << "case " << i;
  }
}

TEST(HexText, QuantitiesAndByteStrings) {
  struct Case {
    uint64_t value;
    std::string text;
  };
  const std::vector<Case> quantities = {
      {0, "0x0"},
      {1, "0x1"},
      {0x2710, "0x2710"},
      {0xabcdef, "0xabcdef"},
      {UINT64_MAX, "0xffffffffffffffff"},
  };
  for (size_t i = 0; i < quantities.size(); ++i) {
    // Quantities carry no leading zeros, and zero keeps a single digit. Hex below is for byte
    // strings and writes two digits for each byte, so 0x0f becomes "0f".
    EXPECT_EQ(eth::Quantity(quantities[i].value), quantities[i].text) << "case " << i;
  }

  EXPECT_EQ(eth::Hex(eth::Bytes{}), "0x");
  EXPECT_EQ(eth::Hex(eth::Bytes{0x00, 0x0f, 0xa0, 0xff}), "0x000fa0ff");
  EXPECT_EQ(eth::FromHex("0x000FA0ff").value(), (eth::Bytes{0x00, 0x0f, 0xa0, 0xff}));
  EXPECT_EQ(eth::FromHex("0x").value(), eth::Bytes{});
  // Two texts lack the prefix, "0x0" has half a byte, and the last two hold a character that is no
  // hex digit. "0x" alone is not among them, since it is a valid empty string.
  for (std::string_view bad : {"", "00", "0x0", "0x0g", "0x 0"}) {
    EXPECT_FALSE(eth::FromHex(bad)) << bad;
  }
}

}  // namespace

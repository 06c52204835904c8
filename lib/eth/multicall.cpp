#include "lib/eth/multicall.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/eth/abi.hpp"

namespace eth {

namespace {

constexpr size_t kWord = 32;

Address multicall3() {
  auto parsed = ParseAddress("0xcA11bde05977b3631167028862bE2a173976CA11");
  return parsed ? *parsed : Address{};
}

void putWord(Bytes& out, uint64_t v) {
  abi::Append(out, abi::UintWord(v));
}

// `bytes`: its length, then the data padded with zeros to whole words.
void putBytes(Bytes& out, std::span<const uint8_t> data) {
  putWord(out, data.size());
  out.insert(out.end(), data.begin(), data.end());
  out.resize(out.size() + (kWord - data.size() % kWord) % kWord, 0);
}

size_t paddedSize(size_t n) {
  return (n + kWord - 1) / kWord * kWord;
}

// A word of the reply read as an offset or length: it must fit well below the reply's size, so
// that later arithmetic cannot overflow.
errors::Result<size_t> readSize(std::span<const uint8_t> reply, size_t at, std::string_view what) {
  if (at > reply.size() || reply.size() - at < kWord) {
    return errors::Fail("aggregate3 reply too short for " + std::string(what));
  }
  auto v = abi::ReadUint64(reply, at);
  if (!v || *v > reply.size()) {
    return errors::Fail("aggregate3 reply: " + std::string(what) + " too large");
  }
  return static_cast<size_t>(*v);
}

}  // namespace

const Address kMulticall3 = multicall3();

Bytes EncodeAggregate3(std::span<const Call3> calls) {
  // Selector of aggregate3((address,bool,bytes)[]), then the offset of the array (one word).
  const auto selector = Selector("aggregate3((address,bool,bytes)[])");
  Bytes out(selector.begin(), selector.end());
  putWord(out, kWord);
  putWord(out, calls.size());
  // Each tuple is dynamic (it holds `bytes`): first the offsets of every tuple, relative to the
  // start of the offsets, then the tuples themselves.
  size_t offset = calls.size() * kWord;
  for (const Call3& c : calls) {
    putWord(out, offset);
    offset += 4 * kWord + paddedSize(c.callData.size());
  }
  for (const Call3& c : calls) {
    abi::Append(out, abi::AddressWord(c.target));
    putWord(out, c.allowFailure ? 1 : 0);
    putWord(out, 3 * kWord);  // the bytes start after the three head words of the tuple
    putBytes(out, c.callData);
  }
  return out;
}

errors::Result<std::vector<Call3Result>> DecodeAggregate3(std::span<const uint8_t> reply,
                                                          size_t expected) {
  auto arrayAt = readSize(reply, 0, "the array offset");
  if (!arrayAt) return std::unexpected(arrayAt.error());
  auto count = readSize(reply, *arrayAt, "the array length");
  if (!count) return std::unexpected(count.error());
  if (*count != expected) {
    return errors::Fail("aggregate3 reply holds " + std::to_string(*count) + " results, expected " +
                        std::to_string(expected));
  }
  const size_t base = *arrayAt + kWord;  // tuple offsets are relative to here
  std::vector<Call3Result> out;
  out.reserve(*count);
  for (size_t i = 0; i < *count; ++i) {
    auto tupleOffset = readSize(reply, base + i * kWord, "a result offset");
    if (!tupleOffset) return std::unexpected(tupleOffset.error());
    const size_t tuple = base + *tupleOffset;
    auto success = readSize(reply, tuple, "a success flag");
    if (!success) return std::unexpected(success.error());
    if (*success > 1) return errors::Fail("aggregate3 reply: a success flag is not a bool");
    auto dataOffset = readSize(reply, tuple + kWord, "a data offset");
    if (!dataOffset) return std::unexpected(dataOffset.error());
    const size_t dataAt = tuple + *dataOffset;
    auto length = readSize(reply, dataAt, "a data length");
    if (!length) return std::unexpected(length.error());
    const size_t start = dataAt + kWord;
    if (start > reply.size() || reply.size() - start < *length) {
      return errors::Fail("aggregate3 reply: return data runs past the reply");
    }
    out.push_back(Call3Result{*success == 1,
                              Bytes(reply.begin() + static_cast<std::ptrdiff_t>(start),
                                    reply.begin() + static_cast<std::ptrdiff_t>(start + *length))});
  }
  return out;
}

std::string RevertMessage(std::span<const uint8_t> data) {
  constexpr std::string_view kReverted = "execution reverted";
  constexpr uint8_t kErrorString[4] = {0x08, 0xc3, 0x79, 0xa0};
  if (data.size() < 4 + 2 * kWord || !std::equal(kErrorString, kErrorString + 4, data.begin())) {
    return std::string(kReverted);
  }
  const auto body = data.subspan(4);
  auto offset = readSize(body, 0, "the reason offset");
  if (!offset) return std::string(kReverted);
  auto length = readSize(body, *offset, "the reason length");
  if (!length) return std::string(kReverted);
  const size_t start = *offset + kWord;
  if (start > body.size() || body.size() - start < *length) return std::string(kReverted);
  const size_t shown = std::min<size_t>(*length, 1024);
  return std::string(kReverted) + ": " +
         std::string(reinterpret_cast<const char*>(body.data() + start), shown);
}

}  // namespace eth

// The pieces of bulk reads on their own: the chunk-size policy, and Multicall3's aggregate3
// call data and reply decoding (the reply checked for every offset and length it names).
#include <gtest/gtest.h>

#include <vector>

#include "lib/eth/chunk_size.hpp"
#include "lib/eth/multicall.hpp"

namespace {

TEST(ChunkSize, ShrinksOnRefusalAndGrowsBackAfterSuccesses) {
  eth::ChunkSize size(500, 500, 2);
  EXPECT_EQ(size.Current(), 500u);
  size.Refused(500);
  EXPECT_EQ(size.Current(), 250u);
  size.Refused(250, 100);  // a size that the node named
  EXPECT_EQ(size.Current(), 100u);
  size.Refused(100, 400);  // a "suggestion" larger than what failed is no help
  EXPECT_EQ(size.Current(), 50u);
  size.Succeeded();
  EXPECT_EQ(size.Current(), 50u);
  size.Succeeded();
  EXPECT_EQ(size.Current(), 100u);
  size.Refused(1);
  EXPECT_EQ(size.Current(), 1u);  // never below one
  for (int i = 0; i < 40; ++i) size.Succeeded();
  EXPECT_EQ(size.Current(), 500u);  // never above the largest
  EXPECT_EQ(eth::ChunkSize(500, 100).Current(), 100u);
  EXPECT_EQ(eth::ChunkSize(0, 0).Current(), 1u);
}

eth::Bytes word(uint64_t v) {
  eth::Bytes w(32, 0);
  for (int i = 0; i < 8; ++i) w[static_cast<size_t>(31 - i)] = static_cast<uint8_t>(v >> (8 * i));
  return w;
}

void append(eth::Bytes& out, const eth::Bytes& more) {
  out.insert(out.end(), more.begin(), more.end());
}

// The reply of aggregate3 for `results`, laid out as the contract ABI lays it out.
eth::Bytes reply(const std::vector<eth::Call3Result>& results) {
  eth::Bytes out = word(32);
  append(out, word(results.size()));
  uint64_t offset = results.size() * 32;
  std::vector<eth::Bytes> tuples;
  for (const auto& r : results) {
    eth::Bytes t = word(r.success ? 1 : 0);
    append(t, word(64));
    append(t, word(r.returnData.size()));
    append(t, r.returnData);
    t.resize(t.size() + (32 - r.returnData.size() % 32) % 32, 0);
    append(out, word(offset));
    offset += t.size();
    tuples.push_back(std::move(t));
  }
  for (const auto& t : tuples) append(out, t);
  return out;
}

TEST(Multicall3, CallDataFollowsTheAbi) {
  eth::Address token{};
  token[19] = 0x42;
  const std::vector<eth::Call3> calls{{token, true, {0x70, 0xa0, 0x82, 0x31}},
                                      {token, false, eth::Bytes(33, 0xee)}};
  const eth::Bytes data = eth::EncodeAggregate3(calls);
  // Selector of aggregate3((address,bool,bytes)[]).
  ASSERT_GE(data.size(), 4u);
  EXPECT_EQ(eth::Bytes(data.begin(), data.begin() + 4), (eth::Bytes{0x82, 0xad, 0x56, 0xcb}));
  const eth::Bytes body(data.begin() + 4, data.end());
  // Array offset, length 2, two tuple offsets (relative to the offsets), then the tuples.
  EXPECT_EQ(eth::Bytes(body.begin(), body.begin() + 32), word(32));
  EXPECT_EQ(eth::Bytes(body.begin() + 32, body.begin() + 64), word(2));
  EXPECT_EQ(eth::Bytes(body.begin() + 64, body.begin() + 96), word(64));
  EXPECT_EQ(eth::Bytes(body.begin() + 96, body.begin() + 128), word(64 + 160));
  // First tuple: target, allowFailure, bytes offset 96, length 4, padded data.
  EXPECT_EQ(body[128 + 31], 0x42);
  EXPECT_EQ(eth::Bytes(body.begin() + 160, body.begin() + 192), word(1));
  EXPECT_EQ(eth::Bytes(body.begin() + 192, body.begin() + 224), word(96));
  EXPECT_EQ(eth::Bytes(body.begin() + 224, body.begin() + 256), word(4));
  EXPECT_EQ(body.size(), 32u * 4 + 160 + (128 + 64));
}

TEST(Multicall3, DecodesRepliesAndRefusesMalformedOnes) {
  const std::vector<eth::Call3Result> results{{true, word(7)}, {false, {}}, {true, {0xab}}};
  auto decoded = eth::DecodeAggregate3(reply(results), 3);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  ASSERT_EQ(decoded->size(), 3u);
  EXPECT_TRUE((*decoded)[0].success);
  EXPECT_EQ((*decoded)[0].returnData, word(7));
  EXPECT_FALSE((*decoded)[1].success);
  EXPECT_EQ((*decoded)[2].returnData, eth::Bytes{0xab});

  const eth::Bytes good = reply(results);
  struct Case {
    const char* what;
    eth::Bytes bytes;
  };
  std::vector<Case> cases{
      {"empty", {}},
      {"cut short", eth::Bytes(good.begin(), good.end() - 40)},
      {"fewer results than calls", reply({results[0]})},
  };
  eth::Bytes offsetOut = good;
  offsetOut[64 + 31] = 0xff;  // the first tuple's offset points past the reply
  cases.push_back({"offset past the end", offsetOut});
  eth::Bytes hugeLength = good;
  hugeLength[4] = 0x01;  // the array offset's high bytes: a number no reply can hold
  cases.push_back({"huge offset", hugeLength});
  eth::Bytes badFlag = good;
  badFlag[32 * 5 + 31] = 2;  // the first tuple's success flag
  cases.push_back({"flag not a bool", badFlag});
  for (const auto& c : cases) {
    EXPECT_FALSE(eth::DecodeAggregate3(c.bytes, 3)) << c.what;
  }
}

TEST(Multicall3, RevertMessageReadsAnErrorString) {
  eth::Bytes reason{0x08, 0xc3, 0x79, 0xa0};
  append(reason, word(32));
  append(reason, word(15));
  const std::string text = "poisoned holder";
  eth::Bytes padded(text.begin(), text.end());
  padded.resize(32, 0);
  append(reason, padded);
  EXPECT_EQ(eth::RevertMessage(reason), "execution reverted: poisoned holder");
  EXPECT_EQ(eth::RevertMessage({}), "execution reverted");
  eth::Bytes lying = reason;
  lying[4 + 32 + 31] = 200;  // a length past the data
  EXPECT_EQ(eth::RevertMessage(lying), "execution reverted");
  EXPECT_EQ(eth::RevertMessage(eth::Bytes{0x4e, 0x48, 0x7b, 0x71}), "execution reverted");
}

}  // namespace

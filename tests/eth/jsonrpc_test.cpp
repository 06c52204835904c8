// The JSON forms of the node requests, and the decoders of the node's replies: good replies are
// read field by field, bad ones give an error that names what is wrong. Every case runs twice:
// over a JSON tree (Decode*) and as a reply text through the client's envelope reader, the way
// RpcNode reads it (streamed to a reader for logs and headers, as a tree for quantities and
// byte strings); both must agree.

#include "lib/eth/jsonrpc.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lib/rpc/rpc.hpp"

namespace {

using nlohmann::json;

/// Reads `value` as the "result" of a reply text with a `Reader`, and returns `get(reader)`.
template <class Reader, class Get>
auto readText(const json& value, Get get)
    -> errors::Result<std::decay_t<decltype(get(std::declval<Reader&>()))>> {
  // Writing the value out as text and reading it back is the point: the reader sees characters as
  // from a node, not the tree. The id in the envelope is the same 1 that DecodeReply is given.
  std::string body = json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", value}}.dump();
  Reader reader;
  if (auto read = rpc::DecodeReply(body, 1, reader); !read) return std::unexpected(read.error());
  // `reader` dies on return, so the result type is decayed: what `get` hands back is held by value
  // and never refers into the reader.
  return get(reader);
}

/// The tree decoder and the streaming reader gave the same value or the same error text.
template <class T>
void expectSame(const errors::Result<T>& tree, const errors::Result<T>& streamed) {
  // Exactly one side holds an error when the two disagree, and the message picks that one. A
  // failed ASSERT leaves only this helper, not the calling test, so callers still check the result
  // themselves before they use it.
  ASSERT_EQ(tree.has_value(), streamed.has_value())
      << (tree ? streamed.error().Message() : tree.error().Message());
  if (tree) {
    EXPECT_TRUE(*tree == *streamed);
  } else {
    EXPECT_EQ(tree.error().Message(), streamed.error().Message());
    // The kind is compared as well as the text, because callers branch on it, as the not-found
    // check for blocks shows.
    EXPECT_EQ(tree.error().kind(), streamed.error().kind());
  }
}

/// Reads `value` as the "result" of a reply text into a tree, and decodes it with `decode`.
template <class Decode>
auto decodeText(const json& value, Decode decode) -> decltype(decode(value)) {
  std::string body = json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", value}}.dump();
  // Without a reader argument DecodeReply returns the result as a tree. A null result must come
  // through as a null value, so that `decode` can name it in its own error, "got null".
  auto result = rpc::DecodeReply(body, 1);
  if (!result) return std::unexpected(result.error());
  return decode(*result);
}

errors::Result<uint64_t> quantityText(const json& value) {
  return decodeText(value, eth::DecodeQuantity);
}

errors::Result<eth::Bytes> bytesText(const json& value) {
  return decodeText(value, eth::DecodeBytes);
}

errors::Result<std::vector<eth::Log>> logsText(const json& value) {
  // The lambda returns by value, so the logs are out of the reader before readText destroys it.
  return readText<eth::LogsReader>(value, [](eth::LogsReader& r) { return r.logs(); });
}

errors::Result<int64_t> timestampText(const json& value) {
  return readText<eth::BlockTimestampReader>(
      value, [](eth::BlockTimestampReader& r) { return r.value(); });
}

// Given in mixed case here, while the expected JSON below has it in lower case: requests carry the
// plain hex form, not the checksum form.
const eth::Address kToken = eth::ParseAddress("0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed").value();

TEST(RequestParams, AreSentAsTheNodeExpects) {
  eth::LogFilter filter;
  filter.fromBlock = 0;
  filter.toBlock = 10000;
  filter.addresses = {kToken};
  // The outer list is the topic position and the inner list the values accepted there. This is one
  // position with one value, which gives the doubly nested array in the expected JSON.
  filter.topics = {{eth::transferEventTopic}};
  EXPECT_EQ(eth::GetLogsParams(filter), json::parse(R"([{
      "fromBlock": "0x0", "toBlock": "0x2710",
      "address": ["0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed"],
      "topics": [["0xddf252ad1be2c89b69c2b068fc378daa952ba7f163c4a11628f55a4df523b3ef"]]}])"));

  // A position without values matches any topic there.
  filter.topics = {{}, {eth::Hash{}}};
  // The empty inner list is sent as null. The zero hash in the second position is a real value to
  // match and must not be treated as if it were absent.
  EXPECT_EQ(
      eth::GetLogsParams(filter)[0]["topics"],
      json::parse(
          R"([null, ["0x0000000000000000000000000000000000000000000000000000000000000000"]])"));

  // Block numbers go out as hex quantities, 255 as "0xff". The `true` asks the node for full
  // transaction objects, so a reply can be large; the timestamp reader's test below covers
  // skipping them.
  EXPECT_EQ(eth::GetBlockByNumberParams(255), json::parse(R"(["0xff", true])"));
  EXPECT_EQ(eth::CallParams(kToken, eth::Bytes{0x70, 0xa0, 0x82, 0x31}), json::parse(R"([{
      "from": "0x0000000000000000000000000000000000000000",
      "to": "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed",
      "input": "0x70a08231"}, "latest"])"));
}

TEST(DecodeQuantity, ReadsSixtyFourBitHex) {
  struct Case {
    json value;
    std::optional<uint64_t> want;  // nullopt: an error is expected
    std::string error;             // the error's whole text
  };
  // Two limits meet here. Up to 64 digits are read as long as the value fits, so 48 zeros before
  // sixteen f's pass. 65 zeros are refused for their length although the value is 0, and a 1 with
  // sixteen zeros is 2^64, refused for its value.
  const std::vector<Case> cases = {
      {"0x0", 0, ""},
      {"0x1", 1, ""},
      {"0x2710", 10000, ""},
      {"0xABCdef", 0xabcdef, ""},
      {"0x00ff", 255, ""},
      {"0xffffffffffffffff", UINT64_MAX, ""},
      {"0x" + std::string(48, '0') + "ffffffffffffffff", UINT64_MAX, ""},
      {"0x10000000000000000", std::nullopt, "quantity is above 64 bits"},
      {"0x" + std::string(65, '0'), std::nullopt, "quantity has over-long hex text"},
      {"0x", std::nullopt, "quantity has no digits"},
      {"0X1", std::nullopt, "quantity lacks the 0x prefix"},
      {"10", std::nullopt, "quantity lacks the 0x prefix"},
      {"0x1g", std::nullopt, "quantity holds a non-hexadecimal character"},
      {"0x-1", std::nullopt, "quantity holds a non-hexadecimal character"},
      {"", std::nullopt, "quantity lacks the 0x prefix"},
      {16, std::nullopt, "quantity must be a hex string, got number"},
      {-1, std::nullopt, "quantity must be a hex string, got number"},
      {1.5, std::nullopt, "quantity must be a hex string, got number"},
      {true, std::nullopt, "quantity must be a hex string, got boolean"},
      {nullptr, std::nullopt, "quantity must be a hex string, got null"},
      {json::array({"0x1"}), std::nullopt, "quantity must be a hex string, got array"},
      {json::object(), std::nullopt, "quantity must be a hex string, got object"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // Puts the case number on failures raised inside expectSame too, which does not know which
    // entry it is comparing.
    SCOPED_TRACE("case " + std::to_string(i));
    auto got = eth::DecodeQuantity(cases[i].value);
    expectSame(got, quantityText(cases[i].value));
    if (cases[i].want) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, *cases[i].want);
    } else {
      // The error is matched whole, not by a fragment, so a change of wording in the decoder has
      // to be made in the table as well.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), cases[i].error);
      EXPECT_EQ(got.error().kind(), errors::Kind::kOther);
    }
  }
}

/// A log whose `name` field holds `value`, the rest as in a good log.
json logWith(const char* name, const json& value);

TEST(DecodeBytes, ReadsEvenHexAndFixedSizes) {
  EXPECT_EQ(eth::DecodeBytes("0x").value(), eth::Bytes{});
  EXPECT_EQ(eth::DecodeBytes("0x00Ff").value(), (eth::Bytes{0x00, 0xff}));
  EXPECT_EQ(bytesText("0x00Ff").value(), (eth::Bytes{0x00, 0xff}));
  // Byte strings follow other rules than quantities: the digits must come in pairs, so "0x0" is an
  // error here and zero there, while a bare "0x" is valid here and refused there.
  const std::vector<std::pair<json, std::string>> bad = {
      {"0x0", "hex text \"0x0\" has an odd number of digits"},
      {"00ff", "byte string lacks the 0x prefix"},
      {"0xzz", "hex text \"0xzz\" holds a non-hexadecimal character"},
      {5, "byte string must be a hex string, got number"},
      {nullptr, "byte string must be a hex string, got null"},
      {json::array(), "byte string must be a hex string, got array"},
      {json::object({{"data", "0x"}}), "byte string must be a hex string, got object"},
  };
  for (const auto& [value, error] : bad) {
    auto got = eth::DecodeBytes(value);
    // The tree result is compared with the one read from text first; the checks after it then hold
    // for both.
    expectSame(got, bytesText(value));
    ASSERT_FALSE(got) << value.dump();
    EXPECT_EQ(got.error().Message(), error);
    EXPECT_EQ(got.error().kind(), errors::Kind::kOther);
  }
  // Addresses are 20 bytes and hashes 32, as the fields of a log show.
  auto logs = [](const char* name, const std::string& hex) {
    // Fixed sizes are tested through a whole log, since the other fields stay good and only the
    // named one can make decoding fail.
    return eth::DecodeLogs(json::array({logWith(name, "0x" + hex)}));
  };
  // Two digits make a byte: 40 digits are the 20 bytes of an address, 38 are 19 and 64 are 32. For
  // the hash, 64 digits fit and 66 are one byte too many.
  EXPECT_TRUE(logs("address", std::string(40, 'a')));
  EXPECT_FALSE(logs("address", std::string(38, 'a')));
  EXPECT_FALSE(logs("address", std::string(64, 'a')));
  EXPECT_TRUE(logs("transactionHash", std::string(64, 'a')));
  EXPECT_FALSE(logs("transactionHash", std::string(66, 'a')));
}

// A log as a node returns it: a mint of 10^18 to 0x5aae...
json goodLog() {
  // Other tests rely on these values: block 0x1b4 is 436, the log index is 2, and there are three
  // topics, the last of them kToken padded to 32 bytes. Changing one here means changing the
  // expectations there.
  return json::parse(R"({
    "address": "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed",
    "topics": [
      "0xddf252ad1be2c89b69c2b068fc378daa952ba7f163c4a11628f55a4df523b3ef",
      "0x0000000000000000000000000000000000000000000000000000000000000000",
      "0x0000000000000000000000005aaeb6053f3e94c9b9a09f33669435e7ef1beaed"],
    "data": "0x0000000000000000000000000000000000000000000000000de0b6b3a7640000",
    "blockNumber": "0x1b4",
    "transactionHash": "0x88df016429689c079f3b2f6ad39fa052532c56795b733da78a91ebe6a713944b",
    "transactionIndex": "0x0",
    "blockHash": "0xdc0818cf78f21a8e70579cb46a43643f78291264dda342ae31049421c82d21ae",
    "logIndex": "0x2",
    "removed": false})");
}

json logWith(const char* name, const json& value) {
  json log = goodLog();
  // Overwrites the field if the log has it and adds it otherwise, so a misspelled name would leave
  // the good log good and merely add an extra field.
  log[name] = value;
  return log;
}

TEST(DecodeLogs, ReadsEveryField) {
  json reply = json::array({goodLog(), goodLog()});
  reply[1]["logIndex"] = "0x3";
  reply[1]["removed"] = true;
  // Neither of these two fields is needed: the log must still decode without them. Erasing
  // address, topics, data, blockNumber, transactionHash or logIndex is an error, as the next test
  // shows.
  reply[1].erase("blockHash");
  reply[1].erase("transactionIndex");
  auto logs = eth::DecodeLogs(reply);
  ASSERT_TRUE(logs) << logs.error().Message();
  expectSame(logs, logsText(reply));
  ASSERT_EQ(logs->size(), 2u);
  const eth::Log& log = (*logs)[0];
  EXPECT_EQ(log.address, kToken);
  ASSERT_EQ(log.topics.size(), 3u);
  EXPECT_EQ(log.topics[0], eth::transferEventTopic);
  EXPECT_EQ(eth::AddressFromTopic(log.topics[2]), kToken);
  EXPECT_EQ(eth::BigEndianToDecimal(log.data), "1000000000000000000");
  // 0x1b4 = 1 * 256 + 11 * 16 + 4 = 436.
  EXPECT_EQ(log.blockNumber, 436u);
  EXPECT_EQ(eth::Hex(log.txHash),
            "0x88df016429689c079f3b2f6ad39fa052532c56795b733da78a91ebe6a713944b");
  EXPECT_EQ(log.logIndex, 2u);
  EXPECT_FALSE(log.removed);
  EXPECT_EQ((*logs)[1].logIndex, 3u);
  EXPECT_TRUE((*logs)[1].removed);

  // An empty list is a good answer, meaning that no log matched; null in its place is an error.
  EXPECT_TRUE(eth::DecodeLogs(json::array()).value().empty());
}

TEST(DecodeLogs, RejectsMalformedLogs) {
  struct Case {
    std::function<void(json&)> spoil;  // applied to the second of two good logs
    std::string message;               // expected in the error text
  };
  // The first log stays good, so "log 1" in a message shows that the index counts from zero and
  // names the broken entry. Where an expected text leaves out that prefix, only the part after it
  // is checked.
  const std::vector<Case> cases = {
      {[](json& l) { l.erase("address"); }, "log 1: missing field \"address\""},
      {[](json& l) { l.erase("topics"); }, "log 1: missing field \"topics\""},
      {[](json& l) { l.erase("data"); }, "log 1: missing field \"data\""},
      {[](json& l) { l.erase("blockNumber"); }, "log 1: missing field \"blockNumber\""},
      {[](json& l) { l.erase("transactionHash"); }, "log 1: missing field \"transactionHash\""},
      {[](json& l) { l.erase("logIndex"); }, "log 1: missing field \"logIndex\""},
      {[](json& l) { l["address"] = nullptr; }, "log 1: field \"address\": "},
      {[](json& l) { l["address"] = "0x5aaeb6053f3e94c9b9a09f33669435e7ef1bea"; },
       "field \"address\": address must be 20 bytes, got 19"},
      {[](json& l) { l["topics"] = "0x00"; }, "field \"topics\": must be an array, got string"},
      {[](json& l) { l["topics"][2] = "0x00"; },
       "field \"topics\": entry 2: hash must be 32 bytes"},
      {[](json& l) { l["topics"][1] = 7; }, "field \"topics\": entry 1: "},
      {[](json& l) {
         // Two more on top of the three in goodLog make five, one above the four topics that an
         // EVM log can have.
         l["topics"].push_back(l["topics"][0]);
         l["topics"].push_back(l["topics"][0]);
       },
       "field \"topics\": holds 5 topics"},
      {[](json& l) { l["data"] = "0x123"; }, "field \"data\": "},
      {[](json& l) { l["data"] = json::array(); }, "field \"data\": "},
      {[](json& l) { l["blockNumber"] = 436; }, "field \"blockNumber\": "},
      {[](json& l) { l["blockNumber"] = nullptr; }, "field \"blockNumber\": "},
      {[](json& l) { l["blockNumber"] = "0x1" + std::string(16, '0'); },
       "field \"blockNumber\": quantity is above 64 bits"},
      {[](json& l) { l["transactionHash"] = "0x"; }, "field \"transactionHash\": "},
      {[](json& l) { l["logIndex"] = "two"; }, "field \"logIndex\": "},
      {[](json& l) { l["removed"] = "false"; }, "field \"removed\": must be a boolean"},
      {[](json& l) { l = json::array(); }, "log 1: log must be an object, got array"},
      {[](json& l) { l = nullptr; }, "log 1: log must be an object, got null"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // Built anew for each case because `spoil` edits in place; a shared reply would carry one
    // case's damage into the next.
    json reply = json::array({goodLog(), goodLog()});
    // `spoil` gets a reference to the array's element, so it can change a field or, as the last
    // two cases do, replace the whole log with something that is no object.
    cases[i].spoil(reply[1]);
    auto logs = eth::DecodeLogs(reply);
    expectSame(logs, logsText(reply));
    ASSERT_FALSE(logs) << "case " << i;
    EXPECT_NE(logs.error().Message().find(cases[i].message), std::string::npos)
        << "case " << i << ": " << logs.error().Message();
  }
  // The string "[]" looks like a list but is a JSON string, so it must be refused by type and not
  // parsed again.
  for (const json& notAList : {json(nullptr), goodLog(), json("[]")}) {
    auto logs = eth::DecodeLogs(notAList);
    expectSame(logs, logsText(notAList));
    ASSERT_FALSE(logs);
    EXPECT_NE(logs.error().Message().find("logs must be an array"), std::string::npos);
  }
}

TEST(DecodeBlockTimestamp, ReadsTheHeaderTimestamp) {
  struct Case {
    json block;
    std::optional<int64_t> want;
    std::string message;
  };
  // The value is returned signed, so the limit is half that of a quantity: 0x7fffffffffffffff is
  // INT64_MAX and passes, and the next number is an error although it fits 64 bits. A null block
  // and an object without a timestamp get different messages.
  const std::vector<Case> cases = {
      {json{{"number", "0x1"}, {"timestamp", "0x6553f100"}}, 1700000000, ""},
      {json{{"timestamp", "0x7fffffffffffffff"}}, INT64_MAX, ""},
      {nullptr, std::nullopt, "block not found"},
      {json::object(), std::nullopt, "block: missing field \"timestamp\""},
      {json{{"timestamp", "0x8000000000000000"}}, std::nullopt, "above the signed 64-bit range"},
      {json{{"timestamp", 1700000000}}, std::nullopt, "block: field \"timestamp\": "},
      {json{{"timestamp", "0x"}}, std::nullopt, "block: field \"timestamp\": "},
      {"0x6553f100", std::nullopt, "block must be an object, got string"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto got = eth::DecodeBlockTimestamp(cases[i].block);
    expectSame(got, timestampText(cases[i].block));
    if (cases[i].want) {
      ASSERT_TRUE(got) << "case " << i << ": " << got.error().Message();
      EXPECT_EQ(*got, *cases[i].want) << "case " << i;
    } else {
      ASSERT_FALSE(got) << "case " << i;
      // Looks for a fragment, since some entries give only the start of the message or a part from
      // its middle.
      EXPECT_NE(got.error().Message().find(cases[i].message), std::string::npos)
          << "case " << i << ": " << got.error().Message();
    }
  }
}

TEST(LogsReader, SkipsFieldsItDoesNotUseHoweverDeep) {
  json log = goodLog();
  // The library writes object keys in sorted order, so "extra" comes before logIndex and topics in
  // the text. Reading those two correctly shows that the reader found the end of the nested value
  // and went on with the log's own fields.
  log["extra"] = json::parse(R"({"a": [[[{"b": [1, 2.5, null, true, "x"]}]]], "c": {}})");
  // Wrong in type for a hash, but the reader does not use this field, so it is passed over and not
  // reported.
  log["blockHash"] = json::array({json::object(), json::array()});
  auto logs = logsText(json::array({log}));
  ASSERT_TRUE(logs) << logs.error().Message();
  ASSERT_EQ(logs->size(), 1u);
  EXPECT_EQ((*logs)[0].logIndex, 2u);
  EXPECT_EQ((*logs)[0].topics.size(), 3u);
}

TEST(LogsReader, StartsAfreshOnEachTry) {
  // A retry hands the reader a second result: nothing of the first one may stay.
  eth::LogsReader reader;
  // Inner braces around objects, with no leading string key, make a JSON array, so `result` is a
  // list of two logs here and a list of one below.
  std::string first =
      json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", {goodLog(), goodLog()}}}.dump();
  std::string second = json{{"jsonrpc", "2.0"}, {"id", 2}, {"result", {goodLog()}}}.dump();
  ASSERT_TRUE(rpc::DecodeReply(first, 1, reader));
  ASSERT_TRUE(rpc::DecodeReply(second, 2, reader));
  // Logs left from the first reply would make this 3.
  EXPECT_EQ(reader.logs().size(), 1u);
}

TEST(BlockTimestampReader, SkipsTheTransactionsAndTellsAnUnknownBlockApart) {
  json block = {{"number", "0x1b4"}, {"transactions", json::array()}, {"timestamp", "0x6553f100"}};
  // Adds more than 100000 characters that the reader must pass over. Sorted keys put "timestamp"
  // before "transactions" in the text, so the value already found has to survive everything that
  // follows it.
  for (int i = 0; i < 100; ++i) {
    block["transactions"].push_back({{"hash", "0x" + std::string(64, 'a')},
                                     {"input", "0x" + std::string(1000, 'b')},
                                     {"accessList", {{{"address", "0x1"}, {"storageKeys", {}}}}}});
  }
  auto timestamp = timestampText(block);
  ASSERT_TRUE(timestamp) << timestamp.error().Message();
  EXPECT_EQ(*timestamp, 1700000000);

  auto unknown = timestampText(nullptr);
  ASSERT_FALSE(unknown);
  // A null result means that the node has no such block, and the kind says so without a look at
  // the text.
  EXPECT_TRUE(unknown.error().Is(errors::Kind::kNotFound)) << unknown.error().Message();
  auto broken = timestampText(json::object());
  ASSERT_FALSE(broken);
  // An object without a timestamp is a bad reply, not a missing block. Were it reported as not
  // found, a caller would take a faulty answer for a statement about the chain.
  EXPECT_FALSE(broken.error().Is(errors::Kind::kNotFound));
}

}  // namespace

/*
 * Builds the parameter arrays of the Ethereum requests and turns their replies into logs, numbers
 * and bytes. Large replies run through two state machines: Begin() clears the state, On() takes
 * one event at a time, and End() closes the reply. A key event records which field comes next and
 * the value events after it are decoded accordingly, so events must arrive in document order. The
 * small text helpers hold the hexadecimal rules for the readers and the tree decoders alike, and
 * errors gain their context, such as log index and field name, on the way out.
 */
#include "lib/eth/jsonrpc.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "lib/text/hex.hpp"

namespace eth {

using nlohmann::json;
using text::HexDigitValue;

// Positions keep their index in the result: topics {{T}, {}, {A, B}} become [[T], null, [A, B]],
// with each hash as hexadecimal text. An empty address list is sent as an empty array, not left
// out.
json GetLogsParams(const LogFilter& filter) {
  json addresses = json::array();
  for (const Address& a : filter.addresses) addresses.push_back(Hex(a));
  json topics = json::array();
  for (const std::vector<Hash>& position : filter.topics) {
    if (position.empty()) {
      // Leaving the position out instead would shift the later ones, and their values would be
      // matched against the wrong topic.
      topics.push_back(nullptr);
      continue;
    }
    json values = json::array();
    for (const Hash& t : position) values.push_back(Hex(t));
    topics.push_back(std::move(values));
  }
  json object = {{"fromBlock", Quantity(filter.fromBlock)},
                 {"toBlock", Quantity(filter.toBlock)},
                 {"address", std::move(addresses)},
                 {"topics", std::move(topics)}};
  return json::array({std::move(object)});
}

json GetBlockByNumberParams(uint64_t number, bool full) {
  return json::array({Quantity(number), full});
}

// An `at` that holds 0 names block "0x0"; only an empty one gives "latest".
json CallParams(const Address& to, const Bytes& data, BlockTag at) {
  json object = {{"from", Hex(Address{})}, {"to", Hex(to)}, {"input", Hex(data)}};
  return json::array({std::move(object), at ? json(Quantity(*at)) : json("latest")});
}

namespace {

using rpc::Event;
using Kind = rpc::Event::Kind;

/// LOG0 to LOG4 are the only log instructions of the EVM.
constexpr std::size_t kMaxTopics = 4;

// Callers pass the JSON type name as `got`, so the message does not carry the offending value.
errors::Error notHex(std::string_view what, std::string_view got) {
  return errors::Error(std::string(what) + " must be a hex string, got " + std::string(got));
}

// Builds the value four bits per digit: "0x1f" goes 0, 1, 31. Only a lower-case "0x" is accepted
// as prefix, while leading zeros are allowed within the 64-digit limit.
errors::Result<uint64_t> quantityText(std::string_view text) {
  if (!text.starts_with("0x")) return errors::Fail("quantity lacks the 0x prefix");
  std::string_view digits = text.substr(2);
  if (digits.empty()) return errors::Fail("quantity has no digits");
  if (digits.size() > 64) return errors::Fail("quantity has over-long hex text");
  uint64_t out = 0;
  for (char c : digits) {
    int v = HexDigitValue(c);
    if (v < 0) return errors::Fail("quantity holds a non-hexadecimal character");
    // The test comes before the shift, which would silently drop the top four bits. Sixteen f
    // digits pass, since after fifteen the value is still below 2^60; a seventeenth digit fails.
    if (out >> 60 != 0) return errors::Fail("quantity is above 64 bits");
    out = out << 4 | static_cast<uint64_t>(v);
  }
  return out;
}

// Stricter than FromHex, which also takes "0X"; the digits themselves are left to FromHex.
errors::Result<Bytes> bytesText(std::string_view text) {
  if (!text.starts_with("0x")) return errors::Fail("byte string lacks the 0x prefix");
  return FromHex(text);
}

// The length must match exactly, neither padded nor cut, so the copy below fills the whole array.
// `what` only names the value in the message, as in "hash must be 32 bytes, got 31".
template <std::size_t N>
errors::Result<std::array<uint8_t, N>> fixedText(std::string_view text, std::string_view what) {
  auto bytes = bytesText(text);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() != N) {
    return errors::Fail(std::string(what) + " must be " + std::to_string(N) + " bytes, got " +
                        std::to_string(bytes->size()));
  }
  std::array<uint8_t, N> out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

/// The required fields of a log, in the order their absence is reported.
constexpr std::pair<const char*, unsigned> kRequired[] = {
    {"address", 1u << 0},     {"topics", 1u << 1},          {"data", 1u << 2},
    {"blockNumber", 1u << 3}, {"transactionHash", 1u << 4}, {"logIndex", 1u << 5},
};

}  // namespace

// LogsReader

void LogsReader::Begin() {
  logs_.clear();
  log_ = Log{};
  seen_ = 0;
  field_ = Field::kNone;
  topicCount_ = 0;
}

// The log being read is not yet in logs_, so the size of logs_ is its zero-based index: a fault in
// the third log reads "log 2: ...".
errors::Result<void> LogsReader::failLog(errors::Error error) const {
  return std::unexpected(
      errors::Error::Wrap("log " + std::to_string(logs_.size()) + ": ", std::move(error)));
}

// Depth selects the meaning of an event: 0 is the outer array, 1 a log object, 2 its keys and
// values, 3 the entries of an array field.
errors::Result<void> LogsReader::On(const Event& event) {
  if (event.depth == 0) {
    if (event.kind == Kind::kStartArray || event.kind == Kind::kEndArray) return {};
    return errors::Fail("logs must be an array, got " + std::string(event.Type()));
  }
  if (event.depth == 1) {
    if (event.kind == Kind::kStartObject) {
      // "removed" may be absent, so each log must start from the defaults and not from its
      // predecessor.
      log_ = Log{};
      seen_ = 0;
      field_ = Field::kNone;
      return {};
    }
    if (event.kind == Kind::kEndObject) return endLog();
    return failLog(errors::Error("log must be an object, got " + std::string(event.Type())));
  }
  if (event.depth == 2) {
    if (event.kind == Kind::kKey) {
      const std::string& name = *event.text;
      // The choice stays in force until the next key, because the start, the entries and the end
      // of "topics" all depend on it. An unused name gives kNone, which lets its value pass
      // unchecked.
      field_ = name == "address"           ? Field::kAddress
               : name == "topics"          ? Field::kTopics
               : name == "data"            ? Field::kData
               : name == "blockNumber"     ? Field::kNumber
               : name == "transactionHash" ? Field::kTxHash
               : name == "logIndex"        ? Field::kLogIndex
               : name == "removed"         ? Field::kRemoved
                                           : Field::kNone;
      return {};
    }
    return field(event);
  }
  // Deeper: the entries of "topics"; everything else (fields we do not use) is skipped.
  if (event.depth == 3 && field_ == Field::kTopics) return topic(event);
  return {};
}

// Each case sets `name` before it can fail, since `wrong` captures it by reference and puts it in
// the message.
errors::Result<void> LogsReader::field(const Event& event) {
  const char* name = nullptr;
  auto wrong = [&](errors::Error error) {
    return failLog(errors::Error::Wrap(std::string("field \"") + name + "\": ", std::move(error)));
  };
  auto check = [&](auto decoded, auto&& store) -> errors::Result<void> {
    if (!decoded) return wrong(decoded.error());
    store(std::move(*decoded));
    return {};
  };
  const bool isString = event.kind == Kind::kString;
  switch (field_) {
    case Field::kNone:
      return {};
    case Field::kAddress:
      name = "address";
      if (!isString) return wrong(notHex("byte string", event.Type()));
      // The indexes into kRequired here and below rely on the order of that table; reordering it
      // alone would mark the wrong field as seen.
      seen_ |= kRequired[0].second;
      return check(fixedText<20>(*event.text, "address"), [&](Address a) { log_.address = a; });
    case Field::kTopics:
      name = "topics";
      if (event.kind == Kind::kStartArray) {
        // A repeated "topics" key therefore replaces the earlier entries instead of adding to
        // them.
        log_.topics.clear();
        topicCount_ = 0;
        return {};
      }
      if (event.kind == Kind::kEndArray) {
        // Checked at the end so that the message can give the full count, for example "holds 6
        // topics". An empty array is accepted.
        if (topicCount_ > kMaxTopics) {
          return wrong(
              errors::Error("holds " + std::to_string(topicCount_) + " topics, at most 4 exist"));
        }
        seen_ |= kRequired[1].second;
        return {};
      }
      return wrong(errors::Error("must be an array, got " + std::string(event.Type())));
    case Field::kData:
      name = "data";
      if (!isString) return wrong(notHex("byte string", event.Type()));
      seen_ |= kRequired[2].second;
      return check(bytesText(*event.text), [&](Bytes b) { log_.data = std::move(b); });
    case Field::kNumber:
      name = "blockNumber";
      if (!isString) return wrong(notHex("quantity", event.Type()));
      seen_ |= kRequired[3].second;
      return check(quantityText(*event.text), [&](uint64_t n) { log_.blockNumber = n; });
    case Field::kTxHash:
      name = "transactionHash";
      if (!isString) return wrong(notHex("byte string", event.Type()));
      seen_ |= kRequired[4].second;
      return check(fixedText<32>(*event.text, "hash"), [&](Hash h) { log_.txHash = h; });
    case Field::kLogIndex:
      name = "logIndex";
      if (!isString) return wrong(notHex("quantity", event.Type()));
      seen_ |= kRequired[5].second;
      return check(quantityText(*event.text), [&](uint64_t n) { log_.logIndex = n; });
    case Field::kRemoved:
      name = "removed";
      if (event.kind != Kind::kBoolean) {
        return wrong(errors::Error("must be a boolean, got " + std::string(event.Type())));
      }
      log_.removed = event.boolean;
      return {};
  }
  return {};
}

// Appends one entry to the current log; its position in the array, counted from zero, goes into
// the error text.
errors::Result<void> LogsReader::topic(const Event& event) {
  std::size_t index = topicCount_++;
  // Entries past the fourth are only counted: the end of the array reports them.
  if (index >= kMaxTopics) return {};
  auto wrong = [&](errors::Error error) {
    return failLog(errors::Error::Wrap(
        "field \"topics\": ",
        errors::Error::Wrap("entry " + std::to_string(index) + ": ", std::move(error))));
  };
  if (event.kind != Kind::kString) return wrong(notHex("byte string", event.Type()));
  auto hash = fixedText<32>(*event.text, "hash");
  if (!hash) return wrong(hash.error());
  log_.topics.push_back(*hash);
  return {};
}

// Stores the log only when every required bit is set, and otherwise reports the first gap in table
// order. With address, topics and data seen, seen_ is 7 and "blockNumber" is named.
errors::Result<void> LogsReader::endLog() {
  for (const auto& [name, bit] : kRequired) {
    if ((seen_ & bit) == 0) {
      return failLog(errors::Error(std::string("missing field \"") + name + "\""));
    }
  }
  logs_.push_back(std::move(log_));
  // Moving from log_ leaves its vectors unspecified, so it is set back to a known state.
  log_ = Log{};
  return {};
}

// BlockTimestampReader

void BlockTimestampReader::Begin() {
  value_ = 0;
  hash_.reset();
  seen_ = false;
  unknown_ = false;
  timestampNext_ = false;
  hashNext_ = false;
}

// A null leaves hash_ empty without an error; any other value must be a string of exactly 32
// bytes.
errors::Result<void> BlockTimestampReader::hashField(const Event& event) {
  hashNext_ = false;
  if (event.kind == Kind::kNull) return {};  // a pending block has none
  auto wrong = [&](errors::Error error) -> errors::Result<void> {
    return std::unexpected(errors::Error::Wrap("block: field \"hash\": ", std::move(error)));
  };
  if (event.kind != Kind::kString) return wrong(notHex("hash", event.Type()));
  auto hash = fixedText<32>(*event.text, "hash");
  if (!hash) return wrong(hash.error());
  hash_ = *hash;
  return {};
}

errors::Result<void> BlockTimestampReader::On(const Event& event) {
  if (event.depth == 0) {
    if (event.kind == Kind::kNull) {
      // Only noted here; End() turns it into the not-found error.
      unknown_ = true;
      return {};
    }
    if (event.kind == Kind::kStartObject || event.kind == Kind::kEndObject) return {};
    return errors::Fail("block must be an object, got " + std::string(event.Type()));
  }
  // This must precede the key test: transaction objects have a "hash" of their own, which would
  // otherwise be taken for the block's.
  if (event.depth > 1) return {};  // inside a field we skip (the transactions, the logs bloom..)
  if (event.kind == Kind::kKey) {
    // Both flags are rewritten on every key, so at most one is set and neither outlives its field.
    timestampNext_ = *event.text == "timestamp";
    hashNext_ = *event.text == "hash";
    return {};
  }
  if (hashNext_ && event.StartsValue()) return hashField(event);
  if (!timestampNext_ || !event.StartsValue()) return {};
  timestampNext_ = false;
  auto wrong = [&](errors::Error error) -> errors::Result<void> {
    return std::unexpected(errors::Error::Wrap("block: field \"timestamp\": ", std::move(error)));
  };
  if (event.kind != Kind::kString) return wrong(notHex("quantity", event.Type()));
  auto timestamp = quantityText(*event.text);
  if (!timestamp) return wrong(timestamp.error());
  // Tested before the cast, which would turn larger values negative: 0x7fffffffffffffff passes,
  // 0x8000000000000000 does not.
  if (*timestamp > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return wrong(errors::Error("above the signed 64-bit range"));
  }
  value_ = static_cast<int64_t>(*timestamp);
  seen_ = true;
  return {};
}

// The null result is tested first because it leaves seen_ false too and would be reported as a
// missing field. A missing hash is no error.
errors::Result<void> BlockTimestampReader::End() {
  if (unknown_) return errors::Fail("block not found", errors::Kind::kNotFound);
  if (!seen_) return errors::Fail("block: missing field \"timestamp\"");
  return {};
}

// Decoders of JSON trees

errors::Result<uint64_t> DecodeQuantity(const json& value) {
  // The type test has to come first, since get_ref throws on a value that is not a string.
  if (!value.is_string()) return std::unexpected(notHex("quantity", value.type_name()));
  return quantityText(value.get_ref<const std::string&>());
}

errors::Result<Bytes> DecodeBytes(const json& value) {
  if (!value.is_string()) return std::unexpected(notHex("byte string", value.type_name()));
  return bytesText(value.get_ref<const std::string&>());
}

errors::Result<std::vector<Log>> DecodeLogs(const json& value) {
  LogsReader reader;
  if (auto read = rpc::ReadTree(value, reader); !read) return std::unexpected(read.error());
  // logs() returns a reference into the local reader, so the vector is moved out instead of
  // copied.
  return std::move(reader.logs());
}

// The reader also checks the block's hash on the way, so a malformed hash fails this call although
// only the timestamp is returned.
errors::Result<int64_t> DecodeBlockTimestamp(const json& value) {
  BlockTimestampReader reader;
  if (auto read = rpc::ReadTree(value, reader); !read) return std::unexpected(read.error());
  return reader.value();
}

}  // namespace eth

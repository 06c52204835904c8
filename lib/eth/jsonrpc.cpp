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

json GetLogsParams(const LogFilter& filter) {
  json addresses = json::array();
  for (const Address& a : filter.addresses) addresses.push_back(Hex(a));
  json topics = json::array();
  for (const std::vector<Hash>& position : filter.topics) {
    if (position.empty()) {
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

json GetBlockByNumberParams(uint64_t number) {
  return json::array({Quantity(number), true});
}

json CallParams(const Address& to, const Bytes& data) {
  json object = {{"from", Hex(Address{})}, {"to", Hex(to)}, {"input", Hex(data)}};
  return json::array({std::move(object), "latest"});
}

namespace {

/// LOG0 to LOG4 are the only log instructions of the EVM.
constexpr std::size_t kMaxTopics = 4;

errors::Error notHex(std::string_view what, const char* got) {
  return errors::Error(std::string(what) + " must be a hex string, got " + got);
}

errors::Result<uint64_t> quantityText(std::string_view text) {
  if (!text.starts_with("0x")) return errors::Fail("quantity lacks the 0x prefix");
  std::string_view digits = text.substr(2);
  if (digits.empty()) return errors::Fail("quantity has no digits");
  if (digits.size() > 64) return errors::Fail("quantity has over-long hex text");
  uint64_t out = 0;
  for (char c : digits) {
    int v = HexDigitValue(c);
    if (v < 0) return errors::Fail("quantity holds a non-hexadecimal character");
    if (out >> 60 != 0) return errors::Fail("quantity is above 64 bits");
    out = out << 4 | static_cast<uint64_t>(v);
  }
  return out;
}

errors::Result<Bytes> bytesText(std::string_view text) {
  if (!text.starts_with("0x")) return errors::Fail("byte string lacks the 0x prefix");
  return FromHex(text);
}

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

/// Runs `reader` over a JSON tree.
errors::Result<void> readTree(const json& value, rpc::ResultReader& reader) {
  reader.Begin();
  rpc::Replay(value, reader);
  return reader.End();
}

}  // namespace

// TokenReader

void TokenReader::Begin() {
  depth_ = 0;
  done_ = false;
  error_.reset();
  reset();
}

errors::Result<void> TokenReader::End() {
  if (error_) return std::unexpected(*error_);
  if (!done_) return errors::Fail("incomplete result");
  return finish();
}

bool TokenReader::event(Token token, std::string& text, bool flag) {
  if (error_) return false;
  // An end is reported at the depth of its start.
  if (token == Token::kEndObject || token == Token::kEndArray) --depth_;
  bool accepted = on(token, depth_, text, flag);
  if (token == Token::kStartObject || token == Token::kStartArray) ++depth_;
  if (depth_ == 0 && token != Token::kKey) done_ = true;
  return accepted && !error_;
}

bool TokenReader::fail(errors::Error error) {
  if (!error_) error_ = std::move(error);
  return false;
}

const char* TokenReader::typeName(Token token) {
  switch (token) {
    case Token::kNull:
      return "null";
    case Token::kBoolean:
      return "boolean";
    case Token::kNumber:
      return "number";
    case Token::kString:
      return "string";
    case Token::kBinary:
      return "binary";
    case Token::kStartObject:
    case Token::kKey:
    case Token::kEndObject:
      return "object";
    case Token::kStartArray:
    case Token::kEndArray:
      return "array";
  }
  return "value";
}

bool TokenReader::startsValue(Token token) {
  return token != Token::kKey && token != Token::kEndObject && token != Token::kEndArray;
}

bool TokenReader::null() {
  std::string none;
  return event(Token::kNull, none);
}

bool TokenReader::boolean(bool value) {
  std::string none;
  return event(Token::kBoolean, none, value);
}

bool TokenReader::number_integer(number_integer_t) {
  std::string none;
  return event(Token::kNumber, none);
}

bool TokenReader::number_unsigned(number_unsigned_t) {
  std::string none;
  return event(Token::kNumber, none);
}

bool TokenReader::number_float(number_float_t, const string_t&) {
  std::string none;
  return event(Token::kNumber, none);
}

bool TokenReader::string(string_t& value) {
  return event(Token::kString, value);
}

bool TokenReader::binary(binary_t&) {
  std::string none;
  return event(Token::kBinary, none);
}

bool TokenReader::start_object(std::size_t) {
  std::string none;
  return event(Token::kStartObject, none);
}

bool TokenReader::key(string_t& value) {
  return event(Token::kKey, value);
}

bool TokenReader::end_object() {
  std::string none;
  return event(Token::kEndObject, none);
}

bool TokenReader::start_array(std::size_t) {
  std::string none;
  return event(Token::kStartArray, none);
}

bool TokenReader::end_array() {
  std::string none;
  return event(Token::kEndArray, none);
}

bool TokenReader::parse_error(std::size_t, const std::string&,
                              const nlohmann::detail::exception& error) {
  return fail(errors::Error(error.what()));
}

// QuantityReader

bool QuantityReader::on(Token token, int, std::string& text, bool) {
  if (token != Token::kString) return fail(notHex("quantity", typeName(token)));
  auto quantity = quantityText(text);
  if (!quantity) return fail(quantity.error());
  value_ = *quantity;
  seen_ = true;
  return true;
}

errors::Result<void> QuantityReader::finish() {
  if (!seen_) return errors::Fail("no quantity");
  return {};
}

// BytesReader

bool BytesReader::on(Token token, int, std::string& text, bool) {
  if (token != Token::kString) return fail(notHex("byte string", typeName(token)));
  auto bytes = bytesText(text);
  if (!bytes) return fail(bytes.error());
  value_ = std::move(*bytes);
  seen_ = true;
  return true;
}

void BytesReader::reset() {
  value_.clear();
  seen_ = false;
}

errors::Result<void> BytesReader::finish() {
  if (!seen_) return errors::Fail("no byte string");
  return {};
}

// LogsReader

namespace {

/// The required fields of a log, in the order their absence is reported.
constexpr std::pair<const char*, unsigned> kRequired[] = {
    {"address", 1u << 0},     {"topics", 1u << 1},          {"data", 1u << 2},
    {"blockNumber", 1u << 3}, {"transactionHash", 1u << 4}, {"logIndex", 1u << 5},
};

}  // namespace

void LogsReader::reset() {
  logs_.clear();
  log_ = Log{};
  seen_ = 0;
  field_ = Field::kNone;
  array_ = false;
  complete_ = false;
}

bool LogsReader::failLog(errors::Error error) {
  return fail(errors::Error::Wrap("log " + std::to_string(logs_.size()) + ": ", std::move(error)));
}

bool LogsReader::on(Token token, int depth, std::string& text, bool flag) {
  if (depth == 0) {
    if (token == Token::kStartArray) {
      array_ = true;
      return true;
    }
    if (token == Token::kEndArray) {
      complete_ = true;
      return true;
    }
    return fail(errors::Error(std::string("logs must be an array, got ") + typeName(token)));
  }
  if (depth == 1) {
    if (token == Token::kStartObject) {
      log_ = Log{};
      seen_ = 0;
      field_ = Field::kNone;
      return true;
    }
    if (token == Token::kEndObject) return endLog();
    return failLog(errors::Error(std::string("log must be an object, got ") + typeName(token)));
  }
  if (depth == 2) {
    if (token == Token::kKey) {
      field_ = text == "address"           ? Field::kAddress
               : text == "topics"          ? Field::kTopics
               : text == "data"            ? Field::kData
               : text == "blockNumber"     ? Field::kNumber
               : text == "transactionHash" ? Field::kTxHash
               : text == "logIndex"        ? Field::kLogIndex
               : text == "removed"         ? Field::kRemoved
                                           : Field::kNone;
      return true;
    }
    return field(token, text, flag);
  }
  // Deeper: the entries of "topics"; everything else (fields we do not use) is skipped.
  if (depth == 3 && field_ == Field::kTopics) return topic(token, text);
  return true;
}

bool LogsReader::field(Token token, std::string& text, bool flag) {
  const char* name = nullptr;
  auto check = [&](auto decoded, auto&& store) {
    if (!decoded) {
      return failLog(errors::Error::Wrap(std::string("field \"") + name + "\": ", decoded.error()));
    }
    store(std::move(*decoded));
    return true;
  };
  auto wrong = [&](errors::Error error) {
    return failLog(errors::Error::Wrap(std::string("field \"") + name + "\": ", std::move(error)));
  };
  switch (field_) {
    case Field::kNone:
      return true;
    case Field::kAddress:
      name = "address";
      if (token != Token::kString) return wrong(notHex("byte string", typeName(token)));
      seen_ |= kRequired[0].second;
      return check(fixedText<20>(text, "address"), [&](Address a) { log_.address = a; });
    case Field::kTopics:
      name = "topics";
      if (token == Token::kStartArray) {
        log_.topics.clear();
        topicCount_ = 0;
        return true;
      }
      if (token == Token::kEndArray) {
        if (topicCount_ > kMaxTopics) {
          return wrong(
              errors::Error("holds " + std::to_string(topicCount_) + " topics, at most 4 exist"));
        }
        seen_ |= kRequired[1].second;
        return true;
      }
      return wrong(errors::Error(std::string("must be an array, got ") + typeName(token)));
    case Field::kData:
      name = "data";
      if (token != Token::kString) return wrong(notHex("byte string", typeName(token)));
      seen_ |= kRequired[2].second;
      return check(bytesText(text), [&](Bytes b) { log_.data = std::move(b); });
    case Field::kNumber:
      name = "blockNumber";
      if (token != Token::kString) return wrong(notHex("quantity", typeName(token)));
      seen_ |= kRequired[3].second;
      return check(quantityText(text), [&](uint64_t n) { log_.blockNumber = n; });
    case Field::kTxHash:
      name = "transactionHash";
      if (token != Token::kString) return wrong(notHex("byte string", typeName(token)));
      seen_ |= kRequired[4].second;
      return check(fixedText<32>(text, "hash"), [&](Hash h) { log_.txHash = h; });
    case Field::kLogIndex:
      name = "logIndex";
      if (token != Token::kString) return wrong(notHex("quantity", typeName(token)));
      seen_ |= kRequired[5].second;
      return check(quantityText(text), [&](uint64_t n) { log_.logIndex = n; });
    case Field::kRemoved:
      name = "removed";
      if (token != Token::kBoolean) {
        return wrong(errors::Error(std::string("must be a boolean, got ") + typeName(token)));
      }
      log_.removed = flag;
      return true;
  }
  return true;
}

bool LogsReader::topic(Token token, std::string& text) {
  std::size_t index = topicCount_++;
  // Entries past the fourth are only counted: the end of the array reports them.
  if (index >= kMaxTopics) return true;
  auto wrong = [&](errors::Error error) {
    return failLog(errors::Error::Wrap(
        "field \"topics\": ",
        errors::Error::Wrap("entry " + std::to_string(index) + ": ", std::move(error))));
  };
  if (token != Token::kString) return wrong(notHex("byte string", typeName(token)));
  auto hash = fixedText<32>(text, "hash");
  if (!hash) return wrong(hash.error());
  log_.topics.push_back(*hash);
  return true;
}

bool LogsReader::endLog() {
  for (const auto& [name, bit] : kRequired) {
    if ((seen_ & bit) == 0) {
      return failLog(errors::Error(std::string("missing field \"") + name + "\""));
    }
  }
  logs_.push_back(std::move(log_));
  log_ = Log{};
  return true;
}

errors::Result<void> LogsReader::finish() {
  if (!array_ || !complete_) return errors::Fail("incomplete logs");
  return {};
}

// BlockTimestampReader

void BlockTimestampReader::reset() {
  value_ = 0;
  seen_ = false;
  unknown_ = false;
  timestampNext_ = false;
}

bool BlockTimestampReader::on(Token token, int depth, std::string& text, bool) {
  if (depth == 0) {
    if (token == Token::kNull) {
      unknown_ = true;
      return true;
    }
    if (token == Token::kStartObject || token == Token::kEndObject) return true;
    return fail(errors::Error(std::string("block must be an object, got ") + typeName(token)));
  }
  if (depth > 1) return true;  // inside a field we skip (the transactions, the logs bloom, ...)
  if (token == Token::kKey) {
    timestampNext_ = text == "timestamp";
    return true;
  }
  if (!timestampNext_ || !startsValue(token)) return true;
  timestampNext_ = false;
  auto wrong = [&](errors::Error error) {
    return fail(errors::Error::Wrap("block: field \"timestamp\": ", std::move(error)));
  };
  if (token != Token::kString) return wrong(notHex("quantity", typeName(token)));
  auto timestamp = quantityText(text);
  if (!timestamp) return wrong(timestamp.error());
  if (*timestamp > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return wrong(errors::Error("above the signed 64-bit range"));
  }
  value_ = static_cast<int64_t>(*timestamp);
  seen_ = true;
  return true;
}

errors::Result<void> BlockTimestampReader::finish() {
  if (unknown_) return errors::Fail("block not found", errors::Kind::kNotFound);
  if (!seen_) return errors::Fail("block: missing field \"timestamp\"");
  return {};
}

// Decoders of JSON trees

errors::Result<uint64_t> DecodeQuantity(const json& value) {
  QuantityReader reader;
  if (auto read = readTree(value, reader); !read) return std::unexpected(read.error());
  return reader.value();
}

errors::Result<Bytes> DecodeBytes(const json& value) {
  BytesReader reader;
  if (auto read = readTree(value, reader); !read) return std::unexpected(read.error());
  return std::move(reader.value());
}

errors::Result<std::vector<Log>> DecodeLogs(const json& value) {
  LogsReader reader;
  if (auto read = readTree(value, reader); !read) return std::unexpected(read.error());
  return std::move(reader.logs());
}

errors::Result<int64_t> DecodeBlockTimestamp(const json& value) {
  BlockTimestampReader reader;
  if (auto read = readTree(value, reader); !read) return std::unexpected(read.error());
  return reader.value();
}

}  // namespace eth

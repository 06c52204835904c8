#include "lib/eth/jsonrpc.hpp"

#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace eth {

using nlohmann::json;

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

const char* typeName(const json& value) {
  return value.type_name();
}

errors::Result<std::string_view> hexString(const json& value, std::string_view what) {
  if (!value.is_string()) {
    return errors::Fail(std::string(what) + " must be a hex string, got " + typeName(value));
  }
  return std::string_view(value.get_ref<const std::string&>());
}

template <size_t N>
errors::Result<std::array<uint8_t, N>> fixedBytes(const json& value, std::string_view what) {
  auto bytes = DecodeBytes(value);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() != N) {
    return errors::Fail(std::string(what) + " must be " + std::to_string(N) + " bytes, got " +
                        std::to_string(bytes->size()));
  }
  std::array<uint8_t, N> out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// The member `name` of a JSON object, or an error naming the missing field.
errors::Result<const json*> field(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) return errors::Fail(std::string("missing field \"") + name + "\"");
  return &*it;
}

// Decodes the member `name` with `decode`, prefixing an error with the field's name.
template <typename Decode>
auto decodeField(const json& object, const char* name, Decode decode) -> decltype(decode(object)) {
  auto member = field(object, name);
  if (!member) return std::unexpected(member.error());
  auto value = decode(**member);
  if (!value) return errors::Wrap(std::string("field \"") + name + "\": ", value.error());
  return value;
}

}  // namespace

errors::Result<uint64_t> DecodeQuantity(const json& value) {
  auto text = hexString(value, "quantity");
  if (!text) return std::unexpected(text.error());
  if (!text->starts_with("0x")) return errors::Fail("quantity lacks the 0x prefix");
  std::string_view digits = text->substr(2);
  if (digits.empty()) return errors::Fail("quantity has no digits");
  if (digits.size() > 64) return errors::Fail("quantity has over-long hex text");
  uint64_t out = 0;
  for (char c : digits) {
    int v = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (v < 0) return errors::Fail("quantity holds a non-hexadecimal character");
    if (out >> 60 != 0) return errors::Fail("quantity is above 64 bits");
    out = out << 4 | static_cast<uint64_t>(v);
  }
  return out;
}

errors::Result<Bytes> DecodeBytes(const json& value) {
  auto text = hexString(value, "byte string");
  if (!text) return std::unexpected(text.error());
  if (!text->starts_with("0x")) return errors::Fail("byte string lacks the 0x prefix");
  return FromHex(*text);
}

errors::Result<Address> DecodeAddress(const json& value) {
  return fixedBytes<20>(value, "address");
}

errors::Result<Hash> DecodeHash(const json& value) {
  return fixedBytes<32>(value, "hash");
}

errors::Result<Log> DecodeLog(const json& value) {
  if (!value.is_object())
    return errors::Fail(std::string("log must be an object, got ") + typeName(value));
  Log log;
  auto address = decodeField(value, "address", DecodeAddress);
  if (!address) return std::unexpected(address.error());
  log.address = *address;

  auto topics =
      decodeField(value, "topics", [](const json& list) -> errors::Result<std::vector<Hash>> {
        if (!list.is_array())
          return errors::Fail(std::string("must be an array, got ") + typeName(list));
        // LOG0 to LOG4 are the only log instructions of the EVM.
        if (list.size() > 4)
          return errors::Fail("holds " + std::to_string(list.size()) + " topics, at most 4 exist");
        std::vector<Hash> out;
        for (size_t i = 0; i < list.size(); ++i) {
          auto topic = DecodeHash(list[i]);
          if (!topic) return errors::Wrap("entry " + std::to_string(i) + ": ", topic.error());
          out.push_back(*topic);
        }
        return out;
      });
  if (!topics) return std::unexpected(topics.error());
  log.topics = std::move(*topics);

  auto data = decodeField(value, "data", DecodeBytes);
  if (!data) return std::unexpected(data.error());
  log.data = std::move(*data);

  auto blockNumber = decodeField(value, "blockNumber", DecodeQuantity);
  if (!blockNumber) return std::unexpected(blockNumber.error());
  log.blockNumber = *blockNumber;

  auto txHash = decodeField(value, "transactionHash", DecodeHash);
  if (!txHash) return std::unexpected(txHash.error());
  log.txHash = *txHash;

  auto logIndex = decodeField(value, "logIndex", DecodeQuantity);
  if (!logIndex) return std::unexpected(logIndex.error());
  log.logIndex = *logIndex;

  if (auto it = value.find("removed"); it != value.end()) {
    if (!it->is_boolean()) {
      return errors::Fail(std::string("field \"removed\": must be a boolean, got ") +
                          typeName(*it));
    }
    log.removed = it->get<bool>();
  }
  return log;
}

errors::Result<std::vector<Log>> DecodeLogs(const json& value) {
  if (!value.is_array()) {
    return errors::Fail(std::string("logs must be an array, got ") + typeName(value));
  }
  std::vector<Log> out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    auto log = DecodeLog(value[i]);
    if (!log) return errors::Wrap("log " + std::to_string(i) + ": ", log.error());
    out.push_back(std::move(*log));
  }
  return out;
}

errors::Result<int64_t> DecodeBlockTimestamp(const json& value) {
  if (value.is_null()) return errors::Fail("block not found");
  if (!value.is_object()) {
    return errors::Fail(std::string("block must be an object, got ") + typeName(value));
  }
  auto timestamp = decodeField(value, "timestamp", DecodeQuantity);
  if (!timestamp) return errors::Wrap("block: ", timestamp.error());
  if (*timestamp > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return errors::Fail("block: field \"timestamp\": above the signed 64-bit range");
  }
  return static_cast<int64_t>(*timestamp);
}

}  // namespace eth

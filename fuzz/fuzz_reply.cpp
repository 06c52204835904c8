// Feeds arbitrary bytes to the decoders of a chain node's replies: the JSON-RPC envelope
// (rpc::DecodeReply), then every eth decoder on its result and on the input read as plain JSON.
// None may crash, hang or throw, whatever the node sends.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "lib/eth/eth.hpp"
#include "lib/eth/jsonrpc.hpp"
#include "lib/rpc/rpc.hpp"

namespace {

void decodeAll(const nlohmann::json& value) {
  if (auto logs = eth::DecodeLogs(value)) {
    for (const eth::Log& log : *logs) {
      for (const eth::Hash& topic : log.topics)
        (void)eth::ChecksumAddress(eth::AddressFromTopic(topic));
      // Decimal text of very long data takes quadratic time; a balance is one word.
      if (log.data.size() <= 256) (void)eth::BigEndianToDecimal(log.data);
    }
  }
  (void)eth::DecodeLog(value);
  (void)eth::DecodeQuantity(value);
  (void)eth::DecodeBlockTimestamp(value);
  if (auto bytes = eth::DecodeBytes(value); bytes && bytes->size() <= 256) {
    (void)eth::BigEndianToDecimal(*bytes);
  }
  (void)eth::DecodeAddress(value);
  (void)eth::DecodeHash(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto result = rpc::DecodeReply(body, 1)) decodeAll(*result);
  // The decoders also see what the envelope would refuse, so their own checks get exercised.
  nlohmann::json value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!value.is_discarded()) decodeAll(value);
  (void)eth::ParseAddress(body);
  return 0;
}

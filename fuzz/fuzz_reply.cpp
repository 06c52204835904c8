// Feeds arbitrary bytes to the readers of a chain node's replies: the JSON-RPC envelope reader
// (rpc::DecodeReply, one request, with each streaming eth reader and as a JSON tree that the
// tree decoders read), the batch reader (rpc::DecodeBatchReply, streamed and tree elements
// mixed), then the tree decoders on the input read as plain JSON and the balance text of every
// byte string. None may crash, hang or throw, whatever the node sends.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "lib/eth/eth.hpp"
#include "lib/eth/jsonrpc.hpp"
#include "lib/rpc/rpc.hpp"

namespace {

void useLogs(const std::vector<eth::Log>& logs) {
  for (const eth::Log& log : logs) {
    for (const eth::Hash& topic : log.topics) {
      (void)eth::ChecksumAddress(eth::AddressFromTopic(topic));
    }
    (void)eth::BalanceText(log.data);
  }
}

void decodeTree(const nlohmann::json& value) {
  if (auto logs = eth::DecodeLogs(value)) useLogs(*logs);
  (void)eth::DecodeQuantity(value);
  (void)eth::DecodeBlockTimestamp(value);
  if (auto bytes = eth::DecodeBytes(value)) {
    (void)eth::BalanceText(*bytes);
    // Decimal text of very long data takes quadratic time; a balance is one word.
    if (bytes->size() <= 256) (void)eth::BigEndianToDecimal(*bytes);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);

  if (auto result = rpc::DecodeReply(body, 1)) decodeTree(*result);
  eth::LogsReader logs;
  if (rpc::DecodeReply(body, 1, logs)) useLogs(logs.logs());
  eth::BlockTimestampReader timestamp;
  (void)rpc::DecodeReply(body, 1, timestamp);

  // A batch of three: a reader of logs, a tree, a reader of a block's timestamp.
  eth::LogsReader batchLogs;
  eth::BlockTimestampReader batchTimestamp;
  std::vector<rpc::ResultReader*> readers = {&batchLogs, nullptr, &batchTimestamp};
  if (auto outcomes = rpc::DecodeBatchReply(body, readers)) {
    if ((*outcomes)[0]) useLogs(batchLogs.logs());
    if ((*outcomes)[1]) decodeTree(*(*outcomes)[1]);
  }

  // The decoders also see what the envelope would refuse, so their own checks get exercised.
  nlohmann::json value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!value.is_discarded()) decodeTree(value);
  (void)eth::ParseAddress(body);
  return 0;
}

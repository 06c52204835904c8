#include "lib/eth/node.hpp"

#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "lib/eth/jsonrpc.hpp"
#include "lib/rpc/rpc.hpp"

namespace eth {

namespace {

// Makes one request and decodes its result; a decoding failure names the method, and nothing
// that the JSON library might throw leaves this layer.
template <typename Decode>
auto request(rpc::Client& client, std::string_view method, const nlohmann::json& params,
             Decode decode) -> decltype(decode(nlohmann::json())) {
  try {
    auto result = client.Call(method, params);
    if (!result) return std::unexpected(result.error());
    auto value = decode(*result);
    if (!value) return errors::Wrap("invalid " + std::string(method) + " reply: ", value.error());
    return value;
  } catch (const std::exception& e) {
    return errors::Fail(std::string(method) + ": " + e.what());
  }
}

}  // namespace

std::vector<errors::Result<Timestamp>> Node::BlockTimestamps(std::span<const uint64_t> numbers) {
  std::vector<errors::Result<Timestamp>> out;
  out.reserve(numbers.size());
  for (const uint64_t n : numbers) out.push_back(BlockTimestamp(n));
  return out;
}

std::vector<errors::Result<Bytes>> Node::BalancesOf(const Address& token,
                                                    std::span<const Address> holders) {
  std::vector<errors::Result<Bytes>> out;
  out.reserve(holders.size());
  for (const Address& holder : holders)
    out.push_back(CallContract(token, BalanceOfCallData(holder)));
  return out;
}

RpcNode::RpcNode(std::unique_ptr<rpc::Client> client) : client_(std::move(client)) {}
RpcNode::~RpcNode() = default;

errors::Result<std::unique_ptr<RpcNode>> RpcNode::Dial(std::string_view url) {
  auto client = rpc::Client::Dial(url);
  if (!client) return std::unexpected(client.error());
  return std::unique_ptr<RpcNode>(new RpcNode(std::move(*client)));
}

errors::Result<uint64_t> RpcNode::BlockNumber() {
  return request(*client_, kBlockNumber, nlohmann::json::array(), DecodeQuantity);
}

errors::Result<std::vector<Log>> RpcNode::FilterLogs(const LogFilter& filter) {
  return request(*client_, kGetLogs, GetLogsParams(filter), DecodeLogs);
}

errors::Result<Timestamp> RpcNode::BlockTimestamp(uint64_t number) {
  return request(*client_, kGetBlockByNumber, GetBlockByNumberParams(number),
                 [](const nlohmann::json& v) -> errors::Result<Timestamp> {
                   if (v.is_null()) return Timestamp();
                   auto t = DecodeBlockTimestamp(v);
                   if (!t) return std::unexpected(t.error());
                   return Timestamp(*t);
                 });
}

errors::Result<Bytes> RpcNode::CallContract(const Address& to, const Bytes& data) {
  return request(*client_, kCall, CallParams(to, data), DecodeBytes);
}

}  // namespace eth

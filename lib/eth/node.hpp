#pragma once
// The chain node as the holder scanner sees it: four Ethereum JSON-RPC requests behind an
// interface, so that the scanner's unit tests can script the node's answers while the service
// talks to a real node through RpcNode.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "lib/errors/errors.hpp"
#include "lib/eth/eth.hpp"

namespace rpc {
class Client;
}

namespace eth {

/// What the holder scanner needs of a chain node. Every call is one request, with no deadline
/// and no retry; a transport failure, a JSON-RPC error or a malformed reply is an error value.
class Node {
 public:
  virtual ~Node() = default;
  /// eth_blockNumber: the latest block number.
  virtual errors::Result<uint64_t> BlockNumber() = 0;
  /// eth_getLogs with {"fromBlock", "toBlock", "address": [...], "topics": [[...]]}.
  virtual errors::Result<std::vector<Log>> FilterLogs(const LogFilter& filter) = 0;
  /// eth_getBlockByNumber(number, true): the header's "timestamp" in Unix seconds; an unknown
  /// block (null result) is an error.
  virtual errors::Result<int64_t> BlockTimestamp(uint64_t number) = 0;
  /// eth_call({"from": zero address, "to": to, "input": data}, "latest"): the returned bytes.
  virtual errors::Result<Bytes> CallContract(const Address& to, const Bytes& data) = 0;
};

/// A Node over one JSON-RPC connection (http, https, ws or wss). Not thread-safe.
class RpcNode final : public Node {
 public:
  /// Opens the connection (over http(s) nothing is sent before the first call). Error texts
  /// name the endpoint as scheme://host:port at most.
  static errors::Result<std::unique_ptr<RpcNode>> Dial(std::string_view url);
  ~RpcNode() override;
  RpcNode(const RpcNode&) = delete;
  RpcNode& operator=(const RpcNode&) = delete;

  errors::Result<uint64_t> BlockNumber() override;
  errors::Result<std::vector<Log>> FilterLogs(const LogFilter& filter) override;
  errors::Result<int64_t> BlockTimestamp(uint64_t number) override;
  errors::Result<Bytes> CallContract(const Address& to, const Bytes& data) override;

 private:
  explicit RpcNode(std::unique_ptr<rpc::Client> client);
  std::unique_ptr<rpc::Client> client_;
};

}  // namespace eth

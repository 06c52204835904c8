/*
 * Names endpoints for logs and ties a Client to the Endpoint it was dialled with. Dial hands the
 * URL to ParseEndpoint, returns a parse error unchanged, and builds a Client only around an
 * endpoint that parsed.
 */
#include "lib/rpc/rpc.hpp"

#include <nlohmann/json.hpp>

namespace rpc {

struct Client::Impl {
  Endpoint endpoint;
};

std::string Endpoint::Redacted() const {
  // A colon marks an IPv6 literal, held without brackets; they keep its colons apart from the
  // port's: "::1" with port "443" gives "[::1]:443".
  std::string host =
      this->host.find(':') != std::string::npos ? "[" + this->host + "]" : this->host;
  return scheme + "://" + host + ":" + port;
}
bool Endpoint::Tls() const {
  return scheme == "https" || scheme == "wss";
}
bool Endpoint::WebSocket() const {
  return scheme == "ws" || scheme == "wss";
}

errors::Result<Endpoint> ParseEndpoint(std::string_view) {
  return errors::Fail("not implemented");
}
std::string RedactURL(std::string_view) {
  return "<invalid URL>";
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr can delete Impl only where Impl is complete.
Client::~Client() = default;

errors::Result<std::unique_ptr<Client>> Client::Dial(std::string_view url, Options) {
  auto endpoint = ParseEndpoint(url);
  if (!endpoint) return std::unexpected(endpoint.error());
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<Client>(new Client(std::make_unique<Impl>(Impl{*endpoint})));
}

errors::Result<nlohmann::json> Client::Call(std::string_view, const nlohmann::json&) {
  return errors::Fail("not implemented");
}

const Endpoint& Client::endpoint() const {
  return impl_->endpoint;
}

errors::Result<nlohmann::json> DecodeReply(std::string_view, uint64_t) {
  return errors::Fail("not implemented");
}

}  // namespace rpc

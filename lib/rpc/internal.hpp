#pragma once
// Pieces of lib_rpc shared between its source files; not part of the public interface.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "lib/errors/errors.hpp"
#include "lib/rpc/rpc.hpp"

namespace rpc::detail {

/// Validates a parsed JSON-RPC 2.0 response object for request `id` and returns its "result".
errors::Result<nlohmann::json> decodeReplyValue(nlohmann::json reply, uint64_t id);

/// The value of an Authorization header for the user information of `url` ("Basic ..."), or
/// empty when the URL has none.
std::string basicAuthorization(std::string_view url);

/// The Host header for an endpoint: host, with the port only when it is not the scheme's default.
std::string hostHeader(const Endpoint& endpoint);

/// The scheme's default port: 80 for http and ws, 443 for https and wss, empty otherwise.
std::string_view defaultPort(std::string_view scheme);

}  // namespace rpc::detail

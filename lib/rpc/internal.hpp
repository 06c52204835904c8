#pragma once
// Pieces of lib_rpc shared between its source files; not part of the public interface.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.hpp"
#include "lib/rpc/rpc.hpp"

namespace rpc::detail {

/// An error of kind kInvalidReply: "invalid JSON-RPC reply: <why>".
errors::Error invalid(std::string_view why);

/// The deepest nesting of arrays and objects that a reply may have, the envelope included.
inline constexpr int kMaxDepth = 64;

/// One request awaiting its reply: its id and the reader of its result.
struct Slot {
  uint64_t id = 0;
  ResultReader* reader = nullptr;
};

/// What one reply body (or WebSocket message) held for the slots it was read for.
struct Decoded {
  /// Nothing in it answers our requests (a notification or a late reply); only reported when
  /// the caller allows skipping, otherwise such a body is an error.
  bool foreign = false;
  /// The body as a whole failed: not JSON, too deeply nested, no JSON-RPC reply, a batch refused.
  std::optional<errors::Error> whole;
  /// Per slot, when `whole` is empty: nullopt when the body held no reply for it, else the
  /// outcome (the result went to the slot's reader and its End() was called).
  std::vector<std::optional<errors::Result<void>>> outcomes;
};

/// Reads a reply to one request (`batch` false: one response object) or to a batch (an array of
/// response objects) in one pass of JSON events, checking the envelope of each response and
/// forwarding only the events of its "result" to the reader of the slot with its id, as
/// Events at their depth below the result. Calls Begin() of every slot's reader first. A
/// reader takes one result at most; the first event it refuses ends its events and is the
/// slot's outcome; End() is called only for a result that reached the reader whole, and an
/// answer whose result did not (its "id" changed after the result) is "incomplete result".
/// With `skipForeign`, a body that answers none of the slots is reported as foreign instead of
/// failing. The message of a JSON-RPC error is masked by nodeText with `url`.
///
/// A response's "result" may come before its "id": for a single request it is forwarded at
/// once and its outcome dropped when the id turns out not to match; in a batch, where the
/// reader cannot be known yet, it is kept as a JSON tree and replayed to the reader when the
/// element ends (nodes send "id" first, so this path is rare).
Decoded decodeBody(std::string_view body, std::span<const Slot> slots, bool batch, bool skipForeign,
                   std::string_view url = {});

/// A text of the node's (the message of a JSON-RPC error) as errors show it: every URL in it cut
/// down to scheme://host:port and the secrets of `url`, the client's URL, masked.
std::string nodeText(std::string_view text, std::string_view url);

/// The value of an Authorization header for the user information of `url` ("Basic ..."), or
/// empty when the URL has none.
std::string basicAuthorization(std::string_view url);

/// The Host header for an endpoint: host, with the port only when it is not the scheme's default.
std::string hostHeader(const Endpoint& endpoint);

/// The scheme's default port: 80 for http and ws, 443 for https and wss, empty otherwise.
std::string_view defaultPort(std::string_view scheme);

}  // namespace rpc::detail

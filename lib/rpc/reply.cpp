// Validation of JSON-RPC 2.0 response objects (jsonrpc.org, JSON-RPC 2.0, section 5 "Response
// object").

#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/rpc/internal.hpp"
#include "lib/rpc/rpc.hpp"

namespace rpc {
namespace {

using json = nlohmann::json;

constexpr std::string_view kInvalidReply = "invalid JSON-RPC reply: ";

errors::Result<json> invalid(std::string_view why) {
  return errors::Fail(std::string(kInvalidReply) + std::string(why));
}

/// The text of a nlohmann exception without its "[json.exception.x.n] " tag.
std::string_view withoutTag(std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    if (std::size_t end = what.find("] "); end != std::string_view::npos) {
      return what.substr(end + 2);
    }
  }
  return what;
}

bool idMatches(const json& value, uint64_t id) {
  return value.is_number_unsigned() && value.get<uint64_t>() == id;
}

}  // namespace

namespace detail {

errors::Result<json> decodeReplyValue(json reply, uint64_t id) {
  if (!reply.is_object()) return invalid("not a JSON object");
  auto version = reply.find("jsonrpc");
  if (version == reply.end() || *version != "2.0") return invalid("\"jsonrpc\" is not \"2.0\"");
  auto replyId = reply.find("id");
  if (replyId == reply.end()) return invalid("no \"id\"");

  if (auto error = reply.find("error"); error != reply.end() && !error->is_null()) {
    // A request the server could not read at all is answered with a null id.
    if (!replyId->is_null() && !idMatches(*replyId, id)) {
      return invalid("\"id\" does not match the request");
    }
    if (!error->is_object()) return invalid("\"error\" is not an object");
    auto code = error->find("code");
    auto message = error->find("message");
    if (code == error->end() || !code->is_number_integer() || message == error->end() ||
        !message->is_string()) {
      return invalid("\"error\" lacks an integer \"code\" or a string \"message\"");
    }
    return errors::Fail(message->get<std::string>() + " (code " + code->dump() + ")");
  }

  if (!idMatches(*replyId, id)) return invalid("\"id\" does not match the request");
  auto result = reply.find("result");
  if (result == reply.end()) return invalid("no \"result\" or \"error\"");
  return std::move(*result);
}

}  // namespace detail

errors::Result<json> DecodeReply(std::string_view body, uint64_t id) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return invalid("empty body");
  json reply;
  try {
    reply = json::parse(body);
  } catch (const json::exception& e) {
    return invalid(withoutTag(e.what()));
  } catch (const std::exception& e) {
    return invalid(e.what());
  }
  return detail::decodeReplyValue(std::move(reply), id);
}

}  // namespace rpc

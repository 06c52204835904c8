// The one table of the refusals that nodes and hosted providers send, and what the client does
// with each: try again (transient), ask for less (too large), or give up (permanent).

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "lib/rpc/rpc.hpp"

namespace rpc {
namespace {

using errors::Kind;

/// JSON-RPC codes that hosted providers use for "limit exceeded" (-32005, EIP-1474) and for
/// "rate limited" (-32029), and the code of invalid params, which some use for a range refusal.
constexpr int64_t kLimitExceeded = -32005;
constexpr int64_t kRateLimited = -32029;
constexpr int64_t kInvalidParams = -32602;

/// Words of a message that says the caller sends too fast (lower case).
constexpr std::string_view kRateLimitWords[] = {"rate limit", "too many requests"};

/// Words of a message that refuses an eth_getLogs request for its size (lower case), as
/// Infura, Alchemy, QuickNode, Ankr, BlastAPI, Nodies and public RPCs word them.
constexpr std::string_view kSizeWords[] = {
    "block range",                 // "block range is too wide", "exceed maximum block range"
    "range too large",             // "range too large, max range: 5000"
    "exceeds",                     // "query exceeds max results 20000"
    "more than 10000 results",     // "query returned more than 10000 results"
    "log response size exceeded",  // "Log response size exceeded. You can make ..."
    "query timeout",               // "query timeout exceeded"
    "is limited to a",             // "eth_getLogs is limited to a 10,000 range" (QuickNode)
};

/// Further words that make a -32005 or -32602 refusal one for size.
constexpr std::string_view kRangeComplaintWords[] = {"range", "size", "results", "too large",
                                                     "too big"};

/// HTTP statuses worth trying again: timeout, rate limit, and the gateway's upstream trouble.
constexpr int64_t kTransientStatuses[] = {408, 429, 502, 503, 504};
constexpr int64_t kPayloadTooLarge = 413;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

template <std::size_t N>
bool mentions(const std::string& text, const std::string_view (&words)[N]) {
  return std::any_of(std::begin(words), std::end(words),
                     [&](std::string_view w) { return text.find(w) != std::string::npos; });
}

/// Reads a block number at `text[pos]`: "0x" and hex digits, or decimal digits.
std::optional<uint64_t> number(std::string_view text, std::size_t& pos) {
  while (pos < text.size() && text[pos] == ' ') ++pos;
  int base = 10;
  if (text.substr(pos, 2) == "0x") {
    base = 16;
    pos += 2;
  }
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data() + pos, text.data() + text.size(), value, base);
  if (ec != std::errc()) return std::nullopt;
  pos = static_cast<std::size_t>(end - text.data());
  while (pos < text.size() && text[pos] == ' ') ++pos;
  return value;
}

}  // namespace

bool IsRateLimited(const errors::Error& error) {
  if (const errors::Error* http = error.Find(Kind::kHttp); http != nullptr && http->code() == 429) {
    return true;
  }
  if (const errors::Error* rpc = error.Find(Kind::kRpc);
      rpc != nullptr && rpc->code() == kRateLimited) {
    return true;
  }
  return mentions(lower(error.Message()), kRateLimitWords);
}

ErrorClass Classify(const errors::Error& error) {
  if (error.Is(Kind::kCancelled) || error.Is(Kind::kBatchRefused) ||
      error.Is(Kind::kInvalidReply)) {
    return ErrorClass::kPermanent;
  }
  if (error.Is(Kind::kTooLarge)) return ErrorClass::kTooLarge;
  if (const errors::Error* http = error.Find(Kind::kHttp)) {
    if (http->code() == kPayloadTooLarge) return ErrorClass::kTooLarge;
    if (std::find(std::begin(kTransientStatuses), std::end(kTransientStatuses), http->code()) !=
        std::end(kTransientStatuses)) {
      return ErrorClass::kTransient;
    }
  }
  if (error.Is(Kind::kTransport) || error.Is(Kind::kTimeout)) return ErrorClass::kTransient;
  std::string text = lower(error.Message());
  // A reverted call says what the contract said ("transfer amount exceeds balance"): never a
  // refusal of the node's.
  if (text.find("revert") != std::string::npos) return ErrorClass::kPermanent;
  if (mentions(text, kRateLimitWords)) return ErrorClass::kTransient;
  if (mentions(text, kSizeWords)) return ErrorClass::kTooLarge;
  if (const errors::Error* rpc = error.Find(Kind::kRpc)) {
    int64_t code = rpc->code();
    if ((code == kLimitExceeded || code == kInvalidParams) &&
        mentions(text, kRangeComplaintWords)) {
      return ErrorClass::kTooLarge;
    }
    if (code == kLimitExceeded || code == kRateLimited) return ErrorClass::kTransient;
  }
  return ErrorClass::kPermanent;
}

std::optional<BlockRange> SuggestedRange(std::string_view message) {
  std::string text = lower(message);
  for (std::size_t at = text.find("block range"); at != std::string::npos;
       at = text.find("block range", at + 1)) {
    std::size_t open = text.find('[', at);
    // The numbers follow the words closely: "should work: [", "block range [".
    if (open == std::string::npos || open - at > 32) continue;
    std::size_t pos = open + 1;
    auto from = number(text, pos);
    if (!from || pos >= text.size() || text[pos] != ',') continue;
    ++pos;
    auto to = number(text, pos);
    if (!to || pos >= text.size() || text[pos] != ']') continue;
    return BlockRange{*from, *to};
  }
  return std::nullopt;
}

std::optional<BlockRange> SuggestedRange(const errors::Error& error) {
  for (const errors::Error* e = &error; e != nullptr; e = e->Cause()) {
    if (auto blocks = e->suggestedBlocks()) return BlockRange{blocks->first, blocks->second};
  }
  return SuggestedRange(error.Message());
}

}  // namespace rpc

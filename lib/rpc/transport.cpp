// What the transports share: Transport::Init, errors that name the endpoint, the texts and kinds
// of failed reads, the masked start of an error body, and Retry-After.

#include "lib/rpc/transport.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

namespace rpc::detail {
namespace {

namespace http = beast::http;
namespace websocket = beast::websocket;

// Bounds the text after masking; the "..." of a cut body comes on top.
constexpr std::size_t kShownBodyBytes = 256;

}  // namespace

// The TLS context is in place before open() runs, and a failure to make it returns without opening
// anything.
errors::Result<void> Transport::Init() {
  if (settings_.endpoint.Tls()) {
    auto context = makeTlsContext();
    if (!context) return std::unexpected(context.error());
    tls_ = std::move(*context);
  }
  return open();
}

errors::Error Transport::failure(std::string_view what, const std::string& detail,
                                 errors::Kind kind) const {
  return errors::Error(std::string(what) + " \"" + settings_.endpoint.Redacted() + "\": " + detail,
                       kind);
}

errors::Error Transport::failure(std::string_view what, errors::Error cause) const {
  return errors::Error::Wrap(std::string(what) + " \"" + settings_.endpoint.Redacted() + "\": ",
                             std::move(cause));
}

// Tests run from the specific to the general. The size and end-of-stream codes must return before
// the category test, which would otherwise report them all as kInvalidReply.
errors::Error Transport::ioError(const error_code& ec) const {
  using errors::Kind;
  if (auto stream = streamFailure(ec, settings_.options.requestTimeout)) return *stream;
  std::size_t limit = settings_.options.maxReplyBytes;
  if (IsStreamError(ec, StreamError::kOverBudget) || ec == http::error::body_limit ||
      ec == websocket::error::message_too_big) {
    return errors::Error(limitText(limit), Kind::kTooLarge);
  }
  // A close between messages reads as "EOF"; one in the middle of a message, or a TLS stream cut
  // without its closing alert, as "unexpected EOF".
  if (ec == http::error::end_of_stream) return errors::Error("EOF", Kind::kTransport);
  if (ec == http::error::partial_message || ec == asio::error::eof ||
      ec == ssl::error::stream_truncated) {
    return errors::Error("unexpected EOF", Kind::kTransport);
  }
  if (ec == http::error::header_limit) {
    return errors::Error("reply header too large", Kind::kInvalidReply);
  }
  if (ec == http::error::buffer_overflow) {
    return errors::Error("reply header or chunk line too large", Kind::kInvalidReply);
  }
  // The two codes serve only to obtain Beast's HTTP and WebSocket categories: what is left in
  // either counts as a protocol error, and other categories as transport failures.
  if (ec.category() == make_error_code(http::error::body_limit).category() ||
      ec.category() == make_error_code(websocket::error::closed).category()) {
    return errors::Error(ec.message(), Kind::kInvalidReply);
  }
  return errors::Error(ec.message(), Kind::kTransport);
}

std::size_t Transport::wireBudget() const {
  std::size_t limit = settings_.options.maxReplyBytes;
  // With the default limit of 32 MiB this is 32 MiB + 8 MiB + 128 KiB. The fixed part leaves room
  // for a header even when the limit is tiny.
  return limit + limit / 4 + 2 * kHeaderLimit;
}

std::string limitText(std::size_t limit) {
  return "reply exceeds the limit of " + std::to_string(limit) + " bytes";
}

std::string bodyStart(std::string_view body, std::string_view url) {
  // Mask a window a little longer than what is shown, so that a secret that starts inside the
  // shown part is masked whole before the text is cut.
  std::string shown = MaskURLSecrets(body.substr(0, kShownBodyBytes + url.size()), url);
  // Judged by the original body, since masking changes the length: 300 bytes masked down to 200
  // still end in "...".
  bool cut = body.size() > kShownBodyBytes;
  if (shown.size() > kShownBodyBytes) shown.resize(kShownBodyBytes);
  // Line breaks and other control characters become blanks. Without the unsigned cast, UTF-8 bytes
  // from 0x80 up would be negative where char is signed, and be blanked too.
  std::replace_if(
      shown.begin(), shown.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }, ' ');
  // For text that is all blanks, npos + 1 wraps to 0 and everything is erased.
  shown.erase(shown.find_last_not_of(' ') + 1);
  if (cut) shown += "...";
  return shown;
}

std::optional<std::chrono::milliseconds> parseRetryAfter(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  // Digits only: a sign or a decimal point sends the value on to the date parser, which refuses
  // it.
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    uint64_t seconds = 0;
    // On overflow from_chars leaves `seconds` at 0, so without the check of `ec` a huge delay
    // would turn into no wait.
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // Far beyond any budget: keep it large without overflowing the milliseconds.
    if (ec != std::errc() || seconds > (uint64_t{1} << 32)) seconds = uint64_t{1} << 32;
    return std::chrono::milliseconds(static_cast<int64_t>(seconds) * 1000);
  }
  // An HTTP date (IMF-fixdate, RFC 9110 section 5.6.7): "Sun, 06 Nov 1994 08:49:37 GMT".
  std::string text(value);
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // Text left over after "GMT" makes the value invalid.
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  std::time_t at = ::timegm(&tm);
  if (at == static_cast<std::time_t>(-1)) return std::nullopt;
  auto wait = std::chrono::system_clock::from_time_t(at) - std::chrono::system_clock::now();
  // A date already past means no wait, not a negative one.
  if (wait < std::chrono::milliseconds(0)) return std::chrono::milliseconds(0);
  // Rounded up so that the wait does not end before the date: 1.2 ms becomes 2 ms.
  return std::chrono::ceil<std::chrono::milliseconds>(wait);
}

}  // namespace rpc::detail

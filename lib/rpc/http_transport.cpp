// The HTTP(S) transport: a POST of each request on one keep-alive connection, opened on the
// first request and replaced when the server closed it while idle. The reply is read with a
// header limit, a body limit, a bounded read buffer (so that no chunk line can grow it) and a
// byte budget on the wire, all within the request's deadline.

#include <poll.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "lib/rpc/net.hpp"
#include "lib/rpc/rpc.hpp"
#include "lib/rpc/transport.hpp"

namespace rpc::detail {
namespace {

namespace http = beast::http;

/// What a failed exchange names, as in `Post "https://host:443": EOF`.
constexpr std::string_view kPost = "Post";

/// The read buffer holds the header and the unparsed rest of a read, never the body.
constexpr std::size_t kBufferLimit = 2 * kHeaderLimit;

/// Beast's string_body, except that a Content-Length reserves at most `reserveAtMost`: the
/// start of a reply is read under a length that the peer chose (see `cut`), which must not make
/// it allocate more than what may be read.
struct BodyText {
  struct Text {
    std::string text;
    std::size_t reserveAtMost = 0;
  };
  using value_type = Text;  // the name Beast's Body concept uses

  static std::uint64_t size(const value_type& body) { return body.text.size(); }

  class reader {  // NOLINT(readability-identifier-naming): the name Beast's Body concept uses
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>& /*header*/, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      if (length) {
        body_.text.reserve(
            static_cast<std::size_t>(std::min<std::uint64_t>(*length, body_.reserveAtMost)));
      }
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      const std::size_t extra = asio::buffer_size(buffers);
      const std::size_t at = body_.text.size();
      if (extra > body_.text.max_size() - at) {
        ec = http::error::buffer_overflow;
        return 0;
      }
      body_.text.resize(at + extra);
      ec = {};
      return asio::buffer_copy(asio::buffer(body_.text.data() + at, extra), buffers);
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

/// HTTP(S): POST of each request on one keep-alive connection.
template <class Stream>
class HttpTransport final : public Transport {
 public:
  using Transport::Transport;

  errors::Result<void> RoundTrip(const std::string& request, const Consumer& consume,
                                 const CutConsumer* cut) override {
    // A connection the server closed while idle is replaced before anything is sent.
    if (stream_ &&
        (buffer_.size() != 0 || pending(beast::get_lowest_layer(*stream_), POLLIN | POLLRDHUP))) {
      Close();
    }
    if (!stream_) {
      auto stream = makeStream<Stream>(runner_.io(), tls_.get());
      if (auto connected =
              connectStream(runner_, *stream, settings_.endpoint, settings_.options.connectTimeout);
          !connected) {
        return std::unexpected(failure(kPost, connected.error()));
      }
      stream_ = std::move(stream);
    }
    // One deadline for the whole exchange, however many reads the reply takes.
    beast::get_lowest_layer(*stream_).expires_at(requestDeadline());
    wire(*stream_).SetReadBudget(wireBudget());

    http::request<http::string_body> req{http::verb::post, settings_.endpoint.target, 11};
    req.set(http::field::host, settings_.host);
    req.set(http::field::user_agent, kUserAgent);
    req.set(http::field::content_type, "application/json");
    req.set(http::field::accept, "application/json");
    if (!settings_.authorization.empty()) {
      req.set(http::field::authorization, settings_.authorization);
    }
    req.keep_alive(true);
    req.body() = request;
    req.prepare_payload();

    error_code ec = run(*stream_, [&](auto done) { http::async_write(*stream_, req, done); });
    if (ec) {
      Close();
      return std::unexpected(ioFailure(kPost, ec));
    }
    const std::size_t limit = settings_.options.maxReplyBytes;
    http::response_parser<BodyText> parser;
    parser.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
    // With `cut`, the start of a reply over the limit is read (up to the limit) rather than
    // refused by its length, and the limit is kept below, read by read. (Not boost::none:
    // Beast 1.74 then refuses every Content-Length.)
    parser.body_limit(cut != nullptr ? std::numeric_limits<std::uint64_t>::max() : limit);
    // The most that is read: the limit and one more read of the buffer.
    parser.get().body().reserveAtMost = limit + kBufferLimit;
    auto onChunk = [](std::uint64_t, beast::string_view extensions, error_code& error) {
      if (extensions.size() > kChunkLineLimit) error = http::error::bad_chunk_extension;
    };
    parser.on_chunk_header(onChunk);
    // The header is read on its own: when more bytes follow the header in the same read,
    // Beast 1.74 drops the body_limit error of a too large Content-Length and reads on.
    ec =
        run(*stream_, [&](auto done) { http::async_read_header(*stream_, buffer_, parser, done); });
    if (!ec && cut == nullptr) {
      ec = run(*stream_, [&](auto done) { http::async_read(*stream_, buffer_, parser, done); });
    }
    // A read adds at most the read buffer's bytes to the body (kBufferLimit).
    while (!ec && cut != nullptr && !parser.is_done()) {
      if (parser.get().body().text.size() > limit) {
        ec = http::error::body_limit;
        break;
      }
      ec =
          run(*stream_, [&](auto done) { http::async_read_some(*stream_, buffer_, parser, done); });
    }
    if (!ec && parser.get().body().text.size() > limit) ec = http::error::body_limit;
    if (ec) {
      Close();
      // A reply of 200 whose body outgrew the limit: what came of it, up to the limit.
      if (ec == http::error::body_limit && cut != nullptr && parser.is_header_done() &&
          parser.get().result_int() == 200 && !parser.get().body().text.empty()) {
        const std::string& body = parser.get().body().text;
        (*cut)(std::string_view(body).substr(0, limit));
      }
      return std::unexpected(ioFailure(kPost, ec));
    }
    if (parser.keep_alive()) {
      beast::get_lowest_layer(*stream_).expires_never();
    } else {
      Close();
    }

    auto& res = parser.get();
    if (res.result_int() != 200) {
      std::string status = std::to_string(res.result_int()) + " ";
      status += res.reason().empty() ? std::string(http::obsolete_reason(res.result()))
                                     : std::string(res.reason());
      std::string shown = bodyStart(res.body().text, settings_.url);
      errors::Error error(shown.empty() ? status : status + ": " + shown, errors::Kind::kHttp,
                          res.result_int());
      if (auto retryAfter = res.find(http::field::retry_after); retryAfter != res.end()) {
        if (auto wait = parseRetryAfter(
                std::string_view(retryAfter->value().data(), retryAfter->value().size())))
          error.WithRetryAfter(*wait);
      }
      return std::unexpected(std::move(error));
    }
    std::string body = std::move(res.body().text);
    consume(body);
    return {};
  }

  void Close() override {
    closeStream(stream_);
    buffer_.clear();
  }

 private:
  errors::Result<void> open() override { return {}; }

  std::unique_ptr<Stream> stream_;
  beast::flat_buffer buffer_{kBufferLimit};
};

}  // namespace

std::unique_ptr<Transport> makeHttpTransport(Settings settings) {
  return makeOverStream<HttpTransport>(std::move(settings));
}

}  // namespace rpc::detail

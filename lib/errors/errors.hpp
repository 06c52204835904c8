#pragma once
// Error values that cross module boundaries.
//
// Every operation that can fail returns `errors::Result<T>` (std::expected). An Error keeps its
// message and, when it wraps another error ("failed to query logs: <cause>"), that cause, so a
// caller or a test can look through the wrap with Cause() or Is().

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace errors {

/// Broad classes of failure that callers branch on; everything else is kOther.
enum class Kind {
  kOther,
  kNotFound,      ///< a lookup of one row found none ("record not found")
  kRpc,           ///< a JSON-RPC error object from the node; code() holds its "code"
  kHttp,          ///< an HTTP status other than 200; code() holds the status
  kTransport,     ///< the connection could not be made, or was refused, reset or closed
  kTimeout,       ///< a deadline passed (connect, handshake or a whole request)
  kTooLarge,      ///< a reply over the size limit
  kInvalidReply,  ///< a reply that is not a valid JSON-RPC response
  kBatchRefused,  ///< the node does not take JSON-RPC batches
  kCancelled,     ///< the service is stopping
  kConflict,      ///< the database asks for the transaction to be run again (a deadlock, a
                  ///< certification conflict, a lock wait timeout, a node that is not ready, a
                  ///< read-only server, a busy SQLite file); code() holds its error number
  kLeaseLost,     ///< another instance holds the chain's lease: this one must not write
};

/// An error message with an optional kind and an optional wrapped cause.
class Error {
 public:
  explicit Error(std::string message, Kind kind = Kind::kOther, int64_t code = 0)
      : message_(std::move(message)), kind_(kind), code_(code) {}

  /// An error whose message is `context` directly followed by the cause's message, keeping the
  /// cause: Wrap("failed to query logs: ", e) reads "failed to query logs: " + e.Message().
  static Error Wrap(std::string_view context, Error cause);

  /// The full text, causes included.
  const std::string& Message() const { return message_; }
  Kind kind() const { return kind_; }
  /// A number that goes with the kind (the JSON-RPC error code for kRpc, the status for kHttp);
  /// 0 otherwise.
  int64_t code() const { return code_; }
  /// How long the peer asked us to wait before trying again (an HTTP Retry-After header).
  std::optional<std::chrono::milliseconds> retryAfter() const { return retryAfter_; }
  /// Sets retryAfter().
  Error& WithRetryAfter(std::chrono::milliseconds wait) {
    retryAfter_ = wait;
    return *this;
  }
  /// A smaller request that should work, when the failure tells one: the first and last block
  /// of a log query refused for its size.
  std::optional<std::pair<uint64_t, uint64_t>> suggestedBlocks() const { return suggestedBlocks_; }
  /// Sets suggestedBlocks().
  Error& WithSuggestedBlocks(uint64_t first, uint64_t last) {
    suggestedBlocks_.emplace(first, last);
    return *this;
  }
  /// The wrapped error, or nullptr.
  const Error* Cause() const { return cause_.get(); }
  /// True when this error or any error in its cause chain has `kind`.
  bool Is(Kind kind) const;
  /// The innermost error of the chain (this one when nothing is wrapped).
  const Error& Root() const;
  /// The first error of the chain, from this one inwards, that has `kind`; nullptr when none.
  const Error* Find(Kind kind) const;

 private:
  std::string message_;
  Kind kind_ = Kind::kOther;
  int64_t code_ = 0;
  std::optional<std::chrono::milliseconds> retryAfter_;
  std::optional<std::pair<uint64_t, uint64_t>> suggestedBlocks_;
  std::shared_ptr<const Error> cause_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

/// Shorthand for returning a failure: `return errors::Fail("bad input");`
inline std::unexpected<Error> Fail(std::string message, Kind kind = Kind::kOther,
                                   int64_t code = 0) {
  return std::unexpected<Error>(Error(std::move(message), kind, code));
}

/// Shorthand for returning a wrapped failure.
inline std::unexpected<Error> Wrap(std::string_view context, Error cause) {
  return std::unexpected<Error>(Error::Wrap(context, std::move(cause)));
}

}  // namespace errors

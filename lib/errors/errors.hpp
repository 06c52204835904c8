#pragma once
// Error values that cross module boundaries.
//
// Every operation that can fail returns `errors::Result<T>` (std::expected). An Error keeps its
// message and, when it wraps another error ("failed to query logs: <cause>"), that cause, so a
// caller or a test can look through the wrap with Cause() or Is().

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace errors {

/// Broad classes of failure that callers branch on; everything else is kOther.
enum class Kind {
  kOther,
  kNotFound,  ///< a lookup of one row found none ("record not found")
};

/// An error message with an optional kind and an optional wrapped cause.
class Error {
 public:
  explicit Error(std::string message, Kind kind = Kind::kOther)
      : message_(std::move(message)), kind_(kind) {}

  /// An error whose message is `context` directly followed by the cause's message, keeping the
  /// cause: Wrap("failed to query logs: ", e) reads "failed to query logs: " + e.Message().
  static Error Wrap(std::string_view context, Error cause);

  /// The full text, causes included.
  const std::string& Message() const { return message_; }
  Kind kind() const { return kind_; }
  /// The wrapped error, or nullptr.
  const Error* Cause() const { return cause_.get(); }
  /// True when this error or any error in its cause chain has `kind`.
  bool Is(Kind kind) const;
  /// The innermost error of the chain (this one when nothing is wrapped).
  const Error& Root() const;

 private:
  std::string message_;
  Kind kind_ = Kind::kOther;
  std::shared_ptr<const Error> cause_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

/// Shorthand for returning a failure: `return errors::Fail("bad input");`
inline std::unexpected<Error> Fail(std::string message, Kind kind = Kind::kOther) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}

/// Shorthand for returning a wrapped failure.
inline std::unexpected<Error> Wrap(std::string_view context, Error cause) {
  return std::unexpected<Error>(Error::Wrap(context, std::move(cause)));
}

}  // namespace errors

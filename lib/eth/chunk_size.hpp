#pragma once
// How many items the next bulk request carries (holders of a Multicall3 call, elements of a
// JSON-RPC batch, blocks of an eth_getLogs window): start at a size, shrink when the node
// refuses a request for its size, and grow back after a run of successes, never above the
// largest size that was set.

#include <cstddef>
#include <optional>

namespace eth {

/// The size of the next bulk request. Not thread-safe.
class ChunkSize {
 public:
  /// Starts at min(start, max); `growAfter` successes in a row double it, up to `max`.
  ChunkSize(size_t start, size_t max, int growAfter = 4);

  /// The size to ask for next; at least 1.
  size_t Current() const { return current_; }
  /// A request of `tried` items was refused for its size: the next is `suggested` when the
  /// node named a smaller size that works, else half of `tried`, and at least 1.
  void Refused(size_t tried, std::optional<size_t> suggested = std::nullopt);
  /// A request succeeded.
  void Succeeded();

 private:
  size_t current_;
  size_t max_;
  int growAfter_;
  int successes_ = 0;
};

}  // namespace eth

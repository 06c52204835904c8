/*
 * Tracks a request size between 1 and a maximum: a refusal changes it at once, while growth waits
 * for a run of successes.
 */
#include "lib/eth/chunk_size.hpp"

#include <algorithm>

namespace eth {

ChunkSize::ChunkSize(size_t start, size_t max, int growAfter)
    : current_(std::clamp<size_t>(start, 1, std::max<size_t>(max, 1))),
      max_(std::max<size_t>(max, 1)),
      growAfter_(std::max(growAfter, 1)) {}

void ChunkSize::Refused(size_t tried, std::optional<size_t> suggested) {
  successes_ = 0;
  size_t next = tried / 2;
  if (suggested && *suggested >= 1 && *suggested < tried) next = *suggested;
  current_ = std::clamp<size_t>(next, 1, max_);
}

void ChunkSize::Succeeded() {
  if (current_ >= max_) return;
  if (++successes_ < growAfter_) return;
  successes_ = 0;
  // Comparing with half of max_ keeps the doubling from overflowing: with max_ 100, 40 becomes 80,
  // then 100.
  current_ = current_ > max_ / 2 ? max_ : current_ * 2;
}

}  // namespace eth

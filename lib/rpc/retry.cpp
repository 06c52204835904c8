/*
 * Spaces requests out to a shared rate and picks the delays between retries; a wait that is
 * stopped early returns the caller's own cancellation error.
 */
#include "lib/rpc/retry.hpp"

#include <algorithm>
#include <chrono>

namespace rpc::detail {

errors::Result<void> Waiter::Until(clocks::Clock::time_point deadline,
                                   const errors::Error& cancelled) {
  if (!clock_.sleep_until(deadline, stop_)) return std::unexpected(cancelled);
  return {};
}

errors::Result<void> Pacer::Before(std::size_t requests, Waiter& waiter,
                                   const errors::Error& cancelled) {
  if (perSecond_ <= 0) return {};
  const auto interval = std::chrono::duration_cast<clocks::Clock::duration>(
      std::chrono::duration<double>(1.0 / perSecond_));
  clocks::Clock::time_point slot;
  {
    // Held only to reserve a slot, never while sleeping, so concurrent callers queue at successive
    // times.
    std::lock_guard lock(mutex_);
    slot = std::max(next_, waiter.clock().now());
    // At 10 per second, 3 requests move the next slot 300ms on; a cancelled wait does not give its
    // slot back.
    next_ = slot + interval * static_cast<int64_t>(requests);
  }
  if (slot > waiter.clock().now()) return waiter.Until(slot, cancelled);
  return {};
}

clocks::Clock::duration Backoff::After(const errors::Error& error, int attempt) {
  // A delay found in the error or its causes wins, outermost first, and is not cut to the cap.
  for (const errors::Error* e = &error; e != nullptr; e = e->Cause()) {
    if (auto asked = e->retryAfter()) return *asked;
  }
  auto bound = policy_.base;
  // With base 100ms and cap 1s, attempt 3 gives 800ms; attempt 4 reaches 1600ms and is cut to 1s.
  for (int i = 0; i < attempt && bound < policy_.cap; ++i) bound *= 2;
  bound = std::min(bound, policy_.cap);
  std::uniform_int_distribution<int64_t> pick(0, std::max<int64_t>(bound.count(), 0));
  return std::chrono::milliseconds(pick(random_));
}

}  // namespace rpc::detail

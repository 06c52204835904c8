#pragma once
// Internal: the timing of the client's requests. Waits on the client's clock that the client's
// stop ends; the request-rate limit; the back-off before a try again.

#include <cstddef>
#include <mutex>
#include <random>
#include <stop_token>

#include "lib/clock/clock.hpp"
#include "lib/errors/errors.hpp"
#include "lib/rpc/rpc.hpp"

namespace rpc::detail {

/// Waits of one client, on its clock; the client's stop (which a stopped clock requests too)
/// ends them at once.
class Waiter {
 public:
  Waiter(clocks::Clock& clock, std::stop_token stop) : clock_(clock), stop_(std::move(stop)) {}
  /// Waits until `deadline`; `cancelled` when the client's stop was requested.
  errors::Result<void> Until(clocks::Clock::time_point deadline, const errors::Error& cancelled);
  clocks::Clock& clock() const { return clock_; }

 private:
  clocks::Clock& clock_;
  std::stop_token stop_;
};

/// Spaces requests so that at most `perSecond` go out per second (0: no limit); a batch counts
/// as its number of requests. Thread-safe: clients that share one pace the requests of all of
/// them (each caller takes the next free time under the lock and waits for it outside).
class Pacer {
 public:
  explicit Pacer(double perSecond) : perSecond_(perSecond) {}
  /// Waits, when needed, before `requests` requests go out.
  errors::Result<void> Before(std::size_t requests, Waiter& waiter, const errors::Error& cancelled);

 private:
  const double perSecond_;
  std::mutex mutex_;
  clocks::Clock::time_point next_{};  // the earliest time of the next request
};

/// The waits between tries of a call: the server's Retry-After when it sent one, else full
/// jitter: a random time in [0, min(cap, base x 2^attempt)].
class Backoff {
 public:
  explicit Backoff(RetryPolicy policy) : policy_(policy), random_(std::random_device{}()) {}
  /// The wait before try `attempt` + 2 after `error`.
  clocks::Clock::duration After(const errors::Error& error, int attempt);

 private:
  RetryPolicy policy_;
  std::mt19937_64 random_;
};

}  // namespace rpc::detail

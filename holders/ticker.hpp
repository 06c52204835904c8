#pragma once
// The poll ticker of the scan driver: a plain deadline loop on a clock.

#include <chrono>

#include "lib/clock/clock.hpp"

namespace holders {

/// Ticks at start + k x period. At most one tick is pending: after a scan that outlasts the
/// period, Wait returns at once, and later ticks keep the original phase.
class Ticker {
 public:
  /// The first tick falls one period after construction.
  Ticker(clocks::Clock& clock, std::chrono::nanoseconds period);
  /// Blocks until the next tick is due and consumes it; false when the clock was stopped.
  bool Wait();

 private:
  clocks::Clock& clock;
  std::chrono::nanoseconds period;
  clocks::Clock::time_point next;
};

}  // namespace holders

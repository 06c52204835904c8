#pragma once
// What the benchmark programs share (header-only).

#include <chrono>

namespace bench {

/// The clock that every benchmark times with.
using Clock = std::chrono::steady_clock;

/// Seconds from `start` until now.
inline double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace bench

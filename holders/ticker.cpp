#include "holders/ticker.hpp"

#include <algorithm>

namespace holders {

Ticker::Ticker(clocks::Clock& c, std::chrono::nanoseconds p)
    : clock(c), period(std::max(p, std::chrono::nanoseconds(1))), next(c.now() + period) {}

bool Ticker::Wait() {
  auto now = clock.now();
  if (now < next) {
    if (!clock.sleep_until(next)) return false;
    now = clock.now();
  }
  // The tick that was due is consumed; ticks missed meanwhile are dropped, keeping the phase.
  next += period;
  if (next <= now) next += period * ((now - next) / period + 1);
  return true;
}

}  // namespace holders

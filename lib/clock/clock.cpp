#include "lib/clock/clock.hpp"

namespace clocks {

bool SteadyClock::sleep_until(time_point deadline) {
  std::unique_lock lock(mu_);
  return !cv_.wait_until(lock, deadline, [this] { return stopped_.load(); });
}

void SteadyClock::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool FakeClock::sleep_until(time_point deadline) {
  if (stopped_) return false;
  if (deadline > now_) {
    slept_ += deadline - now_;
    now_ = deadline;
  }
  return true;
}

SteadyClock& Steady() {
  static SteadyClock clock;
  return clock;
}

}  // namespace clocks

#include "lib/clock/clock.hpp"

namespace clocks {

bool SteadyClock::sleep_until(time_point deadline, std::stop_token stop) {
  std::unique_lock lock(mu_);
  // Ends at the deadline, when `stop` is requested (the condition variable wakes itself), or
  // when the clock stops (Wake notifies it).
  cv_.wait_until(lock, stop, deadline, [this] { return stopped(); });
  return !stopped() && !stop.stop_requested();
}

void SteadyClock::Wake::operator()() const {
  // Taking the lock orders the stop after a waiter's check of stopped() and before its wait.
  { std::lock_guard lock(clock->mu_); }
  clock->cv_.notify_all();
}

bool FakeClock::sleep_until(time_point deadline, std::stop_token stop) {
  if (stopped() || stop.stop_requested()) return false;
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

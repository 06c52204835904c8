#pragma once
// The clock seam: every wait of the service (the ticker, the pause between log windows, the
// back-off before a retry) goes through a Clock, so that tests run them on a FakeClock in
// microseconds while the service waits on the steady clock.
//
// A SteadyClock can be stopped: Stop() wakes every waiter at once and makes every later wait
// return immediately, which is how a signal ends the service in the middle of a wait.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace clocks {

/// A monotonic clock with an interruptible wait.
class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  /// The current time.
  virtual time_point now() = 0;
  /// Waits until `deadline`; false when the clock was stopped before it (then at once).
  virtual bool sleep_until(time_point deadline) = 0;
  /// Waits for `d`; false when the clock was stopped.
  bool sleep_for(duration d) { return sleep_until(now() + d); }
  /// True once the clock was stopped: the service is on its way out.
  virtual bool stopped() const = 0;
};

/// std::chrono::steady_clock with a wait that Stop() interrupts.
class SteadyClock final : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  bool sleep_until(time_point deadline) override;
  /// Wakes every waiter; every later wait returns false at once. Safe from any thread.
  void Stop();
  bool stopped() const override { return stopped_.load(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> stopped_{false};
};

/// A clock for tests: time moves only when somebody waits (to the deadline at once) or calls
/// Advance. Single-threaded.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(time_point start = time_point{} + std::chrono::hours(1)) : now_(start) {}
  time_point now() override { return now_; }
  bool sleep_until(time_point deadline) override;
  /// Moves the time forward by `d` (a scan that takes that long).
  void Advance(duration d) { now_ += d; }
  /// The total time spent in sleep_until so far.
  duration Slept() const { return slept_; }
  /// Stops the clock: every later wait returns false at once.
  void Stop() { stopped_ = true; }
  bool stopped() const override { return stopped_; }

 private:
  time_point now_;
  duration slept_{0};
  bool stopped_ = false;
};

/// The process-wide steady clock of the service.
SteadyClock& Steady();

/// Runs `attempt` until it succeeds, fails in a way that `worthWaiting(error)` says waiting does
/// not cure, or `patience` is spent (0: one attempt only). Before each new attempt it calls
/// `onWait(error, wait)` and waits on `clock`: one second at first, doubling up to thirty. A
/// stopped clock ends the waiting with the last failure. For peers that are not up yet at start.
template <typename Attempt, typename WorthWaiting, typename OnWait>
auto RetryWithin(Clock& clock, std::chrono::seconds patience, Attempt attempt,
                 WorthWaiting worthWaiting, OnWait onWait) -> decltype(attempt()) {
  const auto deadline = clock.now() + patience;
  std::chrono::seconds wait{1};
  for (;;) {
    auto r = attempt();
    if (r || !worthWaiting(r.error()) || clock.now() + wait > deadline) return r;
    onWait(r.error(), wait);
    if (!clock.sleep_for(wait)) return r;
    wait = std::min(wait * 2, std::chrono::seconds(30));
  }
}

}  // namespace clocks

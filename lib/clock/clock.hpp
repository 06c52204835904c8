#pragma once
// The clock seam: every wait of the service (the ticker, the pause between log windows, the
// back-off before a retry) goes through a Clock, so that tests run them on a FakeClock in
// microseconds while the service waits on the steady clock.
//
// The clock also carries the one stop signal of the process: Stop() requests stop on the
// clock's std::stop_source, which wakes every wait on the clock at once and makes every later
// wait return immediately. Others end their own waits on the same signal through StopToken():
// the node client stops its network I/O from a std::stop_callback on it. A signal thus ends the
// service in the middle of any wait, whether on the clock or on a socket.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace clocks {

/// A monotonic clock with an interruptible wait, and the stop signal that interrupts it.
class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  /// The current time.
  virtual time_point now() = 0;
  /// Waits until `deadline`; false when the clock was stopped or `stop` was requested before it
  /// (then at once).
  virtual bool sleep_until(time_point deadline, std::stop_token stop) = 0;
  /// Waits until `deadline`; false when the clock was stopped before it (then at once).
  bool sleep_until(time_point deadline) { return sleep_until(deadline, std::stop_token()); }
  /// Waits for `d`; false when the clock was stopped.
  bool sleep_for(duration d) { return sleep_until(now() + d); }

  /// Stops the clock: wakes every waiter and makes every later wait return false at once; the
  /// clock's StopToken() reports the stop to everybody else who waits on it. Thread-safe.
  void Stop() { stop_.request_stop(); }
  /// True once the clock was stopped: the service is on its way out.
  bool stopped() const { return stop_.stop_requested(); }
  /// The token of the clock's stop, for waits outside the clock (sockets).
  std::stop_token StopToken() const { return stop_.get_token(); }

 private:
  std::stop_source stop_;
};

/// std::chrono::steady_clock with a wait that Stop() interrupts.
class SteadyClock final : public Clock {
 public:
  SteadyClock() = default;
  SteadyClock(const SteadyClock&) = delete;
  SteadyClock& operator=(const SteadyClock&) = delete;

  using Clock::sleep_until;
  time_point now() override { return std::chrono::steady_clock::now(); }
  bool sleep_until(time_point deadline, std::stop_token stop) override;

 private:
  /// Wakes the waiters of the clock when it is stopped.
  struct Wake {
    SteadyClock* clock;
    void operator()() const;
  };

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::stop_callback<Wake> wake_{StopToken(), Wake{this}};
};

/// A clock for tests: time moves only when somebody waits (to the deadline at once) or calls
/// Advance. Single-threaded, but for Stop().
class FakeClock final : public Clock {
 public:
  explicit FakeClock(time_point start = time_point{} + std::chrono::hours(1)) : now_(start) {}
  using Clock::sleep_until;
  time_point now() override { return now_; }
  bool sleep_until(time_point deadline, std::stop_token stop) override;
  /// Moves the time forward by `d` (a scan that takes that long).
  void Advance(duration d) { now_ += d; }
  /// The total time spent in sleep_until so far.
  duration Slept() const { return slept_; }

 private:
  time_point now_;
  duration slept_{0};
};

/// The process-wide steady clock of the service; its Stop() is the service's stop signal.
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

#pragma once
// Graceful stop on SIGTERM and SIGINT. The signals are blocked in every thread and taken by a
// thread of their own with sigwait, so nothing runs in a signal handler: the first signal logs
// one line and runs the stop action (which ends the waits and the node requests in progress,
// so the scan winds down at its next step); if the process has not ended `grace` later it ends
// with status 0 anyway. A second signal ends the process at once.

#include <chrono>
#include <functional>

namespace shutdown {

/// Blocks SIGTERM and SIGINT in the calling thread (call it before any other thread starts, so
/// that every thread inherits the mask) and starts the thread that waits for them.
void OnSignal(std::function<void()> stop, std::chrono::milliseconds grace);

}  // namespace shutdown

#include "cmd/scanner/shutdown.hpp"

#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "lib/log/log.hpp"

namespace shutdown {

namespace {

std::string_view signalName(int sig) {
  return sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "signal";
}

}  // namespace

void OnSignal(std::function<void()> stop, std::chrono::milliseconds grace) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, stop = std::move(stop), grace] {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return;
    logging::Printf(logging::Info({{"signal", signalName(sig)}}), "收到信号 {}，正在退出...",
                    signalName(sig));
    stop();
    // The watchdog: the scan winds down within a statement or a request; should it not, the
    // process still ends within the grace period.
    std::thread([grace] {
      std::this_thread::sleep_for(grace);
      std::_Exit(0);
    }).detach();
    if (sigwait(&set, &sig) == 0) std::_Exit(128 + sig);
  }).detach();
}

}  // namespace shutdown

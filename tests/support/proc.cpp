#include "tests/support/proc.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace testsupport {

std::optional<long> PeakResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return std::nullopt;
}

void KillChildGroups() {
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    // After "pid (name)": the state, then the parent's pid.
    long pid = 0, parent = 0;
    char state = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &parent) == 2 && parent == self &&
        std::sscanf(text.c_str(), "%ld", &pid) == 1) {
      ::kill(-static_cast<pid_t>(pid), SIGKILL);
    }
  }
}

namespace {

constexpr int kInterruptedStatus = 130;  // 128 + SIGINT, as a shell reports it

// The signal handler only notes the interrupt and writes a byte to the pipe; the watcher thread
// does the rest.
int interruptPipe[2] = {-1, -1};
std::atomic<bool> interrupted{false};
std::atomic<bool> cleanedUp{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void onInterrupt(int) {
  interrupted = true;
  char c = 1;
  [[maybe_unused]] ssize_t n = ::write(interruptPipe[1], &c, 1);
}

// Once its children are gone the main thread usually fails, runs its own clean-up and ends the
// process. It must end neither before the watcher has cleaned up nor with its own status.
void exitAfterInterruptCleanup() {
  if (!interrupted) return;
  while (!cleanedUp) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ::_exit(kInterruptedStatus);
}

}  // namespace

void StopChildrenOnInterrupt(std::function<void()> cleanup) {
  if (interruptPipe[0] >= 0) throw std::runtime_error("the interrupt handler is installed twice");
  if (::pipe2(interruptPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  std::atexit(exitAfterInterruptCleanup);
  std::thread([cleanup = std::move(cleanup)] {
    char c = 0;
    while (::read(interruptPipe[0], &c, 1) < 0 && errno == EINTR) {
    }
    std::fprintf(stderr, "\n%s: interrupted; stopping its child processes\n",
                 program_invocation_short_name);
    KillChildGroups();
    if (cleanup) cleanup();
    cleanedUp = true;
    // The main thread's own clean-up (temporary folders of its children) gets a while to run
    // before the process ends here in any case.
    std::this_thread::sleep_for(std::chrono::seconds(10));
    ::_exit(kInterruptedStatus);
  }).detach();
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace testsupport

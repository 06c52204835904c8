#pragma once
// Facts about processes from /proc, and Ctrl-C handling for programs (benchmarks) whose child
// processes would otherwise outlive them: testsupport::Process starts every child as the leader
// of a process group of its own, so the terminal's SIGINT never reaches it.

#include <sys/types.h>

#include <functional>
#include <optional>

namespace testsupport {

/// The peak resident memory (VmHWM) of a running process in KiB; nullopt when /proc has no
/// such figure for `pid`.
std::optional<long> PeakResidentKiB(pid_t pid);

/// Sends SIGKILL to the process group of every direct child of this process.
void KillChildGroups();

/// From now on SIGINT and SIGTERM end the process with status 130, after killing the process
/// groups of its children (KillChildGroups) and then running `cleanup` (for what a child left
/// running on its own, e.g. a detached server, or temporary folders). The work runs on a thread
/// of its own, not in the signal handler. The main thread, whose children are gone, gets 10 s
/// to fail and clean up after itself; when it returns from main() or calls exit() meanwhile,
/// the process ends there with status 130. Call once, from the main thread; throws
/// std::runtime_error when the handler cannot be installed.
void StopChildrenOnInterrupt(std::function<void()> cleanup = {});

}  // namespace testsupport

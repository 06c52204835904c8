#pragma once
// What the benchmark programs share (header-only).

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

namespace bench {

/// The clock that every benchmark times with.
using Clock = std::chrono::steady_clock;

/// Seconds from `start` until now.
inline double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

/// The machine's load average over the last minute (/proc/loadavg), printed next to the
/// figures because other work on the machine sways them; -1 when it cannot be read.
inline double LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double load = -1;
  if (!(in >> load)) return -1;
  return load;
}

/// CPU time (user and system) that process `pid` has used so far, in seconds (/proc/<pid>/stat);
/// -1 when it cannot be read.
inline double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return -1;
  // The command name in parentheses may hold blanks: the fields are counted after it. utime and
  // stime are fields 14 and 15, in clock ticks.
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream fields(stat.substr(paren + 1));
  std::string skip;
  for (int field = 3; field < 14; ++field) fields >> skip;
  unsigned long long user = 0, system = 0;
  if (!(fields >> user >> system)) return -1;
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace bench

#pragma once
// Figures of the running process read from /proc/self, named as the Prometheus client libraries
// name them, for a service that exports them beside its own figures.

#include <optional>

namespace metrics {

/// What could be read now; a figure whose source could not be read is left empty.
struct ProcessFigures {
  std::optional<double> residentBytes;     ///< process_resident_memory_bytes
  std::optional<double> cpuSeconds;        ///< process_cpu_seconds_total (user + system)
  std::optional<double> openFds;           ///< process_open_fds
  std::optional<double> startTimeSeconds;  ///< process_start_time_seconds (Unix time)
};

/// Reads /proc/self/stat and /proc/self/fd. Never throws.
ProcessFigures ReadProcessFigures();

}  // namespace metrics

#include "lib/metrics/process.hpp"

#include <unistd.h>

#include <charconv>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace metrics {

namespace {

// The fields of /proc/self/stat after the command name (which is in parentheses and may hold
// blanks): element 0 is field 3 ("state") of proc(5).
std::vector<std::string_view> statFields(std::string_view text) {
  std::vector<std::string_view> fields;
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos) return fields;
  text.remove_prefix(close + 1);
  while (!text.empty()) {
    const size_t start = text.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    const size_t end = text.find_first_of(" \n");
    fields.push_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  }
  return fields;
}

std::optional<double> number(const std::vector<std::string_view>& fields, size_t field) {
  // proc(5) numbers fields from 1; fields[0] is field 3.
  const size_t index = field - 3;
  if (index >= fields.size()) return std::nullopt;
  const std::string_view text = fields[index];
  unsigned long long n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return static_cast<double>(n);
}

double clockSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

ProcessFigures ReadProcessFigures() {
  ProcessFigures figures;
  const long ticks = sysconf(_SC_CLK_TCK);
  const long pageSize = sysconf(_SC_PAGESIZE);

  std::ifstream file("/proc/self/stat");
  const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto fields = statFields(stat);
  if (ticks > 0) {
    const auto utime = number(fields, 14);
    const auto stime = number(fields, 15);
    if (utime && stime) figures.cpuSeconds = (*utime + *stime) / static_cast<double>(ticks);
    // Field 22 is the start time in clock ticks after boot. The boot time follows from the
    // real-time and boot-time clocks, so /proc/stat (hidden by ProcSubset=pid) is not needed.
    // Worked out once: two readings of those clocks differ a little (and a step of the
    // real-time clock moves them), and a start time that changes reads as a restart.
    static const std::optional<double> startTime = [&]() -> std::optional<double> {
      const auto start = number(fields, 22);
      if (!start) return std::nullopt;
      const double bootUnix = clockSeconds(CLOCK_REALTIME) - clockSeconds(CLOCK_BOOTTIME);
      return bootUnix + *start / static_cast<double>(ticks);
    }();
    figures.startTimeSeconds = startTime;
  }
  if (pageSize > 0) {
    if (const auto rss = number(fields, 24)) {
      figures.residentBytes = *rss * static_cast<double>(pageSize);
    }
  }

  std::error_code ec;
  double open = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++open;
  }
  if (!ec) figures.openFds = open;
  return figures;
}

}  // namespace metrics

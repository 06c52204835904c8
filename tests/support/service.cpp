/*
 * Sets up the start of the service binary in a cleared environment and reads its log as text.
 * WaitForLine is the blocking part: on each pass it takes the whole standard error again and lets
 * LineAfter search it from a byte offset. Such offsets count bytes of the raw log, so one measured
 * on the output of Messages, where the prefixes are gone, does not fit. ParseDuration turns a
 * printed duration into seconds.
 */
#include "tests/support/service.hpp"

#include <algorithm>
#include <charconv>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

std::filesystem::path ScannerBinary() {
  return BinaryDir() / "cmd" / "scanner" / "scanner";
}

ProcessOptions ScannerOptions(const std::filesystem::path& cwd,
                              std::map<std::string, std::optional<std::string>> env) {
  ProcessOptions o;
  o.argv = {ScannerBinary().string()};
  o.cwd = cwd;
  o.clearEnv = true;
  o.env = std::move(env);
  return o;
}

std::string_view Message(std::string_view line) {
  // The prefix takes 20 characters: 10 for the date, a space, 8 for the time and a space. The size
  // is tested first, which makes the reads at 4 and 13 valid.
  const bool prefixed = line.size() >= 20 && line[4] == '/' && line[13] == ':';
  return prefixed ? line.substr(20) : line;
}

std::string Messages(std::string_view log) {
  std::string out;
  out.reserve(log.size());
  for (const std::string& line : Lines(std::string(log))) {
    out += Message(line);
    out += '\n';
  }
  return out;
}

std::optional<std::string> LineAfter(std::string_view log, std::string_view marker,
                                     std::size_t from) {
  std::size_t at = log.find(marker, from);
  if (at == std::string_view::npos) return std::nullopt;
  at += marker.size();
  std::size_t end = log.find('\n', at);
  if (end == std::string_view::npos) return std::nullopt;  // the line is not complete yet
  return std::string(log.substr(at, end - at));
}

errors::Result<std::string> WaitForLine(Process& service, std::string_view marker, std::size_t from,
                                        std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Whether it still runs is asked before the log is read, so that the last lines of a
    // service that has just ended are seen.
    const bool running = service.Running();
    const std::string log = service.Stderr();
    if (auto line = LineAfter(log, marker, from)) return *line;
    // substr throws when its start lies past the end, so an offset beyond the log is cut to the
    // log's size.
    const std::string since = log.substr(std::min(from, log.size()));
    if (!running) return errors::Fail("the service ended; its log:\n" + since);
    if (std::chrono::steady_clock::now() > deadline) {
      return errors::Fail("no \"" + std::string(marker) + "\" line in time; the log:\n" + since);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::optional<double> ParseDuration(std::string_view text) {
  // The first unit that matches wins, so "ms" must stand before "m": otherwise 350ms would be
  // taken as 350 minutes, and the "s" left over has no number and gives nullopt.
  static const std::vector<std::pair<std::string_view, double>> kUnits = {
      {"ns", 1e-9}, {"µs", 1e-6}, {"us", 1e-6}, {"ms", 1e-3}, {"h", 3600}, {"m", 60}, {"s", 1}};
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  double total = 0;
  bool any = false;
  while (!text.empty()) {
    std::size_t digits = 0;
    while (digits < text.size() &&
           ((text[digits] >= '0' && text[digits] <= '9') || text[digits] == '.')) {
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + digits, value);
    // Parsing stops at a second dot, so "1.2.3s" is refused here.
    if (ec != std::errc() || end != text.data() + digits) return std::nullopt;
    text.remove_prefix(digits);
    auto unit = std::find_if(kUnits.begin(), kUnits.end(),
                             [&](const auto& u) { return text.starts_with(u.first); });
    if (unit == kUnits.end()) return std::nullopt;
    // For "1m23.5s" the passes add 1 * 60 and 23.5 * 1, which gives 83.5.
    total += value * unit->second;
    text.remove_prefix(unit->first.size());
    any = true;
  }
  // An empty text or a lone minus sign never enters the loop and is not a zero duration.
  if (!any) return std::nullopt;
  return negative ? -total : total;
}

}  // namespace testsupport

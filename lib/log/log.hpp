#pragma once
// The service log: one entry per message on standard error, each starting with the local date
// and time ("2026/12/16 02:36:45 "). A line feed is added only when the message does not
// already end with one, so "text\n" and "text" print the same line.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace logging {

/// Writes one entry: date-time prefix, `message`, and a line feed unless it ends with one.
/// The entry goes out in one write, so concurrent writers never interleave within it.
void Print(std::string_view message);

/// Formats with fmt and writes one entry.
template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Print(fmt::format(format, std::forward<Args>(args)...));
}

/// Writes one entry and ends the process at once with exit status 1, without clean-up.
[[noreturn]] void Fatal(std::string_view message);

template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  Fatal(fmt::format(format, std::forward<Args>(args)...));
}

/// Where finished entries go. Empty (the default) means standard error. Tests install a sink
/// to capture entries; the sink receives the whole entry, prefix and final line feed included.
using Sink = std::function<void(std::string_view entry)>;
void SetSink(Sink sink);

/// The entry prefix without its trailing blank: local "YYYY/MM/DD HH:MM:SS".
std::string DateTime(std::chrono::system_clock::time_point when);

/// Local wall-clock time of day, "HH:MM:SS" on a 24-hour clock.
std::string TimeOfDay(std::chrono::system_clock::time_point when);

/// Duration text: "0s"; below one second a single unit with the decimals it needs ("350ms",
/// "1.5µs", "12ns"); from one second on hours, minutes and seconds with leading zero units left
/// out ("10s", "1.5s", "2m3.25s", "1h0m5s"). Negative durations get a leading "-".
std::string Duration(std::chrono::nanoseconds d);

}  // namespace logging

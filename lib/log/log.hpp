#pragma once
// The service log: one entry per message on standard error, each starting with the local date
// and time ("2026/12/16 02:36:45 "). A line feed is added only when the message does not
// already end with one, so "text\n" and "text" print the same line.
//
// A log that cannot be written (a closed or broken pipe, a full disk) never stops the service:
// the entry is dropped. Text that comes from outside the process goes into an entry only
// through Outside(), so that it cannot start a line of its own or send terminal controls.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace logging {

/// Writes one entry: date-time prefix, `message`, and a line feed unless it ends with one.
/// The entry goes out in one write, so concurrent writers never interleave within it; an entry
/// that cannot be written is dropped.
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

/// Outside() keeps at most this many code points of its input's text.
inline constexpr std::size_t kOutsideMaxCodePoints = 512;

/// Text from outside the process (a node's error message, an HTTP error body, a registry
/// value, a database error) made safe for one log line. Every control character becomes a
/// visible escape: line feed and carriage return as \n and \r, the other C0 controls (tab
/// excepted) and DEL as \xHH (\x1b, \x7f), the C1 controls U+0080..U+009F as \uHHHH (\u0085),
/// and each byte that is not part of valid UTF-8 (RFC 3629) as \xHH (\xff). The result is
/// valid UTF-8 of at most kOutsideMaxCodePoints code points, escapes counted as written and
/// never split; when text was left out, "…" follows. Anything else (tab, Chinese, emoji, a
/// backslash) comes back byte for byte, so the escapes are for reading, not for decoding.
/// Linear in the length of `text`.
std::string Outside(std::string_view text);

/// Duration text: "0s"; below one second a single unit with the decimals it needs ("350ms",
/// "1.5µs", "12ns"); from one second on hours, minutes and seconds with leading zero units left
/// out ("10s", "1.5s", "2m3.25s", "1h0m5s"). Negative durations get a leading "-".
std::string Duration(std::chrono::nanoseconds d);

}  // namespace logging

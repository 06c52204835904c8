#pragma once
// The service log: one entry per message on standard error, each starting with the local date
// and time ("2026/12/16 02:36:45 "). A line feed is added only when the message does not
// already end with one, so "text\n" and "text" print the same line.
//
// In JSON form (SetFormat(Format::kJson), for log pipelines) each entry is instead one JSON
// object on one line: "time" (RFC 3339 with the local offset, microseconds), "level" (info,
// warn, error, fatal), "msg" (the message text without the line feeds that lay it out at its
// start and end) and the entry's fields, each a key of its own. Text form ignores levels and
// fields, so both forms come from the same call.
//
// A log that cannot be written (a closed or broken pipe, a full disk) never stops the service:
// the entry is dropped. Text that comes from outside the process goes into an entry only
// through Outside(), so that it cannot start a line of its own or send terminal controls.

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace logging {

/// How entries are written: "text" (today's lines) or "json" (one object per line).
enum class Format { kText, kJson };

/// "text" or "json"; nothing for any other word.
std::optional<Format> ParseFormat(std::string_view word);

/// Sets the form of every later entry, of this log and of the statement log alike. Text until
/// set; set once at start-up, before other threads write.
void SetFormat(Format format);
Format CurrentFormat();

/// How serious an entry is; JSON form only (text lines say it with their own words and signs).
enum class Level { kInfo, kWarn, kError, kFatal };

/// One named value an entry carries beside its text; a key of its own in JSON form, ignored in
/// text form. Text values are viewed, not copied: a field lives only within the call that
/// writes its entry. A duration is written as seconds.
struct Field {
  using Value = std::variant<std::string_view, int64_t, uint64_t, double, bool>;

  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(std::string_view(v)) {}
  Field(std::string_view k, const std::string& v) : key(k), value(std::string_view(v)) {}
  Field(std::string_view k, bool v) : key(k), value(v) {}
  template <std::signed_integral T>
  Field(std::string_view k, T v) : key(k), value(static_cast<int64_t>(v)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Field(std::string_view k, T v)
      : key(k), value(static_cast<uint64_t>(v)) {}
  Field(std::string_view k, double v) : key(k), value(v) {}
  template <typename Rep, typename Period>
  Field(std::string_view k, std::chrono::duration<Rep, Period> d)
      : key(k), value(std::chrono::duration<double>(d).count()) {}

  std::string_view key;
  Value value;
};

/// An entry's level and fields, built in the call that writes it.
struct Tags {
  Level level = Level::kInfo;
  std::vector<Field> fields;
};
inline Tags Info(std::vector<Field> fields = {}) {
  return {Level::kInfo, std::move(fields)};
}
inline Tags Warn(std::vector<Field> fields = {}) {
  return {Level::kWarn, std::move(fields)};
}
inline Tags Error(std::vector<Field> fields = {}) {
  return {Level::kError, std::move(fields)};
}

/// Writes one entry at level info: date-time prefix, `message`, and a line feed unless it ends
/// with one. The entry goes out in one write, so concurrent writers never interleave within it;
/// an entry that cannot be written is dropped.
void Print(std::string_view message);
/// The same with a level and fields.
void Print(const Tags& tags, std::string_view message);

/// Formats with fmt and writes one entry.
template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Print(fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void Printf(const Tags& tags, fmt::format_string<Args...> format, Args&&... args) {
  Print(tags, fmt::format(format, std::forward<Args>(args)...));
}

/// Writes one entry (level fatal) and ends the process at once with exit status 1, without
/// clean-up.
[[noreturn]] void Fatal(std::string_view message);
[[noreturn]] void Fatal(const Tags& tags, std::string_view message);

template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  Fatal(fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
[[noreturn]] void Fatalf(const Tags& tags, fmt::format_string<Args...> format, Args&&... args) {
  Fatal(tags, fmt::format(format, std::forward<Args>(args)...));
}

/// One JSON entry as a line (ending with a line feed): time `when`, level, message and fields
/// as described above. For other writers of the same form (the statement log). Invalid UTF-8
/// in any text becomes U+FFFD; controls are escaped, so an entry is always one line.
std::string JsonEntry(std::chrono::system_clock::time_point when, Level level,
                      std::string_view message, const std::vector<Field>& fields);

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

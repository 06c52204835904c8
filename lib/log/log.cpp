#include "lib/log/log.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <nlohmann/json.hpp>

namespace logging {
namespace {

// Set once at start-up; read by every writer.
std::atomic<Format> gFormat{Format::kText};

std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}

Sink& sink() {
  static Sink s;
  return s;
}

std::tm localTime(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::string textEntry(std::string_view message) {
  std::string entry = DateTime(std::chrono::system_clock::now());
  entry.reserve(entry.size() + message.size() + 2);
  entry += ' ';
  entry += message;
  if (entry.back() != '\n') entry += '\n';
  return entry;
}

void emit(const Tags& tags, std::string_view message) {
  const std::string entry =
      gFormat.load(std::memory_order_relaxed) == Format::kJson
          ? JsonEntry(std::chrono::system_clock::now(), tags.level, message, tags.fields)
          : textEntry(message);
  std::lock_guard lock(sinkMutex());
  if (sink()) {
    sink()(entry);
  } else if (std::fwrite(entry.data(), 1, entry.size(), stderr) != entry.size() ||
             std::fflush(stderr) != 0) {
    // The entry is lost (EPIPE, EBADF, ENOSPC...); clearing the error state lets the next one
    // go out should the log become writable again.
    std::clearerr(stderr);
  }
}

// The code point encoded at the start of `s` and its length in bytes, or a length of 0 when
// the bytes there are not valid UTF-8 (RFC 3629: shortest form, no surrogates, at most
// U+10FFFF).
struct CodePoint {
  char32_t value = 0;
  std::size_t length = 0;
};

CodePoint decodeUtf8(std::string_view s) {
  const auto lead = static_cast<unsigned char>(s[0]);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t value = 0;
  char32_t smallest = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    value = lead & 0x1f;
    smallest = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    value = lead & 0x0f;
    smallest = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    value = lead & 0x07;
    smallest = 0x10000;
  } else {
    return {};
  }
  if (s.size() < length) return {};
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(s[i]);
    if ((next & 0xc0) != 0x80) return {};
    value = (value << 6) | (next & 0x3f);
  }
  if (value < smallest || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return {};
  return {value, length};
}

// Writes the fraction v / 10^prec into the tail of buf, dropping trailing zeros (and the point
// when nothing is left), and returns v / 10^prec.
uint64_t fmtFrac(std::string& out, uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
  return v;
}

void fmtInt(std::string& out, uint64_t v) {
  out.insert(0, std::to_string(v));
}

}  // namespace

std::string Outside(std::string_view text) {
  constexpr std::string_view kEllipsis = "\u2026";
  std::string out;
  // Each code point kept takes at most four bytes.
  out.reserve(std::min(text.size(), kOutsideMaxCodePoints * 4) + kEllipsis.size());
  std::size_t points = 0;
  char buffer[8];
  while (!text.empty()) {
    const CodePoint cp = decodeUtf8(text);
    const std::size_t consumed = cp.length == 0 ? 1 : cp.length;
    // The escape that stands for the next code point (or stray byte); empty: kept as it is.
    std::string_view escape;
    if (cp.length == 0) {
      fmt::format_to_n(buffer, sizeof buffer, "\\x{:02x}", static_cast<unsigned char>(text[0]));
      escape = std::string_view(buffer, 4);
    } else if (cp.value == '\n') {
      escape = "\\n";
    } else if (cp.value == '\r') {
      escape = "\\r";
    } else if ((cp.value < 0x20 && cp.value != '\t') || cp.value == 0x7f) {
      fmt::format_to_n(buffer, sizeof buffer, "\\x{:02x}", static_cast<unsigned>(cp.value));
      escape = std::string_view(buffer, 4);
    } else if (cp.value >= 0x80 && cp.value <= 0x9f) {
      fmt::format_to_n(buffer, sizeof buffer, "\\u{:04x}", static_cast<unsigned>(cp.value));
      escape = std::string_view(buffer, 6);
    }
    // Escapes are ASCII: one code point per byte.
    const std::size_t width = escape.empty() ? 1 : escape.size();
    if (points + width > kOutsideMaxCodePoints) {
      out += kEllipsis;
      break;
    }
    out += escape.empty() ? text.substr(0, consumed) : escape;
    points += width;
    text.remove_prefix(consumed);
  }
  return out;
}

std::optional<Format> ParseFormat(std::string_view word) {
  if (word == "text") return Format::kText;
  if (word == "json") return Format::kJson;
  return std::nullopt;
}

void SetFormat(Format format) {
  gFormat.store(format, std::memory_order_relaxed);
}

Format CurrentFormat() {
  return gFormat.load(std::memory_order_relaxed);
}

void Print(std::string_view message) {
  emit(Tags{}, message);
}

void Print(const Tags& tags, std::string_view message) {
  emit(tags, message);
}

void Fatal(std::string_view message) {
  Fatal(Tags{}, message);
}

void Fatal(const Tags& tags, std::string_view message) {
  emit(Tags{Level::kFatal, tags.fields}, message);
  std::fflush(stdout);
  std::_Exit(1);
}

std::string JsonEntry(std::chrono::system_clock::time_point when, Level level,
                      std::string_view message, const std::vector<Field>& fields) {
  // RFC 3339 in local time with its offset, to the microsecond.
  const std::tm tm = localTime(when);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          when.time_since_epoch() % std::chrono::seconds(1))
                          .count();
  const long offset = tm.tm_gmtoff / 60;
  const long absOffset = offset < 0 ? -offset : offset;
  std::string time = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}{}{:02}:{:02}",
                                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                 tm.tm_min, tm.tm_sec, micros < 0 ? micros + 1000000 : micros,
                                 offset < 0 ? '-' : '+', absOffset / 60, absOffset % 60);
  constexpr std::string_view kLevels[] = {"info", "warn", "error", "fatal"};
  // The line feeds that lay a text line out (a blank line before or after) are not part of
  // what it says.
  while (!message.empty() && (message.front() == '\n' || message.front() == '\r'))
    message.remove_prefix(1);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
    message.remove_suffix(1);

  nlohmann::ordered_json entry;
  entry["time"] = std::move(time);
  entry["level"] = kLevels[static_cast<size_t>(level)];
  entry["msg"] = std::string(message);
  for (const Field& field : fields) {
    auto& slot = entry[std::string(field.key)];
    std::visit(
        [&slot](const auto& v) {
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string_view>) {
            slot = std::string(v);
          } else {
            slot = v;
          }
        },
        field.value);
  }
  std::string line = entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line += '\n';
  return line;
}

void SetSink(Sink s) {
  std::lock_guard lock(sinkMutex());
  sink() = std::move(s);
}

std::string DateTime(std::chrono::system_clock::time_point when) {
  std::tm tm = localTime(when);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string TimeOfDay(std::chrono::system_clock::time_point when) {
  std::tm tm = localTime(when);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string Duration(std::chrono::nanoseconds d) {
  const int64_t count = d.count();
  if (count == 0) return "0s";
  const bool negative = count < 0;
  // Magnitude as unsigned, which also covers the most negative value.
  uint64_t u = negative ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
  std::string out;
  constexpr uint64_t kMicro = 1000, kMilli = kMicro * 1000, kSecond = kMilli * 1000;
  if (u < kSecond) {
    // One unit with a fraction: ns, µs (U+00B5) or ms.
    int prec = 0;
    if (u < kMicro) {
      out = "ns";
    } else if (u < kMilli) {
      prec = 3;
      out = "\u00b5s";
    } else {
      prec = 6;
      out = "ms";
    }
    std::string num;
    u = fmtFrac(num, u, prec);
    fmtInt(num, u);
    out.insert(0, num);
  } else {
    out = "s";
    u = fmtFrac(out, u, 9);
    fmtInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      fmtInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        fmtInt(out, u);
      }
    }
  }
  if (negative) out.insert(0, "-");
  return out;
}

}  // namespace logging

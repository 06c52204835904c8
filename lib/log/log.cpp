#include "lib/log/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace logging {
namespace {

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

void emit(std::string_view message) {
  std::string entry = DateTime(std::chrono::system_clock::now());
  entry.reserve(entry.size() + message.size() + 2);
  entry += ' ';
  entry += message;
  if (entry.back() != '\n') entry += '\n';
  std::lock_guard lock(sinkMutex());
  if (sink()) {
    sink()(entry);
  } else {
    std::fwrite(entry.data(), 1, entry.size(), stderr);
    std::fflush(stderr);
  }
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

void Print(std::string_view message) {
  emit(message);
}

void Fatal(std::string_view message) {
  emit(message);
  std::fflush(stdout);
  std::_Exit(1);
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
  constexpr uint64_t kMicro = 1000, kMilli = 1000 * 1000, kSecond = 1000 * 1000 * 1000;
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

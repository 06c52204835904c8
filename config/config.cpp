// Loading the settings from the environment and ./.env, and the parsers of their texts.
#include "config/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/dotenv/dotenv.hpp"
#include "lib/log/log.hpp"

namespace config {

namespace {

// The environment's value of `name`; empty when unset.
std::string_view envValue(std::string_view name) {
  // getenv() needs a terminated string, which a view does not promise, hence the copy. The view
  // returned points into the environment itself and lasts only until that variable is changed.
  const char* value = std::getenv(std::string(name).c_str());
  return value == nullptr ? std::string_view() : std::string_view(value);
}

// The most a password file may hold.
constexpr size_t kMaxPasswordFile = size_t{64} * 1024;

// DB_PASSWORD_FILE: the file's content less one trailing newline becomes the password. What
// goes wrong names the setting and the file, never the content.
void readPasswordFile(Loaded& out) {
  const std::string& path = out.Operating.DBPasswordFile;
  if (path.empty()) return;
  if (!out.Keys.DBPassword.empty()) {
    out.Invalid.emplace_back(
        "DB_PASSWORD_FILE: set either DB_PASSWORD or DB_PASSWORD_FILE, not both");
    return;
  }
  const auto cannot = [&](int error) {
    out.Invalid.push_back(
        fmt::format("DB_PASSWORD_FILE: cannot read {}: {}", path, std::strerror(error)));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return cannot(errno);
  std::string content;
  char buf[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // close() may overwrite errno, so the reason is saved first.
      const int error = errno;
      ::close(fd);
      return cannot(error);
    }
    if (got == 0) break;
    content.append(buf, static_cast<size_t>(got));
    // Checked after each append, so the content never passes the limit by more than one buffer:
    // 65536 bytes are accepted, and an endless file is given up at 69632 bytes at the latest.
    if (content.size() > kMaxPasswordFile) {
      ::close(fd);
      out.Invalid.push_back(
          fmt::format("DB_PASSWORD_FILE: {} holds more than {} bytes", path, kMaxPasswordFile));
      return;
    }
  }
  ::close(fd);
  // Only one newline goes: "abc\n\n" leaves "abc\n", and a "\r" before the newline stays in the
  // password.
  if (content.ends_with('\n')) content.pop_back();
  out.Keys.DBPassword = std::move(content);
}

}  // namespace

Loaded Load() {
  const auto isSetting = [](std::string_view name) {
    const auto& names = SettingNames();
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  auto loaded = dotenv::Load(".env", isSetting);
  if (!loaded) {
    logging::Print("No .env file found, using environment variables");
  } else if (!loaded->empty()) {
    // Names only: a value may be a secret.
    logging::Printf(
        "⚠️  .env 中的 {} 个变量不是本服务的设置，未写入环境: {}",
        loaded->size(), fmt::join(*loaded, ", "));
  }
  // Every setting starts at its default; a value that cannot be read leaves it there.
  Loaded out = Defaults();
  // Equal keys of a multimap keep their insertion order. BALANCE_READ_MODE (rank 8) stands before
  // BALANCE_BATCH_SIZE (rank 7) in the table, yet its complaint comes after the other's.
  std::multimap<int, std::string> complaints;  // by report rank, then in table order
  for (const Setting& s : SettingsTable()) {
    const std::string_view value = envValue(s.name);
    if (value.empty()) continue;
    if (auto r = s.parse(value, out); !r) {
      complaints.emplace(s.reportRank, fmt::format("{}: {}", s.name, r.error().Message()));
    }
  }
  for (auto& [rank, text] : complaints) out.Invalid.push_back(std::move(text));
  // Needs two fields, so it waits until the loop has read the whole table; having no rank, it
  // follows the ranked complaints.
  if (out.Operating.DBTLS == DBTLSMode::kVerify && out.Operating.DBTLSCA.empty()) {
    out.Invalid.emplace_back("DB_TLS_CA: required when DB_TLS is verify");
  }
  // Runs after the loop because it weighs DBPassword against DBPasswordFile, and both must already
  // hold what the environment gave.
  readPasswordFile(out);
  return out;
}

logging::Format PeekLogFormat() {
  const auto form = [](std::string_view word) {
    return logging::ParseFormat(word).value_or(logging::Format::kText);
  };
  if (const char* value = std::getenv("LOG_FORMAT"); value != nullptr && *value != '\0') {
    return form(value);
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(".env", ec);
  if (ec || size > dotenv::kMaxFileSize) return logging::Format::kText;
  std::ifstream file(".env", std::ios::binary);
  if (!file) return logging::Format::kText;
  std::string content(static_cast<size_t>(size), '\0');
  file.read(content.data(), static_cast<std::streamsize>(content.size()));
  // The file may have shrunk since its size was taken; only the bytes really read are parsed.
  content.resize(static_cast<size_t>(file.gcount()));
  auto assignments = dotenv::Parse(content);
  if (!assignments) return logging::Format::kText;
  for (const auto& [name, value] : *assignments) {
    if (name == "LOG_FORMAT") return form(value);
  }
  return logging::Format::kText;
}

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  using std::chrono::nanoseconds;
  if (text.empty()) return std::nullopt;
  long double total = 0;  // nanoseconds
  while (!text.empty()) {
    // A number: digits with at most one decimal point, at least one digit.
    size_t n = 0;
    bool point = false, digit = false;
    // A second point ends the number: "1.2.3s" gives 1.2, then ".3s" matches no unit and the whole
    // text is refused.
    while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || (text[n] == '.' && !point))) {
      point = point || text[n] == '.';
      digit = digit || text[n] != '.';
      ++n;
    }
    if (!digit) return std::nullopt;
    long double number = 0;
    {
      const std::string digits(text.substr(0, n));
      char* end = nullptr;
      // strtold() follows the C locale. Where the decimal point is not ".", it stops early, and
      // the end check refuses the text instead of dropping the fraction.
      number = std::strtold(digits.c_str(), &end);
      if (end != digits.c_str() + digits.size()) return std::nullopt;
    }
    text.remove_prefix(n);
    long double unit = 0;
    // "ms" must be tested before "m", or "350ms" would read as 350 minutes with a stray "s".
    if (text.starts_with("ms")) {
      unit = 1e6L;
      text.remove_prefix(2);
    } else if (text.starts_with("h")) {
      unit = 3600e9L;
      text.remove_prefix(1);
    } else if (text.starts_with("m")) {
      unit = 60e9L;
      text.remove_prefix(1);
    } else if (text.starts_with("s")) {
      unit = 1e9L;
      text.remove_prefix(1);
    } else {
      return std::nullopt;
    }
    // "1m30s" adds 60e9 and 30e9 to reach 90e9; units may repeat and come in any order.
    total += number * unit;
    // Tested on every round, so llround() gets a value that fits 64 bits; 1e18 ns is about 31.7
    // years.
    if (total > 1e18L) return std::nullopt;
  }
  return nanoseconds(std::llround(total));
}

std::optional<int64_t> ParseChainID(std::string_view text) {
  // std::from_chars takes a "-" but no "+"; a "+" must be followed directly by a digit.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    // from_chars() would still take a "-" here, so "+-5" would read as -5 without this test.
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace config

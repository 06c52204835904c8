/*
 * Checks how log entries are built and delivered: duration text, time prefixes, line feeds, the
 * JSON form, escaping of outside text and writes to standard error, and last how wrapped errors
 * keep their cause. One table of durations serves both directions, formatting and parsing back.
 * Tests that look at whole entries collect them through a sink, while the one about failed writes
 * swaps file descriptor 2 for pipes. The sink, the format, TZ, the SIGPIPE handling and descriptor
 * 2 belong to the whole process, so a test that changes one puts it back for the tests after it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "lib/errors/errors.hpp"
#include "lib/log/log.hpp"
#include "tests/support/process.hpp"
#include "tests/support/service.hpp"

namespace {

using namespace std::chrono_literals;

struct DurationCase {
  std::chrono::nanoseconds d;
  const char* want;
};

// Below one second a single unit carries the fraction; from one minute up the smaller units stay
// even when zero, so 1h gives "1h0m0s". Trailing zeros of a fraction are dropped: 2min + 3250ms is
// 123.25 s and reads "2m3.25s". INT64_MIN is a case of its own because its magnitude does not fit
// in a signed 64-bit integer, so negating it first would overflow.
const DurationCase kDurationCases[] = {
    {0ns, "0s"},
    {1ns, "1ns"},
    {999ns, "999ns"},
    {2us, "2\u00b5s"},
    {1500ns, "1.5\u00b5s"},
    {1500us, "1.5ms"},
    {350ms, "350ms"},
    {1s, "1s"},
    {10s, "10s"},
    {1500ms, "1.5s"},
    {2min + 3250ms, "2m3.25s"},
    {83500ms, "1m23.5s"},
    {1h + 5s, "1h0m5s"},
    {1h, "1h0m0s"},
    {1ns + 1s, "1.000000001s"},
    {-350ms, "-350ms"},
    {-(1min + 1s), "-1m1s"},
    {std::chrono::nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
    {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
};

TEST(Duration, MatchesTheServiceFormat) {
  for (size_t i = 0; i < std::size(kDurationCases); ++i) {
    EXPECT_EQ(logging::Duration(kDurationCases[i].d), kDurationCases[i].want) << "case " << i;
  }
}

// The benchmarks read the service's durations back from its log.
TEST(Duration, ReadsBackInSeconds) {
  for (size_t i = 0; i < std::size(kDurationCases); ++i) {
    const double seconds = std::chrono::duration<double>(kDurationCases[i].d).count();
    auto got = testsupport::ParseDuration(kDurationCases[i].want);
    ASSERT_TRUE(got) << "case " << i;
    // The tolerance is relative for long durations and absolute below one second: 1ns must match
    // within 1e-12 s, while INT64_MAX nanoseconds, about 9.2e9 s, may be off by about 0.009 s, as
    // a double cannot hold every digit.
    EXPECT_NEAR(*got, seconds, 1e-12 * std::max(1.0, std::abs(seconds))) << "case " << i;
  }
  // A number without a unit, a unit without a number, an unknown unit and a misplaced or doubled
  // sign are each refused as a whole; no valid part of the text is returned.
  for (const char* bad : {"", "s", "1", "1x", "1.5", "m5s", "1s-", "--1s"}) {
    EXPECT_FALSE(testsupport::ParseDuration(bad)) << bad;
  }
}

TEST(Print, AddsOneLineFeedOnlyWhenMissing) {
  std::vector<std::string> entries;
  logging::SetSink([&](std::string_view e) { entries.emplace_back(e); });
  logging::Print("plain");
  logging::Print("ends\n");
  logging::Print("\nleading");
  logging::Printf("two {}\n\n", "feeds");
  // The sink refers to the local vector, so it must be removed before the vector goes out of
  // scope.
  logging::SetSink(nullptr);

  ASSERT_EQ(entries.size(), 4u);
  const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (const auto& e : entries) EXPECT_TRUE(std::regex_search(e, prefix)) << e;
  // The date (10 characters), a space, the time (8) and another space make a prefix of 20, so the
  // text starts at index 20.
  EXPECT_EQ(entries[0].substr(20), "plain\n");
  EXPECT_EQ(entries[1].substr(20), "ends\n");
  EXPECT_EQ(entries[2].substr(20), "\nleading\n");
  // Text that already ends in a line feed is left as it is, so both of its line feeds stay.
  EXPECT_EQ(entries[3].substr(20), "two feeds\n\n");
}

TEST(Print, DateTimeIsLocalTime) {
  // 2001-09-09 01:46:40 UTC; with TZ=UTC the prefix reads the same digits.
  {
    testsupport::ScopedEnv env("TZ", "UTC");
    tzset();
    const auto t = std::chrono::system_clock::from_time_t(1000000000);
    EXPECT_EQ(logging::DateTime(t), "2001/09/09 01:46:40");
    EXPECT_EQ(logging::TimeOfDay(t), "01:46:40");
    env.Set("TZ", "Asia/Shanghai");
    // Changing the variable alone is not enough: tzset makes the C library read TZ again. Shanghai
    // is eight hours ahead, so 01:46:40 becomes 09:46:40.
    tzset();
    EXPECT_EQ(logging::DateTime(t), "2001/09/09 09:46:40");
  }
  tzset();  // the time zone of the restored environment
}

struct OutsideCase {
  std::string in;
  std::string want;
};

// Written raw, its line feed would start a new line that looks like a genuine entry, followed by a
// terminal colour sequence.
const std::string kForged = "\n2099/01/01 00:00:00 \u2713 forged\x1b[31m";

// The limit counts the characters written, not those read. 510 letters and a line feed give 510 +
// 2 = 512 and fit; with 511 letters the two-character escape would reach 513, so it is left out
// whole and the ellipsis follows. The NUL case passes its length because a plain literal would end
// at the NUL.
const OutsideCase kOutsideCases[] = {
    // Ordinary text comes back byte for byte.
    {"", ""},
    {"connection refused", "connection refused"},
    {"tab\tstays", "tab\tstays"},
    {"余额查询失败 🚀 ok", "余额查询失败 🚀 ok"},
    {"back\\slash", "back\\slash"},
    {"\u00a0nbsp and \u2028", "\u00a0nbsp and \u2028"},
    // C0 controls and DEL.
    {"a\nb\r\nc", "a\\nb\\r\\nc"},
    {kForged, "\\n2099/01/01 00:00:00 \u2713 forged\\x1b[31m"},
    {std::string("nul\0byte", 8), "nul\\x00byte"},
    {"bell\a del\x7f vt\v", "bell\\x07 del\\x7f vt\\x0b"},
    // C1 controls, written as code points.
    {"next\u0085line \u009b2J", "next\\u0085line \\u009b2J"},
    // Bytes that are not UTF-8, one escape each.
    {"\xff\xfe", "\\xff\\xfe"},
    {"lone \x85 continuation", "lone \\x85 continuation"},
    {"overlong \xc0\x8a line feed", "overlong \\xc0\\x8a line feed"},
    {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
    {"past U+10FFFF \xf4\x90\x80\x80", "past U+10FFFF \\xf4\\x90\\x80\\x80"},
    {"cut \xe4\xb8", "cut \\xe4\\xb8"},
    {"cut \xe4\xb8"
     "a",
     "cut \\xe4\\xb8a"},
    // At most 512 code points, then "…"; never half a character or half an escape.
    {std::string(512, 'a'), std::string(512, 'a')},
    {std::string(513, 'a'), std::string(512, 'a') + "\u2026"},
    {std::string(511, 'a') + "中文", std::string(511, 'a') + "中\u2026"},
    {std::string(510, 'a') + "\n", std::string(510, 'a') + "\\n"},
    {std::string(511, 'a') + "\n", std::string(511, 'a') + "\u2026"},
    {std::string(509, 'a') + "\x1b", std::string(509, 'a') + "\u2026"},
};

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Json, EntriesAreOneObjectPerLineWithTheirFields) {
  const auto t = std::chrono::system_clock::from_time_t(1000000000) + std::chrono::microseconds(7);
  {
    testsupport::ScopedEnv env("TZ", "Asia/Kolkata");  // +05:30: the offset's minutes count
    tzset();
    // The line feeds around the message are dropped, while the one inside the error field is
    // escaped. 01:46:40 UTC plus 5:30 gives 07:16:40.
    const std::string line =
        logging::JsonEntry(t, logging::Level::kWarn, "\n⏰ [YT-A] 文本 \"q\"\n\n",
                           {{"token", "YT-A"},
                            {"block", uint64_t{18446744073709551615u}},
                            {"delta", -3},
                            {"took_seconds", std::chrono::milliseconds(1500)},
                            {"ok", true},
                            // Outside text with a line feed, a control and invalid UTF-8.
                            {"error", std::string_view("bad\nline\x1b\xff")}});
    EXPECT_EQ(
        line,
        R"({"time":"2001-09-09T07:16:40.000007+05:30","level":"warn","msg":"⏰ [YT-A] 文本 \"q\"",)"
        R"("token":"YT-A","block":18446744073709551615,"delta":-3,"took_seconds":1.5,"ok":true,)"
        R"("error":"bad\nline\u001b)"
        "\xEF\xBF\xBD"  // U+FFFD for the invalid byte
        R"("})"
        "\n");
  }
  tzset();

  // The log itself: JSON form for every later entry, levels from the call, text form back.
  std::vector<std::string> entries;
  logging::SetSink([&](std::string_view e) { entries.emplace_back(e); });
  logging::SetFormat(logging::Format::kJson);
  logging::Printf(logging::Error({{"count", 2}}), "❌ {} failed", "two");
  logging::Print("plain");
  logging::SetFormat(logging::Format::kText);
  // The text form leaves the fields out: the entry ends right after the message, without the
  // count.
  logging::Printf(logging::Error({{"count", 2}}), "❌ {} failed", "two");
  logging::SetSink(nullptr);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_TRUE(entries[0].starts_with(R"({"time":")")) << entries[0];
  EXPECT_TRUE(entries[0].ends_with(R"(,"level":"error","msg":"❌ two failed","count":2})"
                                   "\n"))
      << entries[0];
  EXPECT_TRUE(entries[1].ends_with(R"(,"level":"info","msg":"plain"})"
                                   "\n"))
      << entries[1];
  EXPECT_TRUE(entries[2].ends_with(" ❌ two failed\n")) << entries[2];

  EXPECT_EQ(logging::ParseFormat("json"), logging::Format::kJson);
  EXPECT_EQ(logging::ParseFormat("text"), logging::Format::kText);
  EXPECT_FALSE(logging::ParseFormat("JSON"));
}

TEST(Outside, EscapesControlsAndCutsLongText) {
  for (size_t i = 0; i < std::size(kOutsideCases); ++i) {
    EXPECT_EQ(logging::Outside(kOutsideCases[i].in), kOutsideCases[i].want) << "case " << i;
  }
  // Four-byte characters are kept whole up to the limit, however long the input.
  EXPECT_EQ(logging::Outside(repeat("😀", 100000)), repeat("😀", 512) + "\u2026");
}

// A log whose reader went away: the entries are dropped, the process goes on, and once the log
// can be written again the next entry arrives.
TEST(Print, DropsEntriesThatCannotBeWritten) {
  // Writing to a pipe nobody reads raises SIGPIPE, which ends the process by default; ignored, the
  // write fails with an error instead.
  auto* previous = std::signal(SIGPIPE, SIG_IGN);
  std::fflush(stderr);
  const int saved = ::dup(2);
  ASSERT_GE(saved, 0);
  int broken[2];
  // With the read end closed and the write end placed on descriptor 2, every write to standard
  // error fails.
  ASSERT_EQ(::pipe(broken), 0);
  ::close(broken[0]);
  ::dup2(broken[1], 2);
  ::close(broken[1]);
  logging::Print("lost");
  logging::Print("lost as well");

  int readable[2];
  ASSERT_EQ(::pipe(readable), 0);
  ::dup2(readable[1], 2);
  ::close(readable[1]);
  logging::Print("arrives");
  ::dup2(saved, 2);
  ::close(saved);
  std::signal(SIGPIPE, previous);
  char buf[256];
  // Restoring descriptor 2 closed the last write end, so if the entry had been dropped this read
  // would return 0 instead of blocking.
  const ssize_t n = ::read(readable[0], buf, sizeof buf);
  ::close(readable[0]);
  ASSERT_GT(n, 0);
  EXPECT_TRUE(std::string(buf, static_cast<size_t>(n)).ends_with(" arrives\n"));
}

TEST(Error, WrapKeepsTheCause) {
  errors::Error cause("connection refused", errors::Kind::kNotFound);
  auto wrapped = errors::Error::Wrap("failed to query logs: ", cause);
  auto outer = errors::Error::Wrap("initial scan failed: ", wrapped);
  EXPECT_EQ(outer.Message(), "initial scan failed: failed to query logs: connection refused");
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Message(), "failed to query logs: connection refused");
  EXPECT_EQ(outer.Root().Message(), "connection refused");
  // Only the innermost error was given this kind, yet the error wrapped twice still answers to it.
  EXPECT_TRUE(outer.Is(errors::Kind::kNotFound));
  EXPECT_FALSE(errors::Error("x").Is(errors::Kind::kNotFound));
}

}  // namespace

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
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
    EXPECT_NEAR(*got, seconds, 1e-12 * std::max(1.0, std::abs(seconds))) << "case " << i;
  }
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
  logging::SetSink(nullptr);

  ASSERT_EQ(entries.size(), 4u);
  const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (const auto& e : entries) EXPECT_TRUE(std::regex_search(e, prefix)) << e;
  EXPECT_EQ(entries[0].substr(20), "plain\n");
  EXPECT_EQ(entries[1].substr(20), "ends\n");
  EXPECT_EQ(entries[2].substr(20), "\nleading\n");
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
    tzset();
    EXPECT_EQ(logging::DateTime(t), "2001/09/09 09:46:40");
  }
  tzset();  // the time zone of the restored environment
}

TEST(Error, WrapKeepsTheCause) {
  errors::Error cause("connection refused", errors::Kind::kNotFound);
  auto wrapped = errors::Error::Wrap("failed to query logs: ", cause);
  auto outer = errors::Error::Wrap("initial scan failed: ", wrapped);
  EXPECT_EQ(outer.Message(), "initial scan failed: failed to query logs: connection refused");
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Message(), "failed to query logs: connection refused");
  EXPECT_EQ(outer.Root().Message(), "connection refused");
  EXPECT_TRUE(outer.Is(errors::Kind::kNotFound));
  EXPECT_FALSE(errors::Error("x").Is(errors::Kind::kNotFound));
}

}  // namespace

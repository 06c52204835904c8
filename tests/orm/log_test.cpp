// The statement log: one golden entry per kind (date, time and elapsed masked), and which
// entries each level writes.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <source_location>

#include <fmt/format.h>

#include "lib/orm/orm.hpp"
#include "tests/orm/test_db.hpp"

namespace {

using orm::Dialect;
using orm::LogLevel;

// Both regexes are static, so they are compiled once. They accept one exact shape: "[12.345ms]"
// becomes "[<MS>]", while an elapsed time with two decimals would stay as it is and fail the
// comparison. Masking therefore still checks the format.
std::string mask(const std::string& entry) {
  static const std::regex dateTime(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)");
  static const std::regex elapsed(R"(\[\d+\.\d{3}ms\])");
  return std::regex_replace(std::regex_replace(entry, dateTime, "<DT>"), elapsed, "[<MS>]");
}

// Gives the line of the source_location itself. Each test takes its location on a line of its own
// and passes the same object to the statement, so expectation and entry agree even when the call
// spans several lines.
std::string where(const std::source_location& loc) {
  return fmt::format("{}:{}", loc.file_name(), loc.line());
}

// Comparing this whole list with a list of one also proves that the statement wrote no second
// entry.
std::vector<std::string> masked(testdb::TestDb& t) {
  std::vector<std::string> out;
  for (const auto& e : t.log.Entries()) out.push_back(mask(e));
  return out;
}

TEST(StatementLog, LocationIsTheCallerRelativeToTheProject) {
  auto t = testdb::Open(Dialect::kSqlite, LogLevel::kInfo);
  ASSERT_TRUE(t);
  const auto here = std::source_location::current();
  ASSERT_TRUE(t->db->Exec("SELECT 1", {}, here));
  // file_name() is the path as the compiler was given it, so this holds only when the build names
  // its sources relative to the project root.
  EXPECT_EQ(std::string(here.file_name()), "tests/orm/log_test.cpp");
  ASSERT_EQ(t->log.Entries().size(), 1u);
  EXPECT_NE(t->log.Entries()[0].find("tests/orm/log_test.cpp:" + std::to_string(here.line())),
            std::string::npos);
}

TEST(StatementLog, StatementEntry) {
  auto t = testdb::Open(Dialect::kMysql, LogLevel::kInfo);
  ASSERT_TRUE(t);
  // Drops whatever was logged up to here, so that the query's entry is the only one compared.
  t->log.Clear();
  const auto here = std::source_location::current();
  // Four question marks but three parameters: the one inside the quoted literal '?' is text, not a
  // placeholder.
  ASSERT_TRUE(t->db->Query("SELECT ? AS a, ? AS b, ? AS c, '?' AS d",
                           {std::string("it's \"q\"\n\\"), int64_t{-7}, std::monostate{}}, here));
  // Text parameters are logged in double quotes with quote, newline and backslash escaped; numbers
  // and NULL stand bare.
  const std::string want =
      "\r\n<DT> \x1b[32m" + where(here) +
      "\n\x1b[0m\x1b[33m[<MS>] \x1b[34;1m[rows:1]\x1b[0m SELECT \"it's \\\"q\\\"\\n\\\\\" AS a, "
      "-7 AS b, NULL AS c, '?' AS d\n";
  EXPECT_EQ(masked(*t), std::vector<std::string>{want});
}

TEST(StatementLog, ErrorEntry) {
  auto t = testdb::Open(Dialect::kSqlite, LogLevel::kWarn);
  ASSERT_TRUE(t);
  const auto here = std::source_location::current();
  // The statement fails before it has a row count, hence [rows:-] below rather than [rows:0].
  ASSERT_FALSE(t->db->Query("SELECT * FROM missing WHERE a = ?", {int64_t{1}}, here));
  const std::string want = "\r\n<DT> \x1b[31;1m" + where(here) +
                           " \x1b[35;1mno such table: missing\n\x1b[0m\x1b[33m[<MS>] "
                           "\x1b[34;1m[rows:-]\x1b[0m SELECT * FROM missing WHERE a = 1\n";
  EXPECT_EQ(masked(*t), std::vector<std::string>{want});
}

TEST(StatementLog, RecordNotFoundIsAnErrorEntryOnBoth) {
  for (Dialect d : {Dialect::kSqlite, Dialect::kMysql}) {
    auto t = testdb::Open(d, LogLevel::kWarn);
    ASSERT_TRUE(t);
    // A successful statement writes nothing at kWarn, so this one adds no entry to the list
    // compared below.
    ASSERT_TRUE(t->db->Exec("CREATE TABLE things (id integer, chain_id integer)"));
    const auto here = std::source_location::current();
    // The SELECT itself succeeds with no rows; First turns that into the error. The entry
    // therefore shows a real count, [rows:0], along with the ORDER BY and LIMIT that First added.
    ASSERT_FALSE(t->db->First("things", "chain_id = ?", {int64_t{97}}, here));
    const std::string want =
        "\r\n<DT> \x1b[31;1m" + where(here) +
        " \x1b[35;1mrecord not found\n\x1b[0m\x1b[33m[<MS>] \x1b[34;1m[rows:0]\x1b[0m SELECT * "
        "FROM `things` WHERE chain_id = 97 ORDER BY `things`.`id` LIMIT 1\n";
    EXPECT_EQ(masked(*t), std::vector<std::string>{want}) << testdb::Name({d, 0});
  }
}

TEST(StatementLog, SlowEntry) {
  auto t = testdb::Open(Dialect::kMysql, LogLevel::kSilent);
  ASSERT_TRUE(t);
  orm::LogOptions options;
  options.level = LogLevel::kWarn;
  options.slowThreshold = std::chrono::milliseconds(1);
  testdb::Capture capture;
  options.sink = capture.Sink();
  // A second handle on the same database, with its own level, threshold and sink; the silent first
  // one adds nothing to the capture.
  auto db = t->OpenAgain(options);
  ASSERT_TRUE(db);
  const auto here = std::source_location::current();
  // SLEEP makes the statement outlast the 1 ms threshold.
  ASSERT_TRUE((*db)->Query("SELECT SLEEP(?) AS s", {0.05}, here));
  // The message names the threshold, not the time taken: the 50 ms sleep is reported as ">= 1ms".
  const std::string want = "\r\n<DT> \x1b[32m" + where(here) +
                           " \x1b[33mSLOW SQL >= 1ms\n\x1b[0m\x1b[31;1m[<MS>] \x1b[33m[rows:1]"
                           "\x1b[35m SELECT SLEEP(0.05) AS s\x1b[0m\n";
  std::vector<std::string> got;
  for (const auto& e : capture.Entries()) got.push_back(mask(e));
  EXPECT_EQ(got, std::vector<std::string>{want});
}

TEST(StatementLog, FailedConnectivityCheckAfterOpening) {
  testsupport::TempDir dir;
  const std::string path = (dir.path() / "not-a-database").string();
  // The temporary stream closes at the end of this statement, so all 4096 bytes are on disk before
  // SQLite opens the file. SQLite reads the header lazily: opening works, and the first real
  // access finds the bad content.
  std::ofstream(path) << std::string(4096, 'x');
  testdb::Capture capture;
  orm::LogOptions options;
  options.sink = capture.Sink();
  const auto here = std::source_location::current();
  auto db = orm::DB::OpenSqlite({path}, options, here);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().Message(), "file is not a database");
  ASSERT_EQ(capture.Entries().size(), 1u);
  // This entry belongs to the opening, not to a statement, so it has no elapsed time, row count or
  // SQL.
  EXPECT_EQ(mask(capture.Entries()[0]),
            "\r\n<DT> \x1b[35m" + where(here) +
                "\n\x1b[0m\x1b[31m[error] \x1b[0mfailed to initialize database, got error file is "
                "not a database\n");
}

// Which entries each level writes: a quick good statement, a failing one, a slow one.
TEST(StatementLog, Levels) {
  auto t = testdb::Open(Dialect::kMysql, LogLevel::kSilent);
  ASSERT_TRUE(t);
  struct Case {
    LogLevel level;
    bool good, bad, slow;
  } cases[] = {
      {LogLevel::kSilent, false, false, false},
      {LogLevel::kError, false, true, false},
      {LogLevel::kWarn, false, true, true},
      {LogLevel::kInfo, true, true, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Declared before db, so it is destroyed after it and outlives the handle that writes to its
    // sink.
    testdb::Capture capture;
    orm::LogOptions options;
    options.level = cases[i].level;
    options.sink = capture.Sink();
    auto db = t->OpenAgain(options);
    ASSERT_TRUE(db) << "case " << i;
    // Empties the capture first, so each answer concerns one statement alone. The statements' own
    // results are discarded, since one of them is meant to fail.
    auto logged = [&](auto run) {
      capture.Clear();
      run();
      return !capture.Entries().empty();
    };
    EXPECT_EQ(logged([&] { (void)(*db)->Exec("DO 1"); }), cases[i].good) << "case " << i;
    EXPECT_EQ(logged([&] { (void)(*db)->Exec("DO no_such_function()"); }), cases[i].bad)
        << "case " << i;
    // No threshold is set here, so the kWarn case relies on 0.3 s being above the default one. At
    // kInfo the entry is written either way.
    EXPECT_EQ(logged([&] { (void)(*db)->Exec("DO SLEEP(0.3)"); }), cases[i].slow) << "case " << i;
  }
}

}  // namespace

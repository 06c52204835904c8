// Opening the service's database: the folder for the SQLite file, the SQLite start-up and its
// standard-output lines, and the MySQL start-up with its fatal lines.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "cmd/scanner/database.hpp"
#include "config/config.hpp"
#include "lib/log/log.hpp"
#include "models/holder.hpp"
#include "tests/support/mariadb.hpp"
#include "tests/support/process.hpp"

namespace {

namespace fs = std::filesystem;

// Redirects standard output into a file while alive.
class StdoutCapture {
 public:
  // Works on descriptor 1 itself, so output that bypasses stdio is caught too. The flush comes
  // first: text still buffered from earlier would otherwise land in the file and appear in the
  // result.
  StdoutCapture() {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~StdoutCapture() { Text(); }
  // The first call ends the capture and restores the real output; later calls find saved_ at -1
  // and just read the file again. The destructor calls it for the restoring alone.
  std::string Text() {
    if (saved_ >= 0) {
      // Flushed while descriptor 1 still leads to the file; after the dup2 below, buffered text
      // would go to the real output and be missing from the result.
      std::fflush(stdout);
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
    return testsupport::ReadFile(file_);
  }

 private:
  // Declared before file_, whose initialiser uses it.
  testsupport::TempDir dir_;
  fs::path file_ = dir_.path() / "stdout";
  int saved_ = -1;
};

// Runs the test body in `dir` as working directory with `mask` as file-creation mask.
class InDir {
 public:
  // Working directory and mask belong to the whole process, so both old values are kept for the
  // destructor; umask() returns the previous mask as it sets the new one.
  InDir(const fs::path& dir, mode_t mask) : old_(fs::current_path()), oldMask_(::umask(mask)) {
    fs::current_path(dir);
  }
  ~InDir() {
    fs::current_path(old_);
    ::umask(oldMask_);
  }

 private:
  fs::path old_;
  mode_t oldMask_;
};

using testsupport::ScopedEnv;

// One line per entry with its path and octal mode, such as "a/b 750". Sorted, because the iterator
// promises no order. Files are listed too, so a database file made by ensureDir would show.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const auto mode = fs::status(e.path()).permissions();
    out.push_back(
        fmt::format("{} {:o}", fs::relative(e.path(), root).string(), static_cast<unsigned>(mode)));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// What follows the last slash counts as the file, so "a/" yields the folder a. "a//x/../c" comes
// down to a/c and leaves no x behind. Mask 077 takes the group's bits from 750 and leaves 700.
TEST(EnsureDir, CreatesOnlyTheMissingFolders) {
  struct Case {
    const char* path;
    mode_t mask;
    std::vector<std::string> want;  // the folder afterwards: path and mode
  } cases[] = {
      {"scanner.db", 022, {}},
      {"./scanner.db", 022, {}},
      {"a/b/c/scanner.db", 022, {"a 750", "a/b 750", "a/b/c 750"}},
      {"a/b/c/scanner.db", 077, {"a 700", "a/b 700", "a/b/c 700"}},
      {"a//x/../c/scanner.db", 022, {"a 750", "a/c 750"}},
      {"a/", 022, {"a 750"}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    testsupport::TempDir dir;
    {
      InDir in(dir.path(), cases[i].mask);
      auto r = database::ensureDir(cases[i].path);
      ASSERT_TRUE(r) << "case " << i << ": " << r.error().Message();
      ASSERT_TRUE(database::ensureDir(cases[i].path)) << "case " << i << ": existing folders";
    }
    EXPECT_EQ(tree(dir.path()), cases[i].want) << "case " << i;
  }
}

// The message names file, the element that blocks the path, and not the sub folder below it.
TEST(EnsureDir, AFileInTheWayIsAnError) {
  testsupport::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  auto r = database::ensureDir((dir.path() / "file" / "sub" / "scanner.db").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "mkdir " + (dir.path() / "file").string() + ": Not a directory");
}

// A first start against a new file prints nothing; the only SQL log entry is the lookup of the
// missing progress row.
TEST(Init, FirstStartIsSilentExceptRecordNotFound) {
  testsupport::TempDir dir;
  const fs::path path = dir.path() / "x" / "y" / "scanner.db";
  StdoutCapture out;
  std::unique_ptr<orm::DB> db = database::Init(path.string());
  ASSERT_NE(db, nullptr);
  const orm::Model* models[] = {&models::HolderSnapshot::Schema(), &models::ScannerState::Schema()};
  ASSERT_TRUE(db->AutoMigrate(models));
  EXPECT_FALSE(db->First("scanner_state", "chain_id = ?", {int64_t{97}}));
  const std::string text = out.Text();
  EXPECT_TRUE(fs::exists(path));
  // regex_match has to cover the whole captured text, so one extra line from Init or AutoMigrate
  // fails the test. What stands before SELECT on its line is left open.
  EXPECT_TRUE(std::regex_match(
      text, std::regex("\r\n\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \x1b\\[31;1m"
                       "tests/storage/database_test\\.cpp:\\d+ \x1b\\[35;1mrecord not found\n"
                       "[^\n]*SELECT \\* FROM `scanner_state` WHERE chain_id = 97 ORDER BY "
                       "`scanner_state`.`id` LIMIT 1\n")))
      << text;
}

TEST(Init, DefaultPathIsUnderData) {
  testsupport::TempDir dir;
  // Unset and empty must lead to the same default. Both rounds share one folder, so the second
  // opens the database file that the first created.
  const std::optional<std::string> unsetOrEmpty[] = {std::nullopt, ""};
  for (const auto& value : unsetOrEmpty) {
    InDir in(dir.path(), 022);
    ScopedEnv env("DB_PATH", value);
    logging::SetSink([](std::string_view) {});
    const config::Loaded loaded = config::Load();
    logging::SetSink(nullptr);
    StdoutCapture out;
    ASSERT_NE(database::Init(loaded.Keys.DBPath), nullptr);
    EXPECT_EQ(out.Text(), "");
    EXPECT_TRUE(fs::is_regular_file("data/scanner.db"));
  }
}

// Both failures print their line with exactly two blanks before the error text; the caller gets
// no handle.
TEST(Init, FailuresPrintTheirLines) {
  testsupport::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  const fs::path path = dir.path() / "file" / "scanner.db";
  StdoutCapture out;
  // A folder that cannot be made does not end Init: it still tries to open the file, which fails
  // too, hence two lines in this order.
  EXPECT_EQ(database::Init(path.string()), nullptr);
  EXPECT_EQ(out.Text(), "db err: (Init - create dir)  mkdir " + (dir.path() / "file").string() +
                            ": Not a directory\n"
                            "db err: (Init)  unable to open database file: Not a directory\n");
}

class InitMySQL : public testing::Test {
 protected:
  void SetUp() override {
    // The threadsafe style starts the binary anew for a death test instead of continuing in a bare
    // fork, so SetUp also runs in that child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    server_ = testsupport::TestMariaDB();
    ASSERT_TRUE(server_) << "SCANNER_TEST_MARIADB_DIR does not name a running test server";
    database_.emplace(*server_);
    keys_ = config::Defaults().Keys;
    keys_.DBType = "mysql";
    keys_.DBHost = server_->host;
    keys_.DBPort = server_->port;
    keys_.DBUser = server_->user;
    keys_.DBPassword = server_->password;
    keys_.DBName = database_->name();
  }

  std::optional<testsupport::MariaDB> server_;
  // Optional because it can be built only once server_ is known; declared after server_, so it is
  // destroyed first.
  std::optional<testsupport::TempDatabase> database_;
  config::AppConfig keys_;
  const config::Settings settings_ = config::Defaults().Operating;
};

TEST_F(InitMySQL, ConnectsAndLogsSuccess) {
  std::vector<std::string> log;
  logging::SetSink([&](std::string_view e) { log.emplace_back(e); });
  std::unique_ptr<orm::DB> db = database::InitMySQL(keys_, settings_);
  logging::SetSink(nullptr);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->dialect(), orm::Dialect::kMysql);
  ASSERT_EQ(log.size(), 1u);
  // Skips 20 characters, the length of a "YYYY/MM/DD hh:mm:ss " stamp.
  EXPECT_EQ(log[0].substr(20), "✓ MySQL connected successfully\n");
  // Every statement goes to the SQL log on standard output.
  StdoutCapture out;
  ASSERT_TRUE(db->Exec("DO 1"));
  EXPECT_NE(out.Text().find("\x1b[0m DO 1\n"), std::string::npos);
}

TEST_F(InitMySQL, FailuresAreFatal) {
  struct Case {
    const char* what;
    std::function<void(config::AppConfig&)> change;
    const char* line;  // regular expression for the fatal line
  } cases[] = {
      {"server down",
       [](config::AppConfig& c) { c.DBPort = std::to_string(testsupport::FreePort()); },
       "Failed to connect to MySQL:Error 2002 \\(HY000\\): Can't connect to server"},
      {"login refused", [](config::AppConfig& c) { c.DBPassword = "wrong"; },
       "Failed to connect to MySQL:Error 1045 \\(28000\\): Access denied"},
      {"missing database", [](config::AppConfig& c) { c.DBName = "missing_db"; },
       "Failed to connect to MySQL:Error 1049 \\(42000\\): Unknown database 'missing_db'"},
      {"port not a number", [](config::AppConfig& c) { c.DBPort = "mysql"; },
       "Failed to connect to MySQL:invalid port \"mysql\""},
  };
  for (const auto& c : cases) {
    // A fresh copy per case, so changes do not add up.
    config::AppConfig keys = keys_;
    c.change(keys);
    // InitMySQL is expected to end the process, so it runs in a child, whose exit code must be 1
    // and whose standard error must match the line.
    EXPECT_EXIT(database::InitMySQL(keys, settings_), testing::ExitedWithCode(1), c.line) << c.what;
  }
}

}  // namespace

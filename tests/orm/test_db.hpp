#pragma once
// A real database of either kind for a test: a fresh SQLite file in a temporary folder, or a
// fresh database on the test run's MariaDB server; the statement log is captured.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/orm/orm.hpp"
#include "tests/support/mariadb.hpp"
#include "tests/support/process.hpp"

namespace testdb {

/// Statement log entries written so far.
class Capture {
 public:
  std::function<void(std::string_view)> Sink() {
    return [this](std::string_view e) {
      std::lock_guard lock(mu_);
      entries_.emplace_back(e);
    };
  }
  std::vector<std::string> Entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> entries_;
};

/// One open test database with its log capture; everything is removed on destruction.
struct TestDb {
  orm::Dialect dialect;
  Capture log;
  std::optional<testsupport::TempDir> dir;            // SQLite
  std::optional<testsupport::MariaDB> server;         // MySQL
  std::optional<testsupport::TempDatabase> database;  // MySQL
  std::string path;                                   // SQLite file
  std::unique_ptr<orm::DB> db;

  /// Runs SQL outside the handle under test: the sqlite3 shell or the mariadb client as root.
  testsupport::RunResult Admin(const std::string& sql) const {
    if (dialect == orm::Dialect::kMysql)
      return testsupport::RootSql(*server, sql, database->name());
    testsupport::ProcessOptions o;
    o.argv = {"sqlite3", "-batch", "-tabs", path, sql};
    return testsupport::Run(o);
  }

  /// Opens another handle on the same database.
  errors::Result<std::unique_ptr<orm::DB>> OpenAgain(orm::LogOptions options) const {
    if (dialect == orm::Dialect::kSqlite) return orm::DB::OpenSqlite({path}, std::move(options));
    return orm::DB::OpenMysql(
        {server->host, server->port, server->user, server->password, database->name()},
        std::move(options));
  }
};

/// Opens a fresh database; fails the test (returns null) when that is impossible.
inline std::unique_ptr<TestDb> Open(orm::Dialect dialect,
                                    orm::LogLevel level = orm::LogLevel::kInfo) {
  auto t = std::make_unique<TestDb>();
  t->dialect = dialect;
  orm::LogOptions log;
  log.level = level;
  log.sink = t->log.Sink();
  if (dialect == orm::Dialect::kSqlite) {
    t->dir.emplace();
    t->path = (t->dir->path() / "test.db").string();
  } else {
    t->server = testsupport::TestMariaDB();
    if (!t->server) {
      ADD_FAILURE() << "SCANNER_TEST_MARIADB_DIR does not name a running test server";
      return nullptr;
    }
    t->database.emplace(*t->server);
  }
  auto db = t->OpenAgain(std::move(log));
  if (!db) {
    ADD_FAILURE() << "open failed: " << db.error().Message();
    return nullptr;
  }
  t->db = std::move(*db);
  return t;
}

inline std::string Name(const testing::TestParamInfo<orm::Dialect>& info) {
  return info.param == orm::Dialect::kSqlite ? "Sqlite" : "Mysql";
}

}  // namespace testdb

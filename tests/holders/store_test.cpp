// The scanner's store against the real MariaDB server: a refresh pass is written in one
// transaction (a pass whose connection dies half-way keeps nothing, and the next pass writes
// every row), and a lookup that fails for another reason than "no row" never inserts.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "holders/store.hpp"
#include "lib/orm/orm.hpp"
#include "models/holder.hpp"
#include "tests/support/mariadb.hpp"
#include "tests/support/process.hpp"
#include "tests/support/rows.hpp"

namespace {

std::vector<holders::SnapshotWrite> writes(size_t n) {
  std::vector<holders::SnapshotWrite> out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back({fmt::format("0x{:040x}", i + 1), std::to_string(i + 7), 1000});
  }
  return out;
}

class StoreMariaDB : public ::testing::Test {
 protected:
  void SetUp() override {
    server = testsupport::TestMariaDB();
    ASSERT_TRUE(server) << "SCANNER_TEST_MARIADB_DIR does not name a running test server";
    database.emplace(*server);
    db = open(server->user, server->password);
    ASSERT_TRUE(db);
    const std::array<const orm::Model*, 2> models{&models::HolderSnapshot::Schema(),
                                                  &models::ScannerState::Schema()};
    ASSERT_TRUE(db->AutoMigrate(models));
  }

  std::unique_ptr<orm::DB> open(const std::string& user, const std::string& password,
                                orm::LogOptions log = testsupport::QuietLog()) {
    auto opened = orm::DB::OpenMysql({server->host, server->port, user, password, database->name()},
                                     std::move(log));
    EXPECT_TRUE(opened) << opened.error().Message();
    return opened ? std::move(*opened) : nullptr;
  }

  size_t rowCount() {
    auto rows = db->Query("SELECT id FROM holder_snapshots");
    EXPECT_TRUE(rows);
    return rows ? rows->size() : 0;
  }

  std::optional<testsupport::MariaDB> server;
  std::optional<testsupport::TempDatabase> database;
  std::unique_ptr<orm::DB> db;
};

TEST_F(StoreMariaDB, PassWhoseConnectionDiesKeepsNothingAndIsWrittenAgain) {
  // The statement log sees each statement of the pass; after the 50th the server kills the
  // pass's connection, as a restart or an outage would.
  std::atomic<int> statements{0};
  std::atomic<bool> killed{false};
  orm::LogOptions log;
  log.level = orm::LogLevel::kInfo;
  log.sink = [&](std::string_view) {
    if (++statements == 50 && !killed.exchange(true)) {
      auto ids = testsupport::RootSql(
          *server, "SELECT id FROM information_schema.processlist WHERE user = 'scanner'");
      for (const std::string& id : testsupport::Lines(ids.out)) {
        if (!id.empty()) testsupport::RootSql(*server, "KILL " + id);
      }
    }
  };
  auto scanning = open(server->user, server->password, log);
  ASSERT_TRUE(scanning);
  holders::Store store(*scanning, 421614);
  const auto pass = writes(100);
  auto first = store.SaveSnapshots({"YT-A", "0xT"}, 1700, pass);
  ASSERT_TRUE(killed);
  ASSERT_FALSE(first);
  EXPECT_EQ(rowCount(), 0u);

  auto second = store.SaveSnapshots({"YT-A", "0xT"}, 1710, pass);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->inserted, pass.size());
  EXPECT_EQ(rowCount(), pass.size());
}

// A service that is stopping ends the pass between two statements: the open transaction is
// rolled back, so the pass keeps nothing.
TEST_F(StoreMariaDB, StoppingRollsThePassBack) {
  holders::Store store(*db, 421614);
  int statements = 0;
  auto saved =
      store.SaveSnapshots({"YT-A", "0xT"}, 1700, writes(20), [&] { return ++statements > 10; });
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().Is(errors::Kind::kCancelled));
  EXPECT_EQ(rowCount(), 0u);
}

TEST_F(StoreMariaDB, LookupWithoutTheRightNeverInserts) {
  // A user that may insert and update the snapshots but not read them: every lookup fails.
  const std::string user = "noselect";
  const std::string password = "pw-noselect";
  for (const std::string& sql :
       {fmt::format("CREATE USER IF NOT EXISTS '{}'@'%' IDENTIFIED BY '{}'", user, password),
        fmt::format("GRANT INSERT, UPDATE ON `{}`.`holder_snapshots` TO '{}'@'%'", database->name(),
                    user)}) {
    auto r = testsupport::RootSql(*server, sql);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  auto limited = open(user, password);
  ASSERT_TRUE(limited);
  holders::Store store(*limited, 421614);
  for (int tick = 0; tick < 3; ++tick) {
    auto saved = store.SaveSnapshots({"YT-A", "0xT"}, 1700 + tick, writes(3));
    ASSERT_TRUE(saved) << saved.error().Message();
    EXPECT_EQ(saved->Total(), 0u);
  }
  EXPECT_EQ(rowCount(), 0u);
  testsupport::RootSql(*server, "DROP USER IF EXISTS '" + user + "'@'%'");
}

}  // namespace

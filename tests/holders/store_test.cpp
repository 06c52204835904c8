// The scanner's store against the real MariaDB server: a refresh pass is written in one
// transaction (a pass whose connection dies half-way is run again from its lookup and writes
// every row once), and a lookup that fails for another reason than "no row" never inserts.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "holders/store.hpp"
#include "lib/orm/orm.hpp"
#include "models/holder.hpp"
#include "tests/holders/writes.hpp"
#include "tests/orm/test_db.hpp"
#include "tests/support/mariadb.hpp"
#include "tests/support/process.hpp"
#include "tests/support/rows.hpp"

namespace {

std::string folded(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// `n` holders with balances 7, 8, ... (times `scale`).
holderstest::Writes writes(size_t n, uint64_t scale = 1) {
  holderstest::Writes out;
  for (size_t i = 0; i < n; ++i) {
    out.Add(fmt::format("0x{:040x}", i + 1), std::to_string((i + 7) * scale), 1000);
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

TEST_F(StoreMariaDB, PassWhoseConnectionDiesIsRunAgainFromItsLookup) {
  // The statement log sees each statement of the pass; once the pass has read the token's rows
  // the server kills its connection, as a restart or an outage would.
  std::atomic<bool> killed{false};
  orm::LogOptions log;
  log.level = orm::LogLevel::kInfo;
  log.sink = [&](std::string_view entry) {
    if (entry.find("SELECT `id`, `holder_address`") != std::string_view::npos &&
        !killed.exchange(true)) {
      auto ids = testsupport::RootSql(
          *server, "SELECT id FROM information_schema.processlist WHERE user = 'scanner'");
      for (const std::string& id : testsupport::Lines(ids.out)) {
        if (!id.empty()) testsupport::RootSql(*server, "KILL " + id);
      }
      // KILL takes effect asynchronously: wait until the connections are gone.
      for (int i = 0; i < 100; ++i) {
        auto left = testsupport::RootSql(
            *server, "SELECT count(*) FROM information_schema.processlist WHERE user = 'scanner'");
        if (testsupport::Lines(left.out) == std::vector<std::string>{"0"}) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  };
  auto scanning = open(server->user, server->password, log);
  ASSERT_TRUE(scanning);
  holders::Store store(*scanning, 421614);
  const auto pass = writes(100);
  auto first = store.SaveSnapshots({"YT-A", "0xT"}, 1700, pass);
  ASSERT_TRUE(killed);
  // The transaction died with its connection; the pass ran again on a new one, from its lookup.
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->inserted, pass.size());
  EXPECT_EQ(rowCount(), pass.size());

  auto second = store.SaveSnapshots({"YT-A", "0xT"}, 1710, pass);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->updated, pass.size());
  EXPECT_EQ(rowCount(), pass.size());
}

// A service that is stopping ends the pass between two statements: the open transaction is
// rolled back, so the pass keeps nothing.
TEST_F(StoreMariaDB, StoppingRollsThePassBack) {
  holders::Store store(*db, 421614);
  // The stop comes after the pass's first write statement has run.
  int asked = 0;
  auto saved = store.SaveSnapshots({"YT-A", "0xT"}, 1700, writes(20), [&] { return ++asked > 1; });
  EXPECT_EQ(asked, 2);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().Is(errors::Kind::kCancelled));
  EXPECT_EQ(rowCount(), 0u);
}

// A stored row whose address differs from the holder's key only in letter case is that
// holder's row when the database's comparison says so (MariaDB's default collation does): it is
// updated, not doubled, as a one-row lookup by holder and token would have found it.
TEST_F(StoreMariaDB, TheDatabaseDecidesAboutLetterCase) {
  const std::string key = "0xAbCdEf0000000000000000000000000000000001";
  ASSERT_TRUE(
      db->Exec("INSERT INTO holder_snapshots (holder_address, token_type, token_address, balance, "
               "chain_id, first_seen, last_updated) VALUES (?, 'YT-A', '0xT', '1', 421614, 5, 5)",
               {folded(key)}));
  holders::Store store(*db, 421614);
  auto saved =
      store.SaveSnapshots({"YT-A", "0xT"}, 1700, holderstest::Writes().Add(key, "42", 1000));
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(saved->updated, 1u);
  auto rows = db->Query("SELECT balance FROM holder_snapshots");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(testsupport::RowText((*rows)[0], "balance"), "42");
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
    EXPECT_FALSE(saved);  // the pass's lookup failed: nothing of it is written
  }
  EXPECT_EQ(rowCount(), 0u);
  testsupport::RootSql(*server, "DROP USER IF EXISTS '" + user + "'@'%'");
}

// A second pass over the same holders updates each row in place, across statement chunks, on
// both databases: new balances and time stamps, no new rows, and a new holder is inserted.
class StoreBothKinds : public testing::TestWithParam<orm::Dialect> {};

// A database of `dialect` with the store's tables; null when it cannot be had.
std::unique_ptr<testdb::TestDb> migrated(orm::Dialect dialect) {
  auto t = testdb::Open(dialect, orm::LogLevel::kSilent);
  const std::array<const orm::Model*, 2> models{&models::HolderSnapshot::Schema(),
                                                &models::ScannerState::Schema()};
  if (t && !t->db->AutoMigrate(models)) t.reset();
  return t;
}

TEST_P(StoreBothKinds, SecondPassUpdatesEveryRowAndInsertsTheNewHolder) {
  auto t = migrated(GetParam());
  ASSERT_TRUE(t);
  holders::Store store(*t->db, 421614);
  auto first = store.SaveSnapshots({"YT-A", "0xT"}, 1700, writes(600));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->inserted, 600u);

  auto next = writes(601, 10);
  auto second = store.SaveSnapshots({"YT-A", "0xT"}, 1800, next);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->updated, 600u);
  EXPECT_EQ(second->inserted, 1u);

  auto rows = t->db->Query(
      "SELECT holder_address, balance, last_updated, first_seen FROM holder_snapshots ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), next.size());
  for (size_t i = 0; i < next.size(); ++i) {
    const orm::Row& row = (*rows)[i];
    EXPECT_EQ(testsupport::RowText(row, "holder_address"), next.Holder(i));
    EXPECT_EQ(testsupport::RowText(row, "balance"), next.Balance(i)) << i;
    EXPECT_EQ(row.Get<int64_t>("last_updated").value_or(0), 1800) << i;
    EXPECT_EQ(row.Get<int64_t>("first_seen").value_or(0), 1000) << i;
  }
}

// A pass's save may start before its last writes are read: it writes what comes until the feed
// is closed, and a pass given up half-way (the service stopping, the lease lost) keeps nothing,
// even of the statements that already ran.
TEST_P(StoreBothKinds, AFeedIsSavedAsItComesAndNothingOnceGivenUp) {
  auto t = migrated(GetParam());
  ASSERT_TRUE(t);
  holders::Store store(*t->db, 421614);
  const auto first = writes(600);
  const std::span<const holders::SnapshotWrite> all = first;
  {
    holders::SnapshotFeed feed;
    errors::Result<holders::SavedRows> saved = holders::SavedRows{};
    std::jthread saver([&] { saved = store.SaveSnapshots({"YT-A", "0xT"}, 1700, feed); });
    feed.Add(all.first(250));
    feed.Add(all.subspan(250));
    feed.Close();
    saver.join();
    ASSERT_TRUE(saved) << saved.error().Message();
    EXPECT_EQ(saved->inserted, 600u);
  }

  const auto second = writes(700, 10);
  const std::span<const holders::SnapshotWrite> more = second;
  holders::SnapshotFeed feed;
  std::atomic<int> asked = 0;  // the save asks before each statement chunk of 500 rows
  errors::Result<holders::SavedRows> saved = holders::SavedRows{};
  std::jthread saver([&] {
    saved = store.SaveSnapshots({"YT-A", "0xT"}, 1800, feed, [&] {
      ++asked;
      return false;
    });
  });
  feed.Add(more.first(500));
  // The first chunk's statements have run once the save asks about the second.
  for (int i = 0; i < 2000 && asked.load() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(asked.load(), 2);
  feed.Abandon();
  feed.Add(more.subspan(500));  // too late: ignored
  saver.join();
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().Is(errors::Kind::kCancelled)) << saved.error().Message();

  auto rows = t->db->Query(
      "SELECT holder_address, balance, last_updated FROM holder_snapshots ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 600u);
  for (size_t i = 0; i < rows->size(); ++i) {
    EXPECT_EQ(testsupport::RowText((*rows)[i], "balance"), first.Balance(i)) << i;
    EXPECT_EQ((*rows)[i].Get<int64_t>("last_updated").value_or(0), 1700) << i;
  }
}

// A save waits for its first write as long as it takes (no transaction is open yet), but with
// its transaction open it waits for more only so long: then it gives up, keeps nothing and says
// so, and the same feed, closed, is saved whole afterwards.
TEST_P(StoreBothKinds, ASaveWaitsBoundedlyWithItsTransactionOpen) {
  auto t = migrated(GetParam());
  ASSERT_TRUE(t);
  holders::Store store(*t->db, 421614);
  const auto pass = writes(700);
  const std::span<const holders::SnapshotWrite> all = pass;
  holders::SnapshotFeed feed(std::chrono::milliseconds(300));
  errors::Result<holders::SavedRows> saved = holders::SavedRows{};
  std::jthread saver([&] { saved = store.SaveSnapshots({"YT-A", "0xT"}, 1700, feed); });
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // longer than the patience
  feed.Add(all.first(500));
  saver.join();  // the second chunk never comes in time
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().Is(errors::Kind::kTimeout)) << saved.error().Message();
  EXPECT_TRUE(feed.WaitedTooLong());
  auto none = t->db->Query("SELECT id FROM holder_snapshots");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  feed.Add(all.subspan(500));
  feed.Close();
  auto again = store.SaveSnapshots({"YT-A", "0xT"}, 1700, feed);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->inserted, 700u);
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreBothKinds,
                         testing::Values(orm::Dialect::kSqlite, orm::Dialect::kMysql),
                         testdb::Name);

}  // namespace

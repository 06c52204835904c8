// MySQL connections against the real MariaDB server: connection settings and their failures,
// the pool's reuse and limits, and recovery after the server dropped a connection.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "lib/orm/orm.hpp"
#include "tests/orm/test_db.hpp"

namespace {

using orm::Dialect;
using orm::Value;

class Mysql : public testing::Test {
 protected:
  void SetUp() override {
    t_ = testdb::Open(Dialect::kMysql, orm::LogLevel::kSilent);
    ASSERT_TRUE(t_);
  }
  orm::MysqlOptions options() const {
    return {t_->server->host, t_->server->port, t_->server->user, t_->server->password,
            t_->database->name()};
  }
  static uint64_t connectionId(orm::DB& db) {
    auto rows = db.Query("SELECT CONNECTION_ID() AS id");
    EXPECT_TRUE(rows) << rows.error().Message();
    if (!rows || rows->empty()) return 0;
    return std::get<uint64_t>(*rows->front().Find("id"));
  }
  // Kills a server thread from another session and waits until it is gone.
  void kill(uint64_t id) {
    const std::string sid = std::to_string(id);
    ASSERT_EQ(t_->Admin("KILL " + sid).status, 0);
    for (int i = 0; i < 600; ++i) {
      auto r = t_->Admin("SELECT COUNT(*) FROM information_schema.processlist WHERE id = " + sid);
      if (r.status == 0 && r.out == "0\n") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "connection " << id << " still there";
  }

  std::unique_ptr<testdb::TestDb> t_;
};

// The test user's password holds characters with a meaning in connection URLs; each setting goes
// to the client library on its own, so it simply works.
TEST_F(Mysql, PasswordWithUrlCharactersWorks) {
  const std::string& password = t_->server->password;
  for (char c : std::string("@/:?#")) {
    EXPECT_NE(password.find(c), std::string::npos) << c;
  }
  auto db = orm::DB::OpenMysql(options(), {});
  ASSERT_TRUE(db) << db.error().Message();
  EXPECT_TRUE((*db)->Ping());
}

TEST_F(Mysql, ConnectionFailuresAreClearErrors) {
  struct Case {
    const char* what;
    orm::MysqlOptions options;
    const char* message;  // part of the error text
  } cases[] = {
      {"server down", options(), "Error 2002 (HY000): Can't connect to server on '127.0.0.1'"},
      {"wrong password", options(), "Error 1045 (28000): Access denied for user 'scanner'"},
      {"missing database", options(), "Error 1049 (42000): Unknown database 'no_such_db'"},
      {"port not a number", options(), "invalid port \"33o6\""},
      {"port out of range", options(), "invalid port \"70000\""},
  };
  cases[0].options.port = std::to_string(testsupport::FreePort());
  cases[1].options.password = "wrong";
  cases[2].options.database = "no_such_db";
  cases[3].options.port = "33o6";
  cases[4].options.port = "70000";
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto db = orm::DB::OpenMysql(cases[i].options, {});
    ASSERT_FALSE(db) << cases[i].what;
    EXPECT_NE(db.error().Message().find(cases[i].message), std::string::npos)
        << cases[i].what << ": " << db.error().Message();
    EXPECT_EQ(db.error().Message().find(t_->server->password), std::string::npos);
  }
}

TEST_F(Mysql, PoolReusesIdleConnectionsWithinItsLimits) {
  orm::DB& db = *t_->db;
  const uint64_t first = connectionId(db);
  EXPECT_EQ(connectionId(db), first) << "an idle connection is reused";

  db.SetMaxIdleConns(0);
  const uint64_t a = connectionId(db);
  EXPECT_NE(a, first);
  EXPECT_NE(connectionId(db), a) << "without idle connections each statement opens one";

  db.SetMaxIdleConns(2);
  db.SetConnMaxLifetime(std::chrono::nanoseconds(1));
  const uint64_t b = connectionId(db);
  EXPECT_NE(connectionId(db), b) << "a connection past its lifetime is not reused";
}

// With one connection allowed, a second caller waits for it instead of opening another.
TEST_F(Mysql, OpenLimitMakesCallersShareOneConnection) {
  orm::DB& db = *t_->db;
  db.SetMaxOpenConns(1);
  uint64_t ids[2] = {0, 0};
  std::thread other([&] {
    auto rows = db.Query("SELECT CONNECTION_ID() AS id, SLEEP(0.2) AS s");
    if (rows && !rows->empty()) ids[1] = std::get<uint64_t>(*rows->front().Find("id"));
  });
  auto rows = db.Query("SELECT CONNECTION_ID() AS id, SLEEP(0.2) AS s");
  other.join();
  ASSERT_TRUE(rows);
  ids[0] = std::get<uint64_t>(*rows->front().Find("id"));
  EXPECT_NE(ids[0], 0u);
  EXPECT_EQ(ids[0], ids[1]);
}

// A connection that the server killed while idle: the next statement runs on a new one.
TEST_F(Mysql, KilledIdleConnectionIsReplaced) {
  orm::DB& db = *t_->db;
  const uint64_t before = connectionId(db);
  kill(before);
  const uint64_t after = connectionId(db);
  EXPECT_NE(after, 0u);
  EXPECT_NE(after, before);
  EXPECT_TRUE(db.Ping());
}

// A connection killed during a statement: that statement fails and is not run again; the next
// statement works.
TEST_F(Mysql, KilledDuringAStatementFailsOnceThenRecovers) {
  orm::DB& db = *t_->db;
  ASSERT_TRUE(db.Exec("CREATE TABLE hits (n integer)"));
  errors::Result<int64_t> slow = 0;
  std::thread runner([&] { slow = db.Exec("INSERT INTO hits SELECT SLEEP(30) AS kill_marker"); });
  std::string id;
  for (int i = 0; i < 600 && id.empty(); ++i) {
    auto r = t_->Admin(
        "SELECT id FROM information_schema.processlist WHERE info LIKE '%kill_marker%' "
        "AND info NOT LIKE '%processlist%'");
    if (r.status == 0 && !r.out.empty()) id = r.out.substr(0, r.out.find('\n'));
    if (id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(id.empty());
  kill(std::stoull(id));
  runner.join();
  ASSERT_FALSE(slow);
  auto hits = db.Query("SELECT COUNT(*) AS n FROM hits");
  ASSERT_TRUE(hits) << hits.error().Message();
  EXPECT_EQ(*hits->front().Find("n"), Value(int64_t{0}));
}

// Date-time columns come back as text with the column's fractional digits; integers by their
// UNSIGNED flag.
TEST_F(Mysql, ColumnKinds) {
  orm::DB& db = *t_->db;
  ASSERT_TRUE(
      db.Exec("CREATE TABLE kinds (d date, t datetime, t3 datetime(3), tm time, s tinyint, "
              "u int unsigned, dec1 decimal(10,2), txt longtext)"));
  const std::string longText(100000, 'z');
  ASSERT_TRUE(db.Exec("INSERT INTO kinds VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                      {std::string("2024-02-29"), std::string("2024-02-29 23:59:58"),
                       std::string("2024-02-29 23:59:58.120"), std::string("-26:01:02"),
                       int64_t{-5}, uint64_t{4000000000}, std::string("12.30"), longText}));
  auto rows = db.Query("SELECT * FROM kinds");
  ASSERT_TRUE(rows);
  const orm::Row& r = rows->front();
  EXPECT_EQ(*r.Find("d"), Value(std::string("2024-02-29")));
  EXPECT_EQ(*r.Find("t"), Value(std::string("2024-02-29 23:59:58")));
  EXPECT_EQ(*r.Find("t3"), Value(std::string("2024-02-29 23:59:58.120")));
  EXPECT_EQ(*r.Find("tm"), Value(std::string("-26:01:02")));
  EXPECT_EQ(*r.Find("s"), Value(int64_t{-5}));
  EXPECT_EQ(*r.Find("u"), Value(uint64_t{4000000000}));
  EXPECT_EQ(*r.Find("dec1"), Value(std::string("12.30")));
  EXPECT_EQ(*r.Find("txt"), Value(longText));
}

}  // namespace

namespace {

TEST(MysqlHosts, ListsAndPorts) {
  struct Case {
    const char* text;
    std::vector<orm::MysqlHost> want;  // empty: an error
  } cases[] = {
      {"db.internal", {{"db.internal", 3306}}},
      {"127.0.0.1:3307", {{"127.0.0.1", 3307}}},
      {"", {{"", 3306}}},  // the library's default host
      {"a:1, b ,c:3", {{"a", 1}, {"b", 3306}, {"c", 3}}},
      {"[::1]:3310,::1", {{"::1", 3310}, {"::1", 3306}}},
      {"[::1]", {{"::1", 3306}}},
      {"a,,b", {}},
      {"a,", {}},
      {":3306", {}},
      {"a:0", {}},
      {"a:70000", {}},
      {"a:x", {}},
      {"[::1", {}},
      {"[::1]x", {}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto hosts = orm::ParseMysqlHosts(cases[i].text, "3306");
    if (cases[i].want.empty()) {
      EXPECT_FALSE(hosts) << i << ": " << cases[i].text;
    } else {
      ASSERT_TRUE(hosts) << i << ": " << hosts.error().Message();
      EXPECT_EQ(*hosts, cases[i].want) << i << ": " << cases[i].text;
    }
  }
  EXPECT_EQ((orm::MysqlHost{"::1", 5}).Describe(), "[::1]:5");
  EXPECT_EQ((orm::MysqlHost{"db", 5}).Describe(), "db:5");
}

}  // namespace

// A host list whose first host is down: connections go to the next one, at start and after a
// connection was lost; a list where no host answers names each host in its error.
TEST_F(Mysql, HostListFailsOverInOrder) {
  const std::string down = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  orm::MysqlOptions o = options();
  o.host = down + "," + t_->server->host + ":" + t_->server->port;
  auto db = orm::DB::OpenMysql(o, {});
  ASSERT_TRUE(db) << db.error().Message();
  const uint64_t id = connectionId(**db);
  ASSERT_NE(id, 0u);
  kill(id);
  EXPECT_NE(connectionId(**db), 0u) << "the next connection found the live host again";

  o.host = down + ",127.0.0.1:" + std::to_string(testsupport::FreePort());
  auto none = orm::DB::OpenMysql(o, {});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(errors::Kind::kTransport)) << none.error().Message();
  EXPECT_NE(none.error().Message().find(down + ": Error 2002"), std::string::npos)
      << none.error().Message();
}

// A transaction that is to be run again has ended before its back-off wait: another connection
// can take the rows that it had locked, instead of waiting behind a transaction that is over.
TEST_F(Mysql, ATransactionToBeRunAgainHoldsNoLocksThroughItsWait) {
  orm::DB& db = *t_->db;
  ASSERT_TRUE(db.Exec("CREATE TABLE held (id INT PRIMARY KEY, n INT NOT NULL)"));
  ASSERT_TRUE(db.Exec("INSERT INTO held VALUES (1, 0)"));
  int runs = 0;
  std::optional<errors::Result<int64_t>> other;
  orm::RetryPolicy policy;
  policy.attempts = 2;
  policy.wait = [&](std::chrono::milliseconds) {
    other = db.Exec(
        "SET STATEMENT innodb_lock_wait_timeout = 1 FOR "
        "UPDATE held SET n = 7 WHERE id = 1");
    return true;
  };
  const std::function<errors::Result<int>(orm::Transaction&)> body =
      [&](orm::Transaction& tx) -> errors::Result<int> {
    if (++runs > 1) return 0;
    if (auto r = tx.Exec("UPDATE held SET n = n + 1 WHERE id = 1"); !r) {
      return std::unexpected(r.error());
    }
    return errors::Fail("run it again", errors::Kind::kConflict);
  };
  ASSERT_TRUE(orm::RunTransaction(db, body, policy));
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(*other) << other->error().Message();
  auto rows = db.Query("SELECT n FROM held");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->front().Get<int64_t>("n").value_or(-1), 7);
}

// Two transactions that lock two rows in opposite orders: the server picks one as the deadlock
// victim, and RunTransaction runs that one again, so both end up committed.
TEST_F(Mysql, DeadlockedTransactionIsRunAgain) {
  orm::DB& db = *t_->db;
  ASSERT_TRUE(db.Exec("CREATE TABLE pair (id INT PRIMARY KEY, n INT NOT NULL)"));
  ASSERT_TRUE(db.Exec("INSERT INTO pair VALUES (1, 0), (2, 0)"));
  std::atomic<int> inside{0};
  std::atomic<int> retried{0};
  orm::RetryPolicy policy;
  policy.onRetry = [&](const errors::Error& e, int) {
    EXPECT_TRUE(e.Is(errors::Kind::kConflict)) << e.Message();
    EXPECT_EQ(e.code(), 1213);
    ++retried;
  };
  const auto transfer = [&](int first, int second) {
    const std::function<errors::Result<int>(orm::Transaction&)> body =
        [&](orm::Transaction& tx) -> errors::Result<int> {
      if (auto r = tx.Exec("UPDATE pair SET n = n + 1 WHERE id = ?", {int64_t{first}}); !r) {
        return std::unexpected(r.error());
      }
      // Both hold their first row before either asks for its second (first run only).
      if (inside.fetch_add(1) < 2) {
        for (int i = 0; i < 200 && inside.load() < 2; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
      if (auto r = tx.Exec("UPDATE pair SET n = n + 1 WHERE id = ?", {int64_t{second}}); !r) {
        return std::unexpected(r.error());
      }
      return 0;
    };
    auto done = orm::RunTransaction(db, body, policy);
    EXPECT_TRUE(done) << done.error().Message();
  };
  std::thread a(transfer, 1, 2);
  std::thread b(transfer, 2, 1);
  a.join();
  b.join();
  EXPECT_GE(retried.load(), 1);
  auto rows = db.Query("SELECT n FROM pair ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  for (const auto& row : *rows) EXPECT_EQ(row.Get<int64_t>("n").value_or(-1), 2);
}

// The chain's lease on both databases: one holder at a time, a standby that takes over an
// expired or released lease, and the fence that keeps a deposed holder from writing anything.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "holders/lease.hpp"
#include "holders/store.hpp"
#include "lib/orm/orm.hpp"
#include "models/holder.hpp"
#include "tests/holders/writes.hpp"
#include "tests/orm/test_db.hpp"
#include "tests/support/rows.hpp"

namespace {

using holders::Lease;
using holders::LeaseHolder;
using std::chrono::milliseconds;

constexpr int64_t kChain = 421614;
constexpr milliseconds kTtl{30'000};

class LeaseTest : public testing::TestWithParam<orm::Dialect> {
 protected:
  void SetUp() override {
    t = testdb::Open(GetParam(), orm::LogLevel::kSilent);
    ASSERT_TRUE(t);
    const std::array<const orm::Model*, 3> models{&models::HolderSnapshot::Schema(),
                                                  &models::ScannerState::Schema(),
                                                  &models::ScannerLease::Schema()};
    ASSERT_TRUE(t->db->AutoMigrate(models));
  }

  // An instance whose wall clock is `now` (shared, so a test moves every instance's time).
  std::unique_ptr<Lease> instance(const std::string& id, int64_t chain = kChain) {
    return std::make_unique<Lease>(*t->db, chain, kTtl,
                                   LeaseHolder{id, "host-" + id, 100, "boot/pid:[1]"},
                                   [this] { return now.load(); });
  }

  size_t rows(const std::string& table) {
    auto r = t->db->Query("SELECT id FROM " + table);
    EXPECT_TRUE(r);
    return r ? r->size() : 0;
  }

  std::unique_ptr<testdb::TestDb> t;
  std::atomic<int64_t> now{1'000'000};
};

TEST_P(LeaseTest, OneHolderUntilItsLeaseRunsOutThenTheStandbyTakesOver) {
  auto a = instance("aaaaaaaaaaaa");
  auto b = instance("bbbbbbbbbbbb");
  auto taken = a->TryAcquire();
  ASSERT_TRUE(taken) << taken.error().Message();
  EXPECT_TRUE(taken->held);
  EXPECT_FALSE(taken->takenOver);

  // B is a standby while A's lease runs, and A's renewals keep it running.
  for (int i = 0; i < 3; ++i) {
    auto standby = b->TryAcquire();
    ASSERT_TRUE(standby);
    EXPECT_FALSE(standby->held);
    EXPECT_EQ(standby->other.instance, "aaaaaaaaaaaa");
    EXPECT_EQ(standby->other.Describe(), "host host-aaaaaaaaaaaa, pid 100, instance aaaaaaaa");
    now += kTtl.count() / 2;
    ASSERT_TRUE(a->Renew());
  }
  EXPECT_TRUE(a->TryAcquire()->held);  // the holder taking it again only renews it

  // A dies: B sees its last renewal, and once it has seen no other for a whole lease, takes over.
  EXPECT_FALSE(b->TryAcquire()->held);
  now += kTtl.count() + 1;
  auto over = b->TryAcquire();
  ASSERT_TRUE(over);
  EXPECT_TRUE(over->held);
  EXPECT_TRUE(over->takenOver);
  EXPECT_EQ(over->other.instance, "aaaaaaaaaaaa");
  EXPECT_TRUE(b->Held());

  // A comes back (it was only paused): its renewal fails for good, and so does its fence.
  auto renewed = a->Renew();
  ASSERT_FALSE(renewed);
  EXPECT_TRUE(renewed.error().Is(errors::Kind::kLeaseLost));
  EXPECT_FALSE(a->Held());
  EXPECT_FALSE(a->TryAcquire()->held);
  EXPECT_EQ(rows("scanner_leases"), 1u);
}

TEST_P(LeaseTest, ReleaseHandsOverAtOnceAndChainsHaveLeasesOfTheirOwn) {
  auto a = instance("aaaaaaaaaaaa");
  auto b = instance("bbbbbbbbbbbb");
  auto other = instance("cccccccccccc", 97);
  ASSERT_TRUE(a->TryAcquire()->held);
  ASSERT_TRUE(other->TryAcquire()->held);  // another chain: a lease of its own
  ASSERT_FALSE(b->TryAcquire()->held);
  a->Release();
  EXPECT_FALSE(a->Held());
  auto taken = b->TryAcquire();
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->held);
  EXPECT_TRUE(taken->takenOver);
  EXPECT_FALSE(taken->restarted);  // B waited while A held it: a hand-over
  EXPECT_EQ(rows("scanner_leases"), 2u);

  // B stops and a new instance starts, finding the lease released: a plain restart.
  auto again = instance("dddddddddddd");
  b->Release();
  auto restarted = again->TryAcquire();
  ASSERT_TRUE(restarted);
  EXPECT_TRUE(restarted->held);
  EXPECT_TRUE(restarted->restarted);
}

// A writer whose renewals keep coming keeps its lease, whatever its expiry time says (its wall
// clock far behind the standby's, or renewals that land late); once they stop, the standby
// takes over a lease period after the last one it saw.
TEST_P(LeaseTest, AStandbyTakesOverOnlyAfterAWholeLeaseWithoutRenewal) {
  std::atomic<int64_t> behind{now.load() - 10 * kTtl.count()};
  Lease a(*t->db, kChain, kTtl, LeaseHolder{"aaaaaaaaaaaa", "host-a", 100, "boot/pid:[1]"},
          [&] { return behind.load(); });
  auto b = instance("bbbbbbbbbbbb");
  ASSERT_TRUE(a.TryAcquire()->held);
  for (int i = 0; i < 6; ++i) {
    EXPECT_FALSE(b->TryAcquire()->held) << "look " << i;
    now += kTtl.count() * 2 / 3;
    behind += kTtl.count() * 2 / 3;
    ASSERT_TRUE(a.Renew());
  }
  EXPECT_FALSE(b->TryAcquire()->held);
  now += kTtl.count() - 1;
  EXPECT_FALSE(b->TryAcquire()->held);
  now += 1;
  auto over = b->TryAcquire();
  ASSERT_TRUE(over);
  EXPECT_TRUE(over->held);
  EXPECT_TRUE(over->takenOver);
}

// A deposed holder's writes are refused inside their own transaction: the pass and the progress
// keep nothing, and the error says why.
TEST_P(LeaseTest, FenceKeepsADeposedHolderFromWriting) {
  auto a = instance("aaaaaaaaaaaa");
  auto b = instance("bbbbbbbbbbbb");
  ASSERT_TRUE(a->TryAcquire()->held);
  const auto storeOf = [&](Lease& lease) {
    holders::StoreOptions options;
    options.fence = [&lease](orm::Session& tx) { return lease.Fence(tx); };
    return holders::Store(*t->db, kChain, options);
  };
  holders::Store storeA = storeOf(*a);
  const auto pass = holderstest::Writes().Add("0x00000000000000000000000000000000000000a1", "5", 1);
  ASSERT_TRUE(storeA.SaveSnapshots({"YT-A", "0xT"}, 100, pass));
  ASSERT_TRUE(storeA.SaveProgress(10));

  // A is cut off: B sees its last renewal, then a whole lease without another.
  EXPECT_FALSE(b->TryAcquire()->held);
  now += kTtl.count() + 1;
  ASSERT_TRUE(b->TryAcquire()->held);
  auto saved = storeA.SaveSnapshots({"YT-A", "0xT"}, 200,
                                    holderstest::Writes()
                                        .Add("0x00000000000000000000000000000000000000a1", "6", 1)
                                        .Add("0x00000000000000000000000000000000000000a2", "7", 1));
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().Is(errors::Kind::kLeaseLost)) << saved.error().Message();
  auto progress = storeA.SaveProgress(20);
  ASSERT_FALSE(progress);
  EXPECT_TRUE(progress.error().Is(errors::Kind::kLeaseLost));

  auto snapshots = t->db->Query("SELECT balance FROM holder_snapshots");
  ASSERT_TRUE(snapshots);
  ASSERT_EQ(snapshots->size(), 1u);
  EXPECT_EQ(testsupport::RowText(snapshots->front(), "balance"), "5");
  EXPECT_EQ(holders::Store(*t->db, kChain).LoadProgress(), 10u);

  // The new holder writes.
  holders::Store storeB = storeOf(*b);
  ASSERT_TRUE(storeB.SaveProgress(30));
  EXPECT_EQ(storeB.LoadProgress(), 30u);
}

// A holder on this host whose process is gone (a crash, then a restart) is replaced at once,
// while one whose process lives keeps its lease until it runs out.
TEST_P(LeaseTest, HolderWhoseProcessIsGoneFromThisHostIsReplacedAtOnce) {
  const LeaseHolder self = holders::ThisInstance();
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);  // a pid that no longer exists
  const auto lease = [&](const std::string& id, int64_t pid, std::string ns) {
    return std::make_unique<Lease>(*t->db, kChain, kTtl, LeaseHolder{id, self.host, pid, ns},
                                   [this] { return now.load(); });
  };
  ASSERT_FALSE(self.ns.empty());
  auto living = lease("living000000", 1, self.ns);  // init lives
  ASSERT_TRUE(living->TryAcquire()->held);
  auto restarted = lease("restarted000", ::getpid(), self.ns);
  EXPECT_FALSE(restarted->TryAcquire()->held);

  // The same host name in another PID namespace (a container on the host's network): its pid
  // says nothing here, so its lease is waited out.
  living->Release();
  auto elsewhere = lease("elsewhere000", child, self.ns + "-other");
  ASSERT_TRUE(elsewhere->TryAcquire()->held);
  EXPECT_FALSE(restarted->TryAcquire()->held);
  elsewhere->Release();

  auto crashed = lease("crashed00000", child, self.ns);
  ASSERT_TRUE(crashed->TryAcquire()->held);
  auto state = restarted->TryAcquire();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->held);
  EXPECT_TRUE(state->takenOver);
  EXPECT_EQ(state->other.pid, child);
}

// Standbys that find the same expired lease at the same moment: exactly one takes it.
TEST_P(LeaseTest, ExactlyOneOfManyStandbysTakesAnExpiredLease) {
  auto first = instance("000000000000");
  ASSERT_TRUE(first->TryAcquire()->held);
  constexpr int kStandbys = 6;
  std::vector<std::unique_ptr<Lease>> standbys;
  for (int i = 0; i < kStandbys; ++i) {
    standbys.push_back(instance("standby" + std::to_string(i)));
    ASSERT_FALSE(standbys.back()->TryAcquire()->held);  // each sees the lease first
  }
  now += kTtl.count() + 1;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  std::atomic<int> errorsSeen{0};
  for (auto& lease : standbys) {
    threads.emplace_back([&, l = lease.get()] {
      ++ready;
      while (ready.load() < kStandbys) std::this_thread::yield();
      if (!l->TryAcquire()) ++errorsSeen;  // a busy SQLite file counts as "not taken"
    });
  }
  for (auto& th : threads) th.join();
  int holders = 0;
  for (auto& lease : standbys) holders += lease->Held() ? 1 : 0;
  EXPECT_EQ(holders, 1) << errorsSeen.load() << " attempts failed";
}

// Tables that cannot carry a lease are named at start: without the unique index of
// scanner_leases two instances could both insert a lease row, and on MySQL a table without
// transactions could keep a deposed writer's rows.
TEST_P(LeaseTest, TablesThatCannotCarryALeaseAreRefused) {
  ASSERT_TRUE(holders::CheckLeaseTables(*t->db));
  ASSERT_TRUE(
      t->db->Exec("DROP INDEX `idx_scanner_leases_chain_id`" +
                  std::string(GetParam() == orm::Dialect::kMysql ? " ON scanner_leases" : "")));
  ASSERT_TRUE(t->db->Exec("CREATE INDEX idx_plain ON scanner_leases (chain_id)"));
  auto missing = holders::CheckLeaseTables(*t->db);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("no unique index on chain_id"), std::string::npos)
      << missing.error().Message();
  ASSERT_TRUE(t->db->Exec("CREATE UNIQUE INDEX idx_again ON scanner_leases (chain_id)"));
  ASSERT_TRUE(holders::CheckLeaseTables(*t->db));
  if (GetParam() != orm::Dialect::kMysql) return;
  ASSERT_TRUE(t->db->Exec("ALTER TABLE holder_snapshots ENGINE=MyISAM"));
  auto engine = holders::CheckLeaseTables(*t->db);
  ASSERT_FALSE(engine);
  EXPECT_NE(engine.error().Message().find("table holder_snapshots uses the engine MyISAM"),
            std::string::npos)
      << engine.error().Message();
}

INSTANTIATE_TEST_SUITE_P(Databases, LeaseTest,
                         testing::Values(orm::Dialect::kSqlite, orm::Dialect::kMysql),
                         testdb::Name);

}  // namespace

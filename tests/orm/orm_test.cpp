// The mapping layer against a real SQLite file and the real MariaDB server: values in and out,
// automatic time stamps, first-row lookup, update, transactions, typed reads and parameter
// safety.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <limits>
#include <regex>

#include "lib/orm/orm.hpp"
#include "tests/orm/test_db.hpp"

namespace {

using orm::Column;
using orm::Dialect;
using orm::Value;

// A table with one column of each kind of value the service stores.
const orm::Model& Things() {
  // Built on the first call and kept until the program ends, so references to it stay valid across
  // tests.
  static const orm::Model kModel = [] {
    // Each column carries a type per dialect; it allows NULL unless the last argument is true.
    auto col = [](std::string name, std::string my, std::string lite, bool notNull = false) {
      Column c;
      c.name = std::move(name);
      c.mysqlType = std::move(my);
      c.sqliteType = std::move(lite);
      c.notNull = notNull;
      return c;
    };
    Column id = col("id", "bigint unsigned", "integer");
    // The tests leave id out of their inserts: the database assigns it and Create returns it.
    id.primaryKey = true;
    Column created = col("created_at", "datetime(3)", "datetime");
    created.autoTime = Column::AutoTime::kCreate;
    Column updated = col("updated_at", "datetime(3)", "datetime");
    updated.autoTime = Column::AutoTime::kUpdate;
    Column count = col("count", "bigint unsigned", "integer", true);
    // The default is SQL text, not a Value. Being NOT NULL as well, the column reads 0 when an
    // insert leaves it out.
    count.defaultValue = "0";
    // amount is text of 78 characters in both dialects, just enough for the largest 256-bit
    // number, which no integer column could hold.
    return orm::Model{
        "things",
        {id, col("name", "varchar(100)", "text", true), col("amount", "varchar(78)", "varchar(78)"),
         col("big", "bigint unsigned", "integer"), col("neg", "bigint", "integer"),
         col("ratio", "double", "real"), col("note", "varchar(100)", "text"), count, created,
         updated},
        {{"idx_things_name", false, {"name"}}}};
  }();
  return kModel;
}

// Runs each test once per dialect. The tests count rows and expect ids from 1 upwards, so every
// one of them needs an empty things table of its own.
class Orm : public testing::TestWithParam<Dialect> {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, which is why db() can dereference t_
  // without a check.
  void SetUp() override {
    t_ = testdb::Open(GetParam());
    ASSERT_TRUE(t_);
    const orm::Model* models[] = {&Things()};
    auto migrated = db().AutoMigrate(models);
    ASSERT_TRUE(migrated) << migrated.error().Message();
  }
  orm::DB& db() { return *t_->db; }
  bool mysql() const { return GetParam() == Dialect::kMysql; }

  std::unique_ptr<testdb::TestDb> t_;
};

INSTANTIATE_TEST_SUITE_P(Both, Orm, testing::Values(Dialect::kSqlite, Dialect::kMysql),
                         testdb::Name);

// Values come back as they went in: text with quotes, placeholders and SQL in it, the largest
// 256-bit balance (78 digits), 64-bit extremes, a fraction and NULL.
TEST_P(Orm, ValuesRoundTrip) {
  // This is 2^256 - 1. It is stored and compared as text, so no digit can be lost to rounding.
  const std::string kMaxUint256 =
      "115792089237316195423570985008687907853269984665640564039457584007913129639935";
  ASSERT_EQ(kMaxUint256.size(), 78u);
  // The unsigned case stops at 9223372036854775807, the largest value that both dialects can
  // store; the test after this one goes beyond it.
  struct Case {
    const char* column;
    Value value;
  } cases[] = {
      {"name", std::string("O'Brien \"quoted\" \\ ? ✓ '); DROP TABLE things; --")},
      {"amount", kMaxUint256},
      {"big", uint64_t{std::numeric_limits<int64_t>::max()}},
      {"neg", std::numeric_limits<int64_t>::min()},
      {"ratio", 0.1},
      {"note", std::monostate{}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    orm::Values values{{"name", std::string("row") + std::to_string(i)}};
    // name is NOT NULL without a default, so every row needs one. The case that tests name itself
    // drops the filler, because Create refuses a column given twice.
    if (std::string(cases[i].column) == "name") values.clear();
    values.emplace_back(cases[i].column, cases[i].value);
    auto id = db().Create(Things(), values);
    ASSERT_TRUE(id) << "case " << i << ": " << id.error().Message();
    auto row = db().First("things", "id = ?", {*id});
    ASSERT_TRUE(row) << "case " << i << ": " << row.error().Message();
    const Value* got = row->Find(cases[i].column);
    // A null pointer means that the row has no such column. A column holding NULL is found and
    // holds std::monostate, as the note case expects.
    ASSERT_NE(got, nullptr) << "case " << i;
    Value want = cases[i].value;
    // SQLite has signed integers only; MySQL reports UNSIGNED columns as unsigned.
    if (!mysql()) {
      // Values of different alternatives are never equal, even for the same number, so the
      // expected value has to change its type too.
      if (const auto* u = std::get_if<uint64_t>(&want)) want = static_cast<int64_t>(*u);
    }
    EXPECT_EQ(*got, want) << "case " << i;
  }
  const std::vector<orm::Row> all = *db().Find("things", "", {});
  // One row per case, which also shows that the DROP TABLE inside the first case's text was stored
  // and not run.
  EXPECT_EQ(all.size(), std::size(cases));
}

TEST_P(Orm, UnsignedBeyondSignedRangeOnlyOnMysql) {
  const uint64_t kMax = std::numeric_limits<uint64_t>::max();
  auto id = db().Create(Things(), {{"name", std::string("max")}, {"big", kMax}});
  if (!mysql()) {
    // 18446744073709551615 is above SQLite's largest integer, 9223372036854775807. The insert is
    // refused, where a plain cast would have stored -1.
    ASSERT_FALSE(id);
    EXPECT_NE(id.error().Message().find("does not fit"), std::string::npos);
    return;
  }
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*db().First("things", "id = ?", {*id})->Find("big"), Value(kMax));
}

// The database's column default applies to a column left out of the insert.
TEST_P(Orm, OmittedColumnTakesItsDefault) {
  auto id = db().Create(Things(), {{"name", std::string("x")}});
  ASSERT_TRUE(id) << id.error().Message();
  auto row = db().First("things", "id = ?", {*id});
  ASSERT_TRUE(row);
  // The alternative has to match the dialect as well as the number: Value(uint64_t{0}) and
  // Value(int64_t{0}) differ.
  const Value want = mysql() ? Value(uint64_t{0}) : Value(int64_t{0});
  EXPECT_EQ(*row->Find("count"), want);
}

// Reads only the first 19 characters, as local time, and ignores what follows: "2024-02-29
// 23:59:58.120" gives 23:59:58. A fraction is thus cut off, and a zone offset is not applied, so
// the result is right only for stamps written in this process's time zone.
std::chrono::system_clock::time_point parseLocal(const std::string& text) {
  std::tm tm{};
  const char* rest = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  EXPECT_NE(rest, nullptr) << text;
  // A negative value lets mktime work out whether daylight saving time applies; the zero from tm{}
  // would claim that it does not.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Insert fills both time stamps with the local time; update moves only updated_at.
TEST_P(Orm, AutomaticTimeStamps) {
  using namespace std::chrono;
  // Rounded down because parseLocal drops the fraction: a row stamped at 10.7 s parses as 10 s,
  // which would be earlier than an unrounded 10.6 s.
  const auto before = floor<seconds>(system_clock::now());
  auto id = db().Create(Things(), {{"name", std::string("t")}});
  ASSERT_TRUE(id);
  const auto after = system_clock::now();
  auto row = db().First("things", "id = ?", {*id});
  ASSERT_TRUE(row);
  const std::string created = std::get<std::string>(*row->Find("created_at"));
  const std::string updated = std::get<std::string>(*row->Find("updated_at"));
  // MySQL's datetime(3) always shows three digits. The SQLite text drops trailing zeros, so .120
  // is written .12 and a whole second has no fraction, and it ends with the zone offset.
  const std::regex format =
      mysql() ? std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})")
              : std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d*[1-9])?[+-]\d\d:\d\d)");
  EXPECT_TRUE(std::regex_match(created, format)) << created;
  // Equal to the last digit: one insert uses a single reading of the clock for both columns.
  EXPECT_EQ(created, updated);
  EXPECT_GE(parseLocal(created), before);
  EXPECT_LE(parseLocal(created), after);

  // An explicit time stamp is kept as given.
  const std::string given = mysql() ? "2001-02-03 04:05:06.789" : "2001-02-03 04:05:06.789+01:00";
  // On SQLite the given text has the offset +01:00, which must come back unchanged and not be
  // converted to the local zone.
  auto id2 = db().Create(Things(), {{"name", std::string("u")}, {"created_at", given}});
  ASSERT_TRUE(id2);
  EXPECT_EQ(*db().First("things", "id = ?", {*id2})->Find("created_at"), Value(given));

  // created_at may be set by an update when it is named. updated_at is not named here, so Update
  // fills it in itself.
  auto changed =
      db().Update(Things(), {{"note", std::string("n")}, {"created_at", given}}, "id = ?", {*id});
  ASSERT_TRUE(changed) << changed.error().Message();
  EXPECT_EQ(*changed, 1);
  row = db().First("things", "id = ?", {*id});
  EXPECT_EQ(*row->Find("note"), Value(std::string("n")));
  EXPECT_EQ(*row->Find("created_at"), Value(given));
  EXPECT_NE(*row->Find("updated_at"), Value(given));
  EXPECT_GE(parseLocal(std::get<std::string>(*row->Find("updated_at"))), before);
}

TEST_P(Orm, FirstIsLowestIdAndMissingRowIsNotFound) {
  // The rows get ids 1, 2 and 3, so the first "a" is the row with id 2.
  for (const char* name : {"b", "a", "a"}) {
    ASSERT_TRUE(db().Create(Things(), {{"name", std::string(name)}}));
  }
  auto row = db().First("things", "name = ?", {std::string("a")});
  ASSERT_TRUE(row);
  EXPECT_EQ(*row->Find("id"), mysql() ? Value(uint64_t{2}) : Value(int64_t{2}));

  auto none = db().First("things", "name = ?", {std::string("zzz")});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "record not found");
  EXPECT_TRUE(none.error().Is(errors::Kind::kNotFound));

  // A failing statement must not look like an absent row, or a caller that treats kNotFound as
  // "nothing there yet" would hide a broken database.
  auto broken = db().First("no_such_table", "", {});
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().Is(errors::Kind::kNotFound));
}

TEST_P(Orm, UpdateAndCreateRefuseWhatIsNotInTheDefinition) {
  ASSERT_TRUE(db().Create(Things(), {{"name", std::string("a")}}));
  // The results are part of the table, so all five statements have already run when the loop
  // starts. A condition of blanks counts as empty: Update refuses to touch every row because a
  // condition was forgotten.
  struct Case {
    const char* what;
    errors::Result<int64_t> result;
  } cases[] = {
      {"empty condition", db().Update(Things(), {{"note", std::string("x")}}, "", {})},
      {"blank condition", db().Update(Things(), {{"note", std::string("x")}}, "  ", {})},
      {"unknown column", db().Update(Things(), {{"nope", int64_t{1}}}, "id = ?", {int64_t{1}})},
      {"too few parameters", db().Update(Things(), {{"note", std::string("x")}}, "id = ?", {})},
      {"too many parameters", db().Exec("SELECT 1", {int64_t{1}})},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_FALSE(cases[i].result) << cases[i].what;
  }
  // Naming a column twice is an error; neither value wins.
  EXPECT_FALSE(db().Create(Things(), {{"name", std::string("a")}, {"name", std::string("b")}}));
  // The only row still has its NULL note, so none of the refused updates had an effect. Unlike
  // Update, First accepts an empty condition.
  EXPECT_EQ(*db().First("things", "", {})->Find("note"), Value(std::monostate{}));
}

// The transaction guard: a commit keeps the rows, the destructor rolls an unfinished
// transaction back, a second commit fails, a failed commit keeps nothing, and statements run
// through the guard see their own uncommitted rows.
TEST_P(Orm, TransactionCommitsOrRollsBack) {
  {
    // Each guard lives in a block of its own, so its transaction has ended before the next one
    // begins.
    auto tx = orm::Transaction::Begin(db());
    ASSERT_TRUE(tx) << tx.error().Message();
    ASSERT_TRUE(tx->Create(Things(), {{"name", std::string("kept")}}));
    // Read through the guard, not through db(), because the row is not committed yet.
    EXPECT_EQ(tx->Find("things", "", {})->size(), 1u);
    ASSERT_TRUE(tx->Commit());
    EXPECT_FALSE(tx->Active());
    // Commit ends the guard's transaction for good; a second call reports an error instead of
    // passing silently.
    EXPECT_FALSE(tx->Commit());
  }
  {
    auto tx = orm::Transaction::Begin(db());
    ASSERT_TRUE(tx) << tx.error().Message();
    ASSERT_TRUE(tx->Create(Things(), {{"name", std::string("dropped")}}));
    // Changes the row committed by the first block, so the rollback has to undo an update as well
    // as an insert.
    ASSERT_TRUE(
        tx->Update(Things(), {{"note", std::string("x")}}, "name = ?", {std::string("kept")}));
  }  // not committed: rolled back here
  {
    auto tx = orm::Transaction::Begin(db());
    ASSERT_TRUE(tx) << tx.error().Message();
    ASSERT_TRUE(tx->Create(Things(), {{"name", std::string("explicit")}}));
    ASSERT_TRUE(tx->Rollback());
    // As with Commit, ending a transaction that is already over is an error.
    EXPECT_FALSE(tx->Rollback());
  }
  auto rows = db().Find("things", "", {});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Get<std::string>("name"), "kept");
  // The note set in the second block is gone again. The star unwraps the Result; what remains is
  // the optional, empty for NULL.
  EXPECT_EQ(*(*rows)[0].Get<std::optional<std::string>>("note"), std::nullopt);

  // A failed COMMIT leaves nothing of the transaction behind. SQLite refuses the commit of a
  // transaction whose deferred foreign keys are violated; MySQL's server is simply gone when
  // the connection is killed mid-transaction, which the MariaDB tests cover.
  if (GetParam() == Dialect::kSqlite) {
    ASSERT_TRUE(db().Exec("PRAGMA foreign_keys = ON"));  // per connection: one is idle
    ASSERT_TRUE(db().Exec("CREATE TABLE parent (id integer PRIMARY KEY)"));
    ASSERT_TRUE(
        db().Exec("CREATE TABLE child (id integer PRIMARY KEY, p integer REFERENCES "
                  "parent(id) DEFERRABLE INITIALLY DEFERRED)"));
    auto tx = orm::Transaction::Begin(db());
    ASSERT_TRUE(tx) << tx.error().Message();
    // No parent 99 exists, but the deferred key is checked only at COMMIT, so the insert itself
    // succeeds.
    ASSERT_TRUE(tx->Exec("INSERT INTO child (id, p) VALUES (1, 99)"));
    ASSERT_TRUE(tx->Create(Things(), {{"name", std::string("lost")}}));
    EXPECT_FALSE(tx->Commit());
    // SQLite keeps a transaction open when its COMMIT fails this way. The guard has to roll it
    // back before the connection is used again, or the next two reads could still see its rows.
    EXPECT_FALSE(tx->Active());
    EXPECT_EQ(db().Find("things", "name = ?", {std::string("lost")})->size(), 0u);
    EXPECT_EQ(db().Query("SELECT * FROM child")->size(), 0u);
  }
}

// Typed reads: each kind of value, width and sign checked, NULL through std::optional, and one
// error naming the column for a missing column or a value of another kind.
TEST_P(Orm, TypedReadsCheckKindWidthAndSign) {
  // 2^40 is 1099511627776: too wide for 32 bits but well within 64, so one row serves both the
  // successful reads and the width failure.
  auto id = db().Create(Things(), {{"name", std::string("n")},
                                   {"big", uint64_t{1} << 40},
                                   {"neg", int64_t{-3}},
                                   {"ratio", 0.5}});
  ASSERT_TRUE(id) << id.error().Message();
  auto row = db().First("things", "id = ?", {*id});
  ASSERT_TRUE(row) << row.error().Message();
  // Get checks the value, not the column's declared sign: SQLite delivers id as signed and MySQL
  // delivers big as unsigned, yet both reads succeed because the numbers fit.
  EXPECT_EQ(row->Get<uint64_t>("id"), *id);
  EXPECT_EQ(row->Get<int64_t>("big"), int64_t{1} << 40);
  EXPECT_EQ(row->Get<int64_t>("neg"), -3);
  EXPECT_EQ(row->Get<double>("ratio"), 0.5);
  EXPECT_EQ(row->Get<std::string>("name"), "n");
  EXPECT_EQ(*row->Get<std::optional<std::string>>("note"), std::nullopt);
  EXPECT_EQ(*row->Get<std::optional<int64_t>>("neg"), std::optional<int64_t>(-3));
  // Has to accept both stored forms, with the zone offset on SQLite and without it on MySQL.
  EXPECT_TRUE(row->Get<orm::DateTime>("created_at"));
  // Text renders a number as text, whereas Get<std::string> refuses one, as checked below.
  EXPECT_EQ(*row->Text("neg"), std::optional<std::string>("-3"));
  EXPECT_EQ(*row->Text("note"), std::nullopt);

  // A read that wrongly succeeds gives "<read>", so the comparison fails with a readable message
  // instead of asking a good result for its error.
  auto failure = [](const auto& r) { return r ? std::string("<read>") : r.error().Message(); };
  EXPECT_EQ(failure(row->Get<uint64_t>("neg")), "neg: expected an unsigned 64-bit integer");
  EXPECT_EQ(failure(row->Get<int32_t>("big")), "big: expected a signed 32-bit integer");
  EXPECT_EQ(failure(row->Get<int64_t>("name")), "name: expected a signed 64-bit integer");
  // NULL read into a plain type is an error, never 0; only std::optional accepts it.
  EXPECT_EQ(failure(row->Get<int64_t>("note")), "note: expected a signed 64-bit integer");
  EXPECT_EQ(failure(row->Get<std::string>("neg")), "neg: expected text");
  EXPECT_EQ(failure(row->Get<double>("name")), "name: expected a number");
  // A missing column has its own message, so a misspelt name is not mistaken for NULL or a wrong
  // type.
  EXPECT_EQ(failure(row->Get<int64_t>("no_such_column")), "no_such_column: missing");
  EXPECT_EQ(failure(row->Text("no_such_column")), "no_such_column: missing");
}

TEST_P(Orm, ExecAndQueryReportRows) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(db().Create(Things(), {{"name", std::string("r")}}));
  auto changed =
      db().Exec("UPDATE things SET note = ? WHERE id > ?", {std::string("x"), int64_t{1}});
  ASSERT_TRUE(changed) << changed.error().Message();
  // The ids are 1, 2 and 3, and id > 1 matches two of them.
  EXPECT_EQ(*changed, 2);
  auto rows =
      db().Query("SELECT id, note FROM things WHERE note = ? ORDER BY id", {std::string("x")});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Columns(), (std::vector<std::string>{"id", "note"}));
  EXPECT_EQ((*rows)[0].Find("missing"), nullptr);
  // One statement per call: a second one is refused, not run.
  EXPECT_FALSE(db().Exec("UPDATE things SET note = 'y'; DROP TABLE things"));
  // Both rows still hold "x", so not even the first half of the refused text was run, and the
  // table still exists.
  EXPECT_EQ(db().Find("things", "note = ?", {std::string("x")})->size(), 2u);
}

}  // namespace

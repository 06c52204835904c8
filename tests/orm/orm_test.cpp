// The mapping layer against a real SQLite file and the real MariaDB server: values in and out,
// automatic time stamps, first-row lookup, update, find-or-create and parameter safety.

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
  static const orm::Model kModel = [] {
    auto col = [](std::string name, std::string my, std::string lite, bool notNull = false) {
      Column c;
      c.name = std::move(name);
      c.mysqlType = std::move(my);
      c.sqliteType = std::move(lite);
      c.notNull = notNull;
      return c;
    };
    Column id = col("id", "bigint unsigned", "integer");
    id.primaryKey = true;
    Column created = col("created_at", "datetime(3)", "datetime");
    created.autoTime = Column::AutoTime::kCreate;
    Column updated = col("updated_at", "datetime(3)", "datetime");
    updated.autoTime = Column::AutoTime::kUpdate;
    Column count = col("count", "bigint unsigned", "integer", true);
    count.defaultValue = "0";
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

class Orm : public testing::TestWithParam<Dialect> {
 protected:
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
  const std::string kMaxUint256 =
      "115792089237316195423570985008687907853269984665640564039457584007913129639935";
  ASSERT_EQ(kMaxUint256.size(), 78u);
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
    if (std::string(cases[i].column) == "name") values.clear();
    values.emplace_back(cases[i].column, cases[i].value);
    auto id = db().Create(Things(), values);
    ASSERT_TRUE(id) << "case " << i << ": " << id.error().Message();
    auto row = db().First("things", "id = ?", {*id});
    ASSERT_TRUE(row) << "case " << i << ": " << row.error().Message();
    const Value* got = row->Get(cases[i].column);
    ASSERT_NE(got, nullptr) << "case " << i;
    Value want = cases[i].value;
    // SQLite has signed integers only; MySQL reports UNSIGNED columns as unsigned.
    if (!mysql()) {
      if (const auto* u = std::get_if<uint64_t>(&want)) want = static_cast<int64_t>(*u);
    }
    EXPECT_EQ(*got, want) << "case " << i;
  }
  const std::vector<orm::Row> all = *db().Find("things", "", {});
  EXPECT_EQ(all.size(), std::size(cases));
}

TEST_P(Orm, UnsignedBeyondSignedRangeOnlyOnMysql) {
  const uint64_t kMax = std::numeric_limits<uint64_t>::max();
  auto id = db().Create(Things(), {{"name", std::string("max")}, {"big", kMax}});
  if (!mysql()) {
    ASSERT_FALSE(id);
    EXPECT_NE(id.error().Message().find("does not fit"), std::string::npos);
    return;
  }
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*db().First("things", "id = ?", {*id})->Get("big"), Value(kMax));
}

// The database's column default applies to a column left out of the insert.
TEST_P(Orm, OmittedColumnTakesItsDefault) {
  auto id = db().Create(Things(), {{"name", std::string("x")}});
  ASSERT_TRUE(id) << id.error().Message();
  auto row = db().First("things", "id = ?", {*id});
  ASSERT_TRUE(row);
  const Value want = mysql() ? Value(uint64_t{0}) : Value(int64_t{0});
  EXPECT_EQ(*row->Get("count"), want);
}

std::chrono::system_clock::time_point parseLocal(const std::string& text) {
  std::tm tm{};
  const char* rest = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  EXPECT_NE(rest, nullptr) << text;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Insert fills both time stamps with the local time; update moves only updated_at.
TEST_P(Orm, AutomaticTimeStamps) {
  using namespace std::chrono;
  const auto before = floor<seconds>(system_clock::now());
  auto id = db().Create(Things(), {{"name", std::string("t")}});
  ASSERT_TRUE(id);
  const auto after = system_clock::now();
  auto row = db().First("things", "id = ?", {*id});
  ASSERT_TRUE(row);
  const std::string created = std::get<std::string>(*row->Get("created_at"));
  const std::string updated = std::get<std::string>(*row->Get("updated_at"));
  const std::regex format =
      mysql() ? std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})")
              : std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d*[1-9])?[+-]\d\d:\d\d)");
  EXPECT_TRUE(std::regex_match(created, format)) << created;
  EXPECT_EQ(created, updated);
  EXPECT_GE(parseLocal(created), before);
  EXPECT_LE(parseLocal(created), after);

  // An explicit time stamp is kept as given.
  const std::string given = mysql() ? "2001-02-03 04:05:06.789" : "2001-02-03 04:05:06.789+01:00";
  auto id2 = db().Create(Things(), {{"name", std::string("u")}, {"created_at", given}});
  ASSERT_TRUE(id2);
  EXPECT_EQ(*db().First("things", "id = ?", {*id2})->Get("created_at"), Value(given));

  auto changed =
      db().Update(Things(), {{"note", std::string("n")}, {"created_at", given}}, "id = ?", {*id});
  ASSERT_TRUE(changed) << changed.error().Message();
  EXPECT_EQ(*changed, 1);
  row = db().First("things", "id = ?", {*id});
  EXPECT_EQ(*row->Get("note"), Value(std::string("n")));
  EXPECT_EQ(*row->Get("created_at"), Value(given));
  EXPECT_NE(*row->Get("updated_at"), Value(given));
  EXPECT_GE(parseLocal(std::get<std::string>(*row->Get("updated_at"))), before);
}

TEST_P(Orm, FirstIsLowestIdAndMissingRowIsNotFound) {
  for (const char* name : {"b", "a", "a"}) {
    ASSERT_TRUE(db().Create(Things(), {{"name", std::string(name)}}));
  }
  auto row = db().First("things", "name = ?", {std::string("a")});
  ASSERT_TRUE(row);
  EXPECT_EQ(*row->Get("id"), mysql() ? Value(uint64_t{2}) : Value(int64_t{2}));

  auto none = db().First("things", "name = ?", {std::string("zzz")});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "record not found");
  EXPECT_TRUE(none.error().Is(errors::Kind::kNotFound));

  auto broken = db().First("no_such_table", "", {});
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().Is(errors::Kind::kNotFound));
}

TEST_P(Orm, UpdateAndCreateRefuseWhatIsNotInTheDefinition) {
  ASSERT_TRUE(db().Create(Things(), {{"name", std::string("a")}}));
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
  EXPECT_FALSE(db().Create(Things(), {{"name", std::string("a")}, {"name", std::string("b")}}));
  EXPECT_EQ(*db().First("things", "", {})->Get("note"), Value(std::monostate{}));
}

// Find-or-create inserts once, then updates that same row (matched by the condition and its id).
TEST_P(Orm, FirstOrCreateInsertsThenUpdatesTheSameRow) {
  auto first = db().FirstOrCreate(Things(), "name = ?", {std::string("k")},
                                  {{"name", std::string("k")}, {"count", uint64_t{5}}});
  ASSERT_TRUE(first) << first.error().Message();
  auto second = db().FirstOrCreate(Things(), "name = ?", {std::string("k")},
                                   {{"name", std::string("k")}, {"count", uint64_t{9}}});
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(*first, *second);
  auto rows = db().Find("things", "name = ?", {std::string("k")});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(*(*rows)[0].Get("count"), mysql() ? Value(uint64_t{9}) : Value(int64_t{9}));

  // A read that fails writes nothing.
  auto failed = db().FirstOrCreate(Things(), "no_such_column = ?", {int64_t{1}},
                                   {{"name", std::string("z")}});
  EXPECT_FALSE(failed);
  EXPECT_EQ(db().Find("things", "", {})->size(), 1u);
}

TEST_P(Orm, ExecAndQueryReportRows) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(db().Create(Things(), {{"name", std::string("r")}}));
  auto changed =
      db().Exec("UPDATE things SET note = ? WHERE id > ?", {std::string("x"), int64_t{1}});
  ASSERT_TRUE(changed) << changed.error().Message();
  EXPECT_EQ(*changed, 2);
  auto rows =
      db().Query("SELECT id, note FROM things WHERE note = ? ORDER BY id", {std::string("x")});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Columns(), (std::vector<std::string>{"id", "note"}));
  EXPECT_EQ((*rows)[0].Get("missing"), nullptr);
  // One statement per call: a second one is refused, not run.
  EXPECT_FALSE(db().Exec("UPDATE things SET note = 'y'; DROP TABLE things"));
  EXPECT_EQ(db().Find("things", "note = ?", {std::string("x")})->size(), 2u);
}

}  // namespace

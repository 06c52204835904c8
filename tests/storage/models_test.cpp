// Row mapping of the scanner tables: rows as either database returns them are read, rows with
// values of the wrong kind are refused with the column named.

#include <gtest/gtest.h>

#include "models/holder.hpp"

namespace {

using orm::Value;

// Cell i of the row is the i-th name with the i-th value, so both lists are filled in one pass and
// in the same order.
orm::Row makeRow(std::vector<std::pair<std::string, Value>> cells) {
  auto names = std::make_shared<std::vector<std::string>>();
  std::vector<Value> values;
  for (auto& [name, value] : cells) {
    names->push_back(name);
    values.push_back(value);
  }
  return orm::Row(names, std::move(values));
}

// A row that FromRow accepts. The tests change its cells by position, so the order matters: 0 is
// id, 2 token_type, 4 balance, 7 last_updated and 9 updated_at.
std::vector<std::pair<std::string, Value>> goodSnapshot() {
  return {{"id", uint64_t{3}},
          {"holder_address", std::string("0xA")},
          {"token_type", std::string("YT-A")},
          {"token_address", std::string("0xT")},
          {"balance", std::string("10")},
          {"chain_id", int64_t{97}},
          {"first_seen", int64_t{-5}},
          {"last_updated", int64_t{7}},
          {"created_at", std::monostate{}},
          {"updated_at", std::string("2024-01-02 03:04:05.123")}};
}

TEST(HolderSnapshot, ReadsRowsOfEitherDatabase) {
  auto fromMysql = models::HolderSnapshot::FromRow(makeRow(goodSnapshot()));
  ASSERT_TRUE(fromMysql) << fromMysql.error().Message();
  EXPECT_EQ(fromMysql->ID, 3u);
  EXPECT_EQ(fromMysql->FirstSeen, -5);
  // std::monostate is the null value: the column is present, yet the optional field stays empty.
  EXPECT_FALSE(fromMysql->CreatedAt);
  EXPECT_EQ(fromMysql->UpdatedAt, "2024-01-02 03:04:05.123");

  auto cells = goodSnapshot();
  cells[0].second = int64_t{3};  // SQLite integers are signed
  // Keeps cells 0 to 7, so created_at and updated_at are absent instead of null; both forms must
  // read as empty.
  cells.resize(8);               // a table without time stamps
  auto fromSqlite = models::HolderSnapshot::FromRow(makeRow(cells));
  ASSERT_TRUE(fromSqlite) << fromSqlite.error().Message();
  EXPECT_EQ(fromSqlite->ID, 3u);
  EXPECT_FALSE(fromSqlite->UpdatedAt);
}

// Each case spoils one cell of a fresh good row, so the error can only come from that column. The
// value 2^63 is one more than the largest int64_t, and the text "97" must not be converted to a
// number.
TEST(HolderSnapshot, RefusesValuesOfTheWrongKind) {
  struct Case {
    size_t column;
    Value value;
    const char* message;
  } cases[] = {
      {0, int64_t{-1}, "holder_snapshots.id: expected an unsigned 64-bit integer"},
      {1, std::monostate{}, "holder_snapshots.holder_address: expected text"},
      {4, int64_t{10}, "holder_snapshots.balance: expected text"},
      {5, std::string("97"), "holder_snapshots.chain_id: expected a signed 64-bit integer"},
      {6, uint64_t{1} << 63, "holder_snapshots.first_seen: expected a signed 64-bit integer"},
      {7, 1.5, "holder_snapshots.last_updated: expected a signed 64-bit integer"},
      {9, int64_t{1}, "holder_snapshots.updated_at: expected a date and time"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto cells = goodSnapshot();
    cells[cases[i].column].second = cases[i].value;
    auto s = models::HolderSnapshot::FromRow(makeRow(cells));
    // ASSERT ends the test here, since error() below is meaningful only for a failed result.
    ASSERT_FALSE(s) << "case " << i;
    EXPECT_EQ(s.error().Message(), cases[i].message) << "case " << i;
  }
  auto cells = goodSnapshot();
  // Removes name and value of token_type together. The later cells move up by one, but columns are
  // found by name, so just this one is reported.
  cells.erase(cells.begin() + 2);
  auto missing = models::HolderSnapshot::FromRow(makeRow(cells));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "holder_snapshots.token_type: missing");
}

// Block numbers use the full unsigned range: 2^63 is read back unchanged, while -1 is refused and
// does not wrap to a huge number.
TEST(ScannerState, ReadsAndRefuses) {
  auto ok = models::ScannerState::FromRow(makeRow({{"id", int64_t{1}},
                                                   {"chain_id", int64_t{421614}},
                                                   {"last_scanned_block", uint64_t{1} << 63},
                                                   {"updated_at", std::monostate{}}}));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->LastScannedBlock, uint64_t{1} << 63);
  auto negative = models::ScannerState::FromRow(makeRow(
      {{"id", int64_t{1}}, {"chain_id", int64_t{97}}, {"last_scanned_block", int64_t{-1}}}));
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().Message(),
            "scanner_state.last_scanned_block: expected an unsigned 64-bit integer");
}

}  // namespace

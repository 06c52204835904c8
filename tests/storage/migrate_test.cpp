// Auto-migration of the scanner tables on a real SQLite file and the real MariaDB server: the
// tables as created, a second run that changes nothing, and tables that someone else made first.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "models/holder.hpp"
#include "tests/orm/test_db.hpp"

namespace {

using models::HolderSnapshot;
using models::ScannerState;
using orm::Dialect;
using orm::Value;

// holder_snapshots on MySQL as the migration leaves it, one line per column (see columns());
// `kept` are another tool's columns, which stay between last_updated and the time stamps.
std::vector<std::string> mysqlSnapshotColumns(const std::vector<std::string>& kept = {}) {
  // Types read as MariaDB reports them, with display widths. The last field tells two cases apart:
  // "-" for a NOT NULL column without a default, "NULL" for a nullable column whose default is
  // NULL.
  std::vector<std::string> out{"id bigint(20) unsigned 1 -", "holder_address varchar(42) 1 -",
                               "token_type varchar(50) 1 -", "token_address varchar(42) 1 -",
                               "balance varchar(78) 1 -",    "chain_id bigint(20) 1 -",
                               "first_seen bigint(20) 1 -",  "last_updated bigint(20) 1 -"};
  out.insert(out.end(), kept.begin(), kept.end());
  out.insert(out.end(), {"created_at datetime(3) 0 NULL", "updated_at datetime(3) 0 NULL"});
  return out;
}

// A snapshot of one holder of one token contract, with the token type and the balance given.
HolderSnapshot snapshot(std::string tokenType, std::string balance) {
  HolderSnapshot s;
  s.HolderAddress = "0x52908400098527886E0F7030069857D2E4169EE7";
  s.TokenType = std::move(tokenType);
  s.TokenAddress = "0x8617E340B3D01FA5F11F306F4090FD50E238070D";
  s.Balance = std::move(balance);
  return s;
}

// SetUp opens the database for each test, and the suite runs once per dialect. Schema checks go
// through admin(), the database's own client, so they do not rest on the ORM they examine.
class Migrate : public testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    t_ = testdb::Open(GetParam());
    ASSERT_TRUE(t_);
  }
  bool mysql() const { return GetParam() == Dialect::kMysql; }
  orm::DB& db() { return *t_->db; }

  errors::Result<void> migrate() {
    // The order matters to FirstFailingStatementEndsTheMigration, which expects scanner_state not
    // to exist when holder_snapshots fails.
    const orm::Model* models[] = {&HolderSnapshot::Schema(), &ScannerState::Schema()};
    return db().AutoMigrate(models);
  }

  // Runs SQL with the database's own client; the test fails when it fails.
  std::string admin(const std::string& sql) {
    auto r = t_->Admin(sql);
    EXPECT_EQ(r.status, 0) << sql << "\n" << r.err;
    return r.out;
  }

  // One line per column: name, type, NOT NULL (1/0) and default ("-" for none).
  std::vector<std::string> columns(const std::string& table) {
    // Rows follow the table's column order, so a test can pick a column by position, as at(2) for
    // token_type. DATABASE() keeps out tables of the same name in other databases on the server.
    const std::string sql =
        mysql() ? "SELECT CONCAT_WS(' ', column_name, column_type, IF(is_nullable = 'NO', 1, 0), "
                  "IFNULL(column_default, '-')) FROM information_schema.columns WHERE "
                  "table_schema = DATABASE() AND table_name = '" +
                      table + "' ORDER BY ordinal_position"
                : "SELECT name || ' ' || type || ' ' || `notnull` || ' ' || "
                  "ifnull(dflt_value, '-') FROM pragma_table_info('" +
                      table + "') ORDER BY cid";
    return testsupport::Lines(admin(sql));
  }

  // Index name -> "unique columns" such as "1 chain_id" (primary keys left out).
  std::map<std::string, std::string> indexes(const std::string& table) {
    // On MySQL the columns are listed by their place in the index, since (token_type,
    // last_updated) and its reverse are different indexes. SQLite needs no filter for the primary
    // key: an integer primary key is the rowid itself and has no entry in the index list.
    const std::string sql =
        mysql() ? "SELECT index_name, IF(non_unique = 0, 1, 0), GROUP_CONCAT(column_name ORDER "
                  "BY seq_in_index) FROM information_schema.statistics WHERE table_schema = "
                  "DATABASE() AND table_name = '" +
                      table + "' AND index_name <> 'PRIMARY' GROUP BY index_name, non_unique"
                : "SELECT il.name, il.`unique`, group_concat(ii.name, ',') FROM "
                  "pragma_index_list('" +
                      table +
                      "') il JOIN pragma_index_info(il.name) ii GROUP BY il.name "
                      "ORDER BY il.name";
    std::map<std::string, std::string> out;
    // Each line holds name, unique flag and columns, split by tabs: name idx_note, flag 0 and
    // column note become the entry idx_note with the value "0 note".
    for (const auto& line : testsupport::Lines(admin(sql))) {
      const auto tab1 = line.find('\t');
      const auto tab2 = line.find('\t', tab1 + 1);
      out[line.substr(0, tab1)] =
          line.substr(tab1 + 1, tab2 - tab1 - 1) + " " + line.substr(tab2 + 1);
    }
    return out;
  }

  std::string schema() {
    // The full DDL text, compared before and after a run to detect a change. On MySQL both tables
    // must exist, or the client fails and the test with it. SHOW CREATE TABLE also prints the next
    // AUTO_INCREMENT value once rows exist, so a comparison must not span an insert.
    return mysql() ? admin("SHOW CREATE TABLE holder_snapshots; SHOW CREATE TABLE scanner_state")
                   : admin("SELECT type, name, sql FROM sqlite_master ORDER BY name");
  }

  // Reads through the ORM, so it exercises FromRow as well. A row that cannot be converted fails
  // the test and is left out; a failed query fails it too and gives an empty list.
  std::vector<HolderSnapshot> snapshots() {
    std::vector<HolderSnapshot> out;
    auto rows = db().Find(HolderSnapshot::TableName(), "", {});
    EXPECT_TRUE(rows) << rows.error().Message();
    if (!rows) return out;
    for (const auto& row : *rows) {
      auto s = HolderSnapshot::FromRow(row);
      EXPECT_TRUE(s) << s.error().Message();
      if (s) out.push_back(*s);
    }
    return out;
  }

  std::unique_ptr<testdb::TestDb> t_;
};

INSTANTIATE_TEST_SUITE_P(Both, Migrate, testing::Values(Dialect::kSqlite, Dialect::kMysql),
                         testdb::Name);

TEST_P(Migrate, CreatesBothTablesThenChangesNothing) {
  auto first = migrate();
  ASSERT_TRUE(first) << first.error().Message();
  if (mysql()) {
    EXPECT_EQ(columns("holder_snapshots"), mysqlSnapshotColumns());
    EXPECT_EQ(columns("scanner_state"),
              (std::vector<std::string>{"id bigint(20) unsigned 1 -", "chain_id bigint(20) 1 -",
                                        "last_scanned_block bigint(20) unsigned 1 0",
                                        "updated_at datetime(3) 0 NULL"}));
    // columns() does not show auto-increment, so it is looked for in the DDL.
    EXPECT_NE(admin("SHOW CREATE TABLE holder_snapshots").find("AUTO_INCREMENT"),
              std::string::npos);
  } else {
    // SQLite keeps the text of each CREATE statement, so this pins the exact SQL. The filter drops
    // sqlite_sequence, which AUTOINCREMENT brings along, and rowid order puts each table before
    // its indexes.
    EXPECT_EQ(admin("SELECT sql FROM sqlite_master WHERE name NOT LIKE 'sqlite%' ORDER BY rowid"),
              "CREATE TABLE `holder_snapshots` (`id` integer PRIMARY KEY AUTOINCREMENT,"
              "`holder_address` text NOT NULL,`token_type` text NOT NULL,`token_address` text NOT "
              "NULL,`balance` varchar(78) NOT NULL,`chain_id` integer NOT NULL,`first_seen` "
              "integer NOT NULL,`last_updated` integer NOT NULL,`created_at` datetime,"
              "`updated_at` datetime)\n"
              "CREATE INDEX `idx_holder_token` ON `holder_snapshots`(`holder_address`,"
              "`token_type`)\n"
              "CREATE INDEX `idx_token_time` ON `holder_snapshots`(`token_type`,`last_updated`)\n"
              "CREATE TABLE `scanner_state` (`id` integer PRIMARY KEY AUTOINCREMENT,`chain_id` "
              "integer NOT NULL,`last_scanned_block` integer NOT NULL DEFAULT 0,`updated_at` "
              "datetime)\n"
              "CREATE UNIQUE INDEX `idx_scanner_state_chain_id` ON `scanner_state`(`chain_id`)\n");
  }
  EXPECT_EQ(indexes("holder_snapshots"),
            (std::map<std::string, std::string>{{"idx_holder_token", "0 holder_address,token_type"},
                                                {"idx_token_time", "0 token_type,last_updated"}}));
  EXPECT_EQ(indexes("scanner_state"),
            (std::map<std::string, std::string>{{"idx_scanner_state_chain_id", "1 chain_id"}}));

  const std::string before = schema();
  // Emptied between the runs, so the entries checked below come from the second migration and not
  // from the first, which had to create tables.
  t_->log.Clear();
  auto second = migrate();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(schema(), before);
  for (const auto& entry : t_->log.Entries()) {
    // The "m" ends the colour code printed before a statement, so this looks for SQL that begins
    // with SELECT; a CREATE, ALTER or DROP fails the test.
    EXPECT_NE(entry.find("m SELECT "), std::string::npos) << "only inspection expected: " << entry;
  }
}

TEST_P(Migrate, MissingTimeStampsAreAddedAllowingNullAndRowsKept) {
  const std::string type = mysql() ? "varchar(42)" : "text";
  admin("CREATE TABLE holder_snapshots (id " +
        std::string(mysql() ? "bigint unsigned AUTO_INCREMENT PRIMARY KEY"
                            : "integer PRIMARY KEY AUTOINCREMENT") +
        ", holder_address " + type + " NOT NULL, token_type " + type + " NOT NULL, token_address " +
        type +
        " NOT NULL, balance varchar(78) NOT NULL, chain_id bigint NOT NULL, first_seen bigint "
        "NOT NULL, last_updated bigint NOT NULL);"
        "INSERT INTO holder_snapshots (holder_address, token_type, token_address, balance, "
        "chain_id, first_seen, last_updated) VALUES ('0xA', 'YT-A', '0xT', '5', 97, 1, 2), "
        "('0xB', 'ytLP', '0xL', '6', 97, 3, 4)");
  auto r = migrate();
  ASSERT_TRUE(r) << r.error().Message();
  auto rows = snapshots();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].HolderAddress, "0xA");
  EXPECT_EQ(rows[1].Balance, "6");
  // The table was made without created_at and updated_at, so the old rows hold NULL in the added
  // columns, which FromRow turns into empty optionals.
  EXPECT_FALSE(rows[0].CreatedAt);
  EXPECT_FALSE(rows[0].UpdatedAt);

  // The caller names just the balance; Update itself sets updated_at, on the matching row alone,
  // and does not fill in created_at.
  ASSERT_TRUE(db().Update(HolderSnapshot::Schema(), {{"balance", std::string("7")}}, "id = ?",
                          {rows[0].ID}));
  rows = snapshots();
  EXPECT_FALSE(rows[0].CreatedAt);
  EXPECT_TRUE(rows[0].UpdatedAt);
  EXPECT_FALSE(rows[1].UpdatedAt);
}

TEST_P(Migrate, ExistingIndexOfTheSameNameIsLeftAlone) {
  ASSERT_TRUE(migrate());
  // MySQL names an index within its table and needs ON; in SQLite index names span the database.
  // The new index covers chain_id instead of (token_type, last_updated), so its survival shows
  // that the migration goes by the name and does not correct the columns.
  admin("DROP INDEX idx_token_time" + std::string(mysql() ? " ON holder_snapshots" : "") +
        "; CREATE INDEX idx_token_time ON holder_snapshots (chain_id)");
  ASSERT_TRUE(migrate());
  EXPECT_EQ(indexes("holder_snapshots").at("idx_token_time"), "0 chain_id");
}

// A holder_snapshots made earlier by another tool, with other column types, a column that
// forbids NULL, an extra column with its own index, and a deleted row: every row and the extra
// column survive, the columns take the defined types, and ids are not reused.
TEST_P(Migrate, ForeignTableKeepsRowsExtraColumnsAndIds) {
  // The MySQL table differs from the model in several ways: wider address, type and balance
  // columns, a narrower chain_id (int for bigint), a column comment, and a created_at that forbids
  // NULL.
  if (mysql()) {
    admin(
        "CREATE TABLE holder_snapshots (id bigint unsigned AUTO_INCREMENT PRIMARY KEY, "
        "holder_address varchar(64) NOT NULL, token_type varchar(60) NOT NULL, token_address "
        "varchar(42) NOT NULL, balance varchar(100) NOT NULL, chain_id int NOT NULL, first_seen "
        "bigint NOT NULL, last_updated bigint NOT NULL COMMENT 'unix seconds', note varchar(20) "
        "DEFAULT 'n/a', created_at datetime NOT NULL DEFAULT CURRENT_TIMESTAMP, KEY idx_note "
        "(note))");
  } else {
    // On SQLite the declared types differ: varchar(64) where the model has text, text where it has
    // varchar(78), bigint where it has integer.
    admin(
        "CREATE TABLE holder_snapshots (id integer PRIMARY KEY AUTOINCREMENT, holder_address "
        "varchar(64) NOT NULL, token_type varchar(60) NOT NULL, token_address text NOT NULL, "
        "balance text NOT NULL, chain_id bigint NOT NULL, first_seen bigint NOT NULL, "
        "last_updated bigint NOT NULL, note text DEFAULT 'n/a', created_at datetime NOT NULL "
        "DEFAULT CURRENT_TIMESTAMP); CREATE INDEX idx_note ON holder_snapshots (note)");
  }
  // Three rows take ids 1 to 3 and the last is deleted, so the counter is ahead of the highest id
  // left. The second note is an explicit NULL, which must stay NULL and not turn into the default
  // 'n/a'.
  admin(
      "INSERT INTO holder_snapshots (holder_address, token_type, token_address, balance, "
      "chain_id, first_seen, last_updated, note) VALUES "
      "('0xA', 'YT-A', '0xT', '1', 97, 10, 20, 'first'), ('0xB', 'YT-B', '0xU', '2', 97, 11, 21, "
      "NULL), ('0xC', 'YT-C', '0xV', '3', 97, 12, 22, 'gone'); DELETE FROM holder_snapshots "
      "WHERE holder_address = '0xC'");

  auto r = migrate();
  ASSERT_TRUE(r) << r.error().Message();

  if (mysql()) {
    EXPECT_EQ(columns("holder_snapshots"), mysqlSnapshotColumns({"note varchar(20) 0 'n/a'"}));
    // The migrated column carries no comment, so 'unix seconds' is gone; the client prints the
    // empty comment as an empty line.
    EXPECT_EQ(admin("SELECT column_comment FROM information_schema.columns WHERE table_schema = "
                    "DATABASE() AND column_name = 'last_updated'"),
              "\n");
  } else {
    // SQLite reports its standard type names in capitals.
    EXPECT_EQ(columns("holder_snapshots"),
              (std::vector<std::string>{
                  "id INTEGER 0 -", "holder_address TEXT 1 -", "token_type TEXT 1 -",
                  "token_address TEXT 1 -", "balance varchar(78) 1 -", "chain_id INTEGER 1 -",
                  "first_seen INTEGER 1 -", "last_updated INTEGER 1 -", "note TEXT 0 'n/a'",
                  "created_at datetime 0 -", "updated_at datetime 0 -"}));
  }
  EXPECT_EQ(indexes("holder_snapshots"),
            (std::map<std::string, std::string>{{"idx_holder_token", "0 holder_address,token_type"},
                                                {"idx_note", "0 note"},
                                                {"idx_token_time", "0 token_type,last_updated"}}));
  // The clients print NULL differently: MySQL's writes the word, SQLite's leaves the field empty,
  // so row 2 ends in a bare tab there.
  EXPECT_EQ(admin("SELECT id, holder_address, token_type, balance, chain_id, first_seen, "
                  "last_updated, note FROM holder_snapshots ORDER BY id"),
            mysql() ? "1\t0xA\tYT-A\t1\t97\t10\t20\tfirst\n2\t0xB\tYT-B\t2\t97\t11\t21\tNULL\n"
                    : "1\t0xA\tYT-A\t1\t97\t10\t20\tfirst\n2\t0xB\tYT-B\t2\t97\t11\t21\t\n");
  // The times that the old default filled in must outlive the change of created_at to a nullable
  // column.
  EXPECT_EQ(admin("SELECT COUNT(*) FROM holder_snapshots WHERE created_at IS NULL"), "0\n");

  HolderSnapshot fresh;
  fresh.HolderAddress = "0xD";
  fresh.TokenType = "YT-A";
  fresh.TokenAddress = "0xT";
  fresh.Balance = "4";
  fresh.ChainID = 97;
  auto id = db().Create(HolderSnapshot::Schema(), fresh.ToValues());
  ASSERT_TRUE(id) << id.error().Message();
  // The highest id left is 2, so a counter worked out from the rows would give 3. SQLite has no
  // statement that changes a column's type, and a table rebuilt for that must carry its
  // AUTOINCREMENT counter of 3 along to reach 4.
  EXPECT_EQ(*id, 4u) << "the id of the deleted row is not used again";

  const std::string after = schema();
  ASSERT_TRUE(migrate());
  EXPECT_EQ(schema(), after);
}

// A progress table made by another tool without a NOT NULL column: the column is added and the
// existing rows take the type's zero value, as MySQL does for such a column.
TEST_P(Migrate, MissingRequiredColumnIsAddedWithZeroForExistingRows) {
  // chain_id is missing here. There is just one row because chain_id also gets a unique index: two
  // rows both filled with 0 would clash.
  admin("CREATE TABLE scanner_state (id " +
        std::string(mysql() ? "bigint unsigned AUTO_INCREMENT PRIMARY KEY"
                            : "integer PRIMARY KEY AUTOINCREMENT") +
        ", last_scanned_block bigint unsigned NOT NULL DEFAULT 0); INSERT INTO scanner_state "
        "(last_scanned_block) VALUES (77)");
  auto r = migrate();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(admin("SELECT chain_id, last_scanned_block FROM scanner_state"), "0\t77\n");
}

TEST_P(Migrate, TokenTypeOfSixtyCharactersFitsOnlyOnSqlite) {
  ASSERT_TRUE(migrate());
  // token_type is varchar(50) on MySQL, which rejects 60 characters here instead of cutting them;
  // on SQLite it is text, with no declared length.
  const HolderSnapshot s = snapshot(std::string(60, 'T'), "1");
  auto id = db().Create(HolderSnapshot::Schema(), s.ToValues());
  if (mysql()) {
    ASSERT_FALSE(id);
    EXPECT_NE(id.error().Message().find("Data too long for column 'token_type'"), std::string::npos)
        << id.error().Message();
    return;
  }
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(snapshots().at(0).TokenType, s.TokenType);
}

TEST_P(Migrate, SnapshotRoundTripWithTheLargestBalance) {
  ASSERT_TRUE(migrate());
  // The balance is 2^256 - 1, the largest unsigned 256-bit number. Its 78 digits exactly fill
  // varchar(78).
  HolderSnapshot s = snapshot(
      "ytLP", "115792089237316195423570985008687907853269984665640564039457584007913129639935");
  s.ChainID = 421614;
  // A negative value shows that the column and the conversion back are signed.
  s.FirstSeen = -1;
  s.LastUpdated = 1700000000;
  auto id = db().Create(HolderSnapshot::Schema(), s.ToValues());
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, 1u) << "the database assigns the id";
  auto back = snapshots();
  ASSERT_EQ(back.size(), 1u);
  const HolderSnapshot& b = back[0];
  EXPECT_EQ(b.ID, *id);
  // Compares the fields that the caller set. The id and the time stamps are assigned on insert, so
  // s does not hold them and they are checked separately.
  EXPECT_EQ(std::tie(b.HolderAddress, b.TokenType, b.TokenAddress, b.Balance, b.ChainID,
                     b.FirstSeen, b.LastUpdated),
            std::tie(s.HolderAddress, s.TokenType, s.TokenAddress, s.Balance, s.ChainID,
                     s.FirstSeen, s.LastUpdated));
  EXPECT_TRUE(b.CreatedAt);
  EXPECT_EQ(b.CreatedAt, b.UpdatedAt);
}

TEST_P(Migrate, ProgressRowWithoutBlockStoresZero) {
  ASSERT_TRUE(migrate());
  // last_scanned_block is not among the values, so the 0 comes from the column's default;
  // updated_at is filled in without being named.
  auto id = db().Create(ScannerState::Schema(), {{"chain_id", int64_t{97}}});
  ASSERT_TRUE(id) << id.error().Message();
  auto row = db().First(ScannerState::TableName(), "chain_id = ?", {int64_t{97}});
  ASSERT_TRUE(row);
  auto state = ScannerState::FromRow(*row);
  ASSERT_TRUE(state) << state.error().Message();
  EXPECT_EQ(state->LastScannedBlock, 0u);
  EXPECT_EQ(state->ID, *id);
  EXPECT_TRUE(state->UpdatedAt);
  // The unique index keeps one row per chain.
  EXPECT_FALSE(db().Create(ScannerState::Schema(), {{"chain_id", int64_t{97}}}));
}

// ---------------------------------------------------------------------------------------------
// MySQL only

class MigrateMysql : public Migrate {};
// A suite of its own, because GoogleTest runs every test of a suite with each value it is
// instantiated with: under Migrate these would also run on SQLite. The tests of Migrate are not
// repeated under this name.
INSTANTIATE_TEST_SUITE_P(Only, MigrateMysql, testing::Values(Dialect::kMysql), testdb::Name);

TEST_P(MigrateMysql, WiderTokenTypeIsNarrowed) {
  // Apart from token_type, varchar(100) here, the columns already have the model's types. The
  // stored "YT-A" fits varchar(50), so the narrowing can go through.
  admin(
      "CREATE TABLE holder_snapshots (id bigint unsigned AUTO_INCREMENT PRIMARY KEY, "
      "holder_address varchar(42) NOT NULL, token_type varchar(100) NOT NULL, token_address "
      "varchar(42) NOT NULL, balance varchar(78) NOT NULL, chain_id bigint NOT NULL, first_seen "
      "bigint NOT NULL, last_updated bigint NOT NULL, created_at datetime(3) NULL, updated_at "
      "datetime(3) NULL); INSERT INTO holder_snapshots (holder_address, token_type, "
      "token_address, balance, chain_id, first_seen, last_updated) VALUES "
      "('0xA', 'YT-A', '0xT', '1', 97, 1, 2)");
  ASSERT_TRUE(migrate());
  EXPECT_EQ(columns("holder_snapshots").at(2), "token_type varchar(50) 1 -");
  EXPECT_EQ(snapshots().at(0).TokenType, "YT-A");
}

// A value that does not fit the narrower column fails that statement; the migration stops there
// (scanner_state is not created) and nothing is lost.
TEST_P(MigrateMysql, FirstFailingStatementEndsTheMigration) {
  // The 60 characters cannot fit varchar(50). The table also lacks balance, chain_id and the other
  // later columns, so the column count shows whether the migration went on after the failure.
  admin(
      "CREATE TABLE holder_snapshots (id bigint unsigned AUTO_INCREMENT PRIMARY KEY, "
      "holder_address varchar(42) NOT NULL, token_type varchar(100) NOT NULL); INSERT INTO "
      "holder_snapshots (holder_address, token_type) VALUES ('0xA', REPEAT('T', 60))");
  auto r = migrate();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("token_type"), std::string::npos) << r.error().Message();
  // Still 60: the value was neither cut to 50 nor removed.
  EXPECT_EQ(admin("SELECT LENGTH(token_type) FROM holder_snapshots"), "60\n");
  EXPECT_EQ(admin("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = "
                  "DATABASE() AND table_name = 'scanner_state'"),
            "0\n");
  EXPECT_EQ(columns("holder_snapshots").size(), 3u) << "later columns are not added";
}

TEST_P(MigrateMysql, StrayUniqueIndexOnChainIdIsReplaced) {
  // Three indexes touch chain_id. uni_scanner_state_chain_id is unique on that column alone and
  // gives way to the model's own index; pair is unique but spans two columns and plain is not
  // unique, so both stay.
  admin(
      "CREATE TABLE scanner_state (id bigint unsigned AUTO_INCREMENT PRIMARY KEY, chain_id "
      "bigint NOT NULL, last_scanned_block bigint unsigned NOT NULL DEFAULT 0, updated_at "
      "datetime(3) NULL, UNIQUE KEY uni_scanner_state_chain_id (chain_id), UNIQUE KEY pair "
      "(chain_id, last_scanned_block), KEY plain (chain_id)); INSERT INTO scanner_state "
      "(chain_id, last_scanned_block) VALUES (97, 5)");
  ASSERT_TRUE(migrate());
  EXPECT_EQ(indexes("scanner_state"),
            (std::map<std::string, std::string>{{"idx_scanner_state_chain_id", "1 chain_id"},
                                                {"pair", "1 chain_id,last_scanned_block"},
                                                {"plain", "0 chain_id"}}));
  EXPECT_EQ(admin("SELECT chain_id, last_scanned_block FROM scanner_state"), "97\t5\n");
}

}  // namespace

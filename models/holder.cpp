/*
 * Describes the tables to the ORM as columns and indexes, and turns rows into structs and structs
 * into column values. Small helpers build the columns and read them back; the schemas and the
 * FromRow methods are put together from these. A column name links the parts by plain text, so a
 * rename has to reach the schema, the reader and the writer together. Each schema is built on
 * first use and kept for the rest of the program, which lets AllModels hand out plain pointers.
 * The ChainTables entries have a schema only, with no row conversion here.
 */
#include "models/holder.hpp"

namespace models {
namespace {

using orm::Column;

// The key column of each table below. SQLite makes a primary key an alias of its rowid, and so
// assigns it by itself, only when the declared type is exactly "integer"; a type such as "bigint"
// would lose that.
Column identity() {
  Column c;
  c.name = "id";
  c.mysqlType = "bigint unsigned";
  c.sqliteType = "integer";
  c.primaryKey = true;
  return c;
}

// A NOT NULL column without a default, so an insert has to supply it unless the caller adds a
// default afterwards. The two types are the declarations for MySQL and SQLite, in that order; both
// are strings, so swapping them still compiles.
Column required(std::string name, std::string mysqlType, std::string sqliteType) {
  Column c;
  c.name = std::move(name);
  c.mysqlType = std::move(mysqlType);
  c.sqliteType = std::move(sqliteType);
  c.notNull = true;
  return c;
}

// Leaves notNull untouched, unlike required(), which matches optionalTime() reading NULL as no
// time. In MySQL, datetime(3) keeps milliseconds, where a plain datetime would drop the fraction.
Column timeStamp(std::string name, Column::AutoTime autoTime) {
  Column c;
  c.name = std::move(name);
  c.mysqlType = "datetime(3)";
  c.sqliteType = "datetime";
  c.autoTime = autoTime;
  return c;
}

// Takes the column by value and returns the changed copy, so it can wrap required() inside a
// column list. The value is SQL text: a string default brings its own quotes, as in '', while a
// number is a bare 0.
Column withDefault(Column c, std::string value) {
  c.defaultValue = std::move(value);
  return c;
}

// Reads one column as T; errors name the table and the column ("holder_snapshots.id: ...").
template <typename T>
errors::Result<T> column(std::string_view table, const orm::Row& row, std::string_view name) {
  // T decides what the row may hold: a caller that accepts NULL asks for a std::optional, as
  // optionalTime() does.
  auto v = row.Get<T>(name);
  if (!v) return errors::Wrap(std::string(table) + ".", v.error());
  return v;
}

// A time stamp: absent or NULL is none; anything but text is an error.
errors::Result<std::optional<std::string>> optionalTime(std::string_view table, const orm::Row& row,
                                                        std::string_view name) {
  // Absence is settled before the read, so column() below meets only a NULL or a stored value.
  if (row.Find(name) == nullptr) return std::optional<std::string>();
  auto v = column<std::optional<orm::DateTime>>(table, row, name);
  if (!v) return std::unexpected(v.error());
  // Two layers are unpacked here: the test of v above was for a failed read, while *v is the
  // optional inside it, empty for NULL. Only after both is it valid to take the text.
  if (!*v) return std::optional<std::string>();
  return std::optional<std::string>(std::move((*v)->text));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// HolderSnapshot

std::string_view HolderSnapshot::TableName() {
  // Views a string literal, so the result stays valid for the whole run.
  return "holder_snapshots";
}

const orm::Model& HolderSnapshot::Schema() {
  // A function-local static is built once, even when several threads make the first call, and the
  // returned reference stays valid until the program ends. The index lists repeat column names
  // from the list above them, so both must change together.
  static const orm::Model kModel{
      std::string(TableName()),
      {
          identity(),
          required("holder_address", "varchar(42)", "text"),
          required("token_type", "varchar(50)", "text"),
          required("token_address", "varchar(42)", "text"),
          required("balance", "varchar(78)", "varchar(78)"),
          required("chain_id", "bigint", "integer"),
          required("first_seen", "bigint", "integer"),
          required("last_updated", "bigint", "integer"),
          timeStamp("created_at", Column::AutoTime::kCreate),
          timeStamp("updated_at", Column::AutoTime::kUpdate),
      },
      {
          {"idx_holder_token", false, {"holder_address", "token_type"}},
          {"idx_token_time", false, {"token_type", "last_updated"}},
      },
  };
  return kModel;
}

// Reads all columns first and checks them afterwards in the same order. When several are bad, the
// earliest check decides the error: with both id and balance unreadable, the caller hears about
// id. No partly filled snapshot is returned.
errors::Result<HolderSnapshot> HolderSnapshot::FromRow(const orm::Row& row) {
  // Used for error texts only; it repeats the literal in TableName(), so a renamed table needs
  // both changed.
  constexpr std::string_view kTable = "holder_snapshots";
  HolderSnapshot s;
  auto id = column<uint64_t>(kTable, row, "id");
  auto holder = column<std::string>(kTable, row, "holder_address");
  auto tokenType = column<std::string>(kTable, row, "token_type");
  auto tokenAddress = column<std::string>(kTable, row, "token_address");
  auto balance = column<std::string>(kTable, row, "balance");
  auto chain = column<int64_t>(kTable, row, "chain_id");
  auto firstSeen = column<int64_t>(kTable, row, "first_seen");
  auto lastUpdated = column<int64_t>(kTable, row, "last_updated");
  auto createdAt = optionalTime(kTable, row, "created_at");
  auto updatedAt = optionalTime(kTable, row, "updated_at");
  if (!id) return std::unexpected(id.error());
  if (!holder) return std::unexpected(holder.error());
  if (!tokenType) return std::unexpected(tokenType.error());
  if (!tokenAddress) return std::unexpected(tokenAddress.error());
  if (!balance) return std::unexpected(balance.error());
  if (!chain) return std::unexpected(chain.error());
  if (!firstSeen) return std::unexpected(firstSeen.error());
  if (!lastUpdated) return std::unexpected(lastUpdated.error());
  if (!createdAt) return std::unexpected(createdAt.error());
  if (!updatedAt) return std::unexpected(updatedAt.error());
  // From here each result is known to hold a value, which makes the dereferences valid. The
  // strings are moved out, so the locals must not be read again.
  s.ID = *id;
  s.HolderAddress = std::move(*holder);
  s.TokenType = std::move(*tokenType);
  s.TokenAddress = std::move(*tokenAddress);
  // The balance stays text all the way, from its varchar column to this field, so no numeric type
  // limits its size.
  s.Balance = std::move(*balance);
  s.ChainID = *chain;
  s.FirstSeen = *firstSeen;
  s.LastUpdated = *lastUpdated;
  s.CreatedAt = std::move(*createdAt);
  s.UpdatedAt = std::move(*updatedAt);
  return s;
}

// Leaves out what is not set instead of writing zero or NULL for it. A snapshot with ID 0 and no
// times gives seven entries; one with an ID and both times gives ten.
orm::Values HolderSnapshot::ToValues() const {
  orm::Values v;
  // An ID of 0 means that the row has no key yet; sending it would name 0 as the key.
  if (ID != 0) v.emplace_back("id", ID);
  v.emplace_back("holder_address", HolderAddress);
  v.emplace_back("token_type", TokenType);
  v.emplace_back("token_address", TokenAddress);
  v.emplace_back("balance", Balance);
  v.emplace_back("chain_id", ChainID);
  v.emplace_back("first_seen", FirstSeen);
  v.emplace_back("last_updated", LastUpdated);
  // An empty time adds no entry, so the statement built from these values does not mention the
  // column.
  if (CreatedAt) v.emplace_back("created_at", *CreatedAt);
  if (UpdatedAt) v.emplace_back("updated_at", *UpdatedAt);
  return v;
}

// ---------------------------------------------------------------------------------------------
// ScannerState

std::string_view ScannerState::TableName() {
  return "scanner_state";
}

const orm::Model& ScannerState::Schema() {
  // The lambda runs once, during the first call, and gives room to finish a column before the
  // model's braced list uses it. The same holds for ScannerLease::Schema().
  static const orm::Model kModel = [] {
    Column lastBlock = required("last_scanned_block", "bigint unsigned", "integer");
    lastBlock.defaultValue = "0";
    return orm::Model{
        std::string(TableName()),
        {
            identity(),
            required("chain_id", "bigint", "integer"),
            lastBlock,
            timeStamp("updated_at", Column::AutoTime::kUpdate),
        },
        {
            {"idx_scanner_state_chain_id", true, {"chain_id"}},
        },
    };
  }();
  return kModel;
}

// The types follow the schema: uint64_t for the "bigint unsigned" columns, int64_t for plain
// "bigint". Only updated_at may be missing or NULL; the other columns must be readable or the
// whole row is refused.
errors::Result<ScannerState> ScannerState::FromRow(const orm::Row& row) {
  constexpr std::string_view kTable = "scanner_state";
  auto id = column<uint64_t>(kTable, row, "id");
  auto chain = column<int64_t>(kTable, row, "chain_id");
  auto block = column<uint64_t>(kTable, row, "last_scanned_block");
  auto updatedAt = optionalTime(kTable, row, "updated_at");
  if (!id) return std::unexpected(id.error());
  if (!chain) return std::unexpected(chain.error());
  if (!block) return std::unexpected(block.error());
  if (!updatedAt) return std::unexpected(updatedAt.error());
  ScannerState s;
  s.ID = *id;
  s.ChainID = *chain;
  s.LastScannedBlock = *block;
  s.UpdatedAt = std::move(*updatedAt);
  return s;
}

// Block 0 is a real value and is written like any other; only ID treats 0 as unset. A new state
// without a time therefore gives two entries, chain_id and last_scanned_block.
orm::Values ScannerState::ToValues() const {
  orm::Values v;
  if (ID != 0) v.emplace_back("id", ID);
  v.emplace_back("chain_id", ChainID);
  v.emplace_back("last_scanned_block", LastScannedBlock);
  if (UpdatedAt) v.emplace_back("updated_at", *UpdatedAt);
  return v;
}

// ---------------------------------------------------------------------------------------------
// ScannerLease

std::string_view ScannerLease::TableName() {
  return "scanner_leases";
}

const orm::Model& ScannerLease::Schema() {
  // Of the required columns only holder_ns and renewals have defaults. For holder_ns this matters
  // when the column is added to an existing table: SQLite refuses a new NOT NULL column there
  // unless it has a default that is not NULL.
  static const orm::Model kModel = [] {
    Column renewals = required("renewals", "bigint unsigned", "integer");
    renewals.defaultValue = "0";
    return orm::Model{
        std::string(TableName()),
        {
            identity(),
            required("chain_id", "bigint", "integer"),
            required("instance_id", "varchar(64)", "text"),
            required("holder_host", "varchar(255)", "text"),
            required("holder_pid", "bigint", "integer"),
            withDefault(required("holder_ns", "varchar(128)", "text"), "''"),
            required("expires_at", "bigint", "integer"),
            renewals,
            timeStamp("updated_at", Column::AutoTime::kUpdate),
        },
        {
            {"idx_scanner_leases_chain_id", true, {"chain_id"}},
        },
    };
  }();
  return kModel;
}

// Works like the other readers, with one exception: holder_ns takes no part in the checks below,
// so it cannot make the row fail.
errors::Result<ScannerLease> ScannerLease::FromRow(const orm::Row& row) {
  constexpr std::string_view kTable = "scanner_leases";
  auto id = column<uint64_t>(kTable, row, "id");
  auto chain = column<int64_t>(kTable, row, "chain_id");
  auto instance = column<std::string>(kTable, row, "instance_id");
  auto host = column<std::string>(kTable, row, "holder_host");
  auto pid = column<int64_t>(kTable, row, "holder_pid");
  // Absent from rows of a table that the migration could not extend: taken as empty.
  std::string ns;
  // Bypasses column() on purpose of the fallback: a value that cannot be read as a string also
  // ends up empty, and no error is reported for it.
  if (row.Find("holder_ns") != nullptr) ns = row.Get<std::string>("holder_ns").value_or("");
  auto expires = column<int64_t>(kTable, row, "expires_at");
  auto renewals = column<uint64_t>(kTable, row, "renewals");
  auto updatedAt = optionalTime(kTable, row, "updated_at");
  if (!id) return std::unexpected(id.error());
  if (!chain) return std::unexpected(chain.error());
  if (!instance) return std::unexpected(instance.error());
  if (!host) return std::unexpected(host.error());
  if (!pid) return std::unexpected(pid.error());
  if (!expires) return std::unexpected(expires.error());
  if (!renewals) return std::unexpected(renewals.error());
  if (!updatedAt) return std::unexpected(updatedAt.error());
  ScannerLease l;
  l.ID = *id;
  l.ChainID = *chain;
  l.InstanceID = std::move(*instance);
  l.HolderHost = std::move(*host);
  l.HolderPID = *pid;
  l.HolderNS = std::move(ns);
  l.ExpiresAt = *expires;
  l.Renewals = *renewals;
  l.UpdatedAt = std::move(*updatedAt);
  return l;
}

// ---------------------------------------------------------------------------------------------
// ChainTables

const orm::Model& ChainTables::Blocks() {
  // The index starts with chain_id, so it serves a lookup of one block of a chain as well as a
  // range of block numbers within that chain.
  static const orm::Model kModel{
      "scanner_blocks",
      {
          identity(),
          required("chain_id", "bigint", "integer"),
          required("block_number", "bigint unsigned", "integer"),
          required("block_hash", "varchar(66)", "text"),
      },
      {
          {"idx_scanner_blocks_chain_block", true, {"chain_id", "block_number"}},
      },
  };
  return kModel;
}

const orm::Model& ChainTables::BlockHolders() {
  // The index leaves out the two address columns, so several rows can share one pair of chain and
  // block. Its flag is false for that reason, where Blocks() has true over the same pair.
  static const orm::Model kModel{
      "scanner_block_holders",
      {
          identity(),
          required("chain_id", "bigint", "integer"),
          required("block_number", "bigint unsigned", "integer"),
          required("token_address", "varchar(42)", "text"),
          required("holder_address", "varchar(42)", "text"),
          withDefault(required("first_seen", "bigint", "integer"), "0"),
      },
      {
          {"idx_scanner_block_holders_chain_block", false, {"chain_id", "block_number"}},
      },
  };
  return kModel;
}

const orm::Model& ChainTables::UnreadHolders() {
  // The key index covers chain, token and holder but not token_type, so the type does not tell two
  // entries apart. The columns from first_seen on have defaults, so an insert can get by with the
  // four before them and chain-wide bookkeeping starts at zero.
  static const orm::Model kModel{
      "scanner_unread_holders",
      {
          identity(),
          required("chain_id", "bigint", "integer"),
          required("token_type", "varchar(50)", "text"),
          required("token_address", "varchar(42)", "text"),
          required("holder_address", "varchar(42)", "text"),
          withDefault(required("first_seen", "bigint", "integer"), "0"),
          withDefault(required("failed_since", "bigint", "integer"), "0"),
          withDefault(required("attempts", "bigint", "integer"), "0"),
          withDefault(required("next_attempt", "bigint", "integer"), "0"),
          withDefault(required("last_error", "varchar(255)", "text"), "''"),
      },
      {
          {"idx_scanner_unread_holders_key", true, {"chain_id", "token_address", "holder_address"}},
      },
  };
  return kModel;
}

const orm::Model& ChainTables::Rotation() {
  // Apart from the key, only chain_id lacks a default: a row inserted with just a chain starts at
  // position 0 of total 0, with both addresses empty.
  static const orm::Model kModel{
      "scanner_rotation",
      {
          identity(),
          required("chain_id", "bigint", "integer"),
          withDefault(required("position", "bigint unsigned", "integer"), "0"),
          withDefault(required("total", "bigint unsigned", "integer"), "0"),
          withDefault(required("moved_at", "bigint", "integer"), "0"),
          withDefault(required("token_address", "varchar(42)", "text"), "''"),
          withDefault(required("holder_address", "varchar(42)", "text"), "''"),
      },
      {
          {"idx_scanner_rotation_chain_id", true, {"chain_id"}},
      },
  };
  return kModel;
}

std::span<const orm::Model* const> AllModels() {
  // The first call also builds each schema listed. The pointers lead to function-local statics and
  // the array is static too, so the returned span may be kept after the call. A new table has to
  // be added here by hand, or code that walks this list will not see it.
  static const orm::Model* const kAll[] = {
      &HolderSnapshot::Schema(), &ScannerState::Schema(),      &ScannerLease::Schema(),
      &ChainTables::Blocks(),    &ChainTables::BlockHolders(), &ChainTables::UnreadHolders(),
      &ChainTables::Rotation(),
  };
  return kAll;
}

}  // namespace models

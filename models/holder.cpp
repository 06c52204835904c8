#include "models/holder.hpp"

#include <limits>

#include <fmt/format.h>

namespace models {
namespace {

using orm::Column;

Column identity() {
  Column c;
  c.name = "id";
  c.mysqlType = "bigint unsigned";
  c.sqliteType = "integer";
  c.primaryKey = true;
  return c;
}

Column required(std::string name, std::string mysqlType, std::string sqliteType) {
  Column c;
  c.name = std::move(name);
  c.mysqlType = std::move(mysqlType);
  c.sqliteType = std::move(sqliteType);
  c.notNull = true;
  return c;
}

Column timeStamp(std::string name, Column::AutoTime autoTime) {
  Column c;
  c.name = std::move(name);
  c.mysqlType = "datetime(3)";
  c.sqliteType = "datetime";
  c.autoTime = autoTime;
  return c;
}

errors::Error columnError(std::string_view table, std::string_view column, std::string_view what) {
  return errors::Error(fmt::format("{}.{}: {}", table, column, what));
}

errors::Result<std::string> text(std::string_view table, const orm::Row& row,
                                 std::string_view column) {
  const orm::Value* v = row.Get(column);
  if (v == nullptr) return std::unexpected(columnError(table, column, "missing"));
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  return std::unexpected(columnError(table, column, "expected text"));
}

errors::Result<int64_t> signedInt(std::string_view table, const orm::Row& row,
                                  std::string_view column) {
  const orm::Value* v = row.Get(column);
  if (v == nullptr) return std::unexpected(columnError(table, column, "missing"));
  if (const auto* i = std::get_if<int64_t>(v)) return *i;
  if (const auto* u = std::get_if<uint64_t>(v)) {
    if (*u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return static_cast<int64_t>(*u);
    }
  }
  return std::unexpected(columnError(table, column, "expected a signed 64-bit integer"));
}

errors::Result<uint64_t> unsignedInt(std::string_view table, const orm::Row& row,
                                     std::string_view column) {
  const orm::Value* v = row.Get(column);
  if (v == nullptr) return std::unexpected(columnError(table, column, "missing"));
  if (const auto* u = std::get_if<uint64_t>(v)) return *u;
  if (const auto* i = std::get_if<int64_t>(v); i != nullptr && *i >= 0) {
    return static_cast<uint64_t>(*i);
  }
  return std::unexpected(columnError(table, column, "expected an unsigned 64-bit integer"));
}

// A time stamp: absent or NULL is none; anything but text is an error.
errors::Result<std::optional<std::string>> optionalTime(std::string_view table, const orm::Row& row,
                                                        std::string_view column) {
  const orm::Value* v = row.Get(column);
  if (v == nullptr || std::holds_alternative<std::monostate>(*v)) {
    return std::optional<std::string>();
  }
  if (const auto* s = std::get_if<std::string>(v)) return std::optional<std::string>(*s);
  return std::unexpected(columnError(table, column, "expected a date and time"));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// HolderSnapshot

std::string_view HolderSnapshot::TableName() {
  return "holder_snapshots";
}

const orm::Model& HolderSnapshot::Schema() {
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

errors::Result<HolderSnapshot> HolderSnapshot::FromRow(const orm::Row& row) {
  constexpr std::string_view t = "holder_snapshots";
  HolderSnapshot s;
  auto id = unsignedInt(t, row, "id");
  auto holder = text(t, row, "holder_address");
  auto tokenType = text(t, row, "token_type");
  auto tokenAddress = text(t, row, "token_address");
  auto balance = text(t, row, "balance");
  auto chain = signedInt(t, row, "chain_id");
  auto firstSeen = signedInt(t, row, "first_seen");
  auto lastUpdated = signedInt(t, row, "last_updated");
  auto createdAt = optionalTime(t, row, "created_at");
  auto updatedAt = optionalTime(t, row, "updated_at");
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
  s.ID = *id;
  s.HolderAddress = std::move(*holder);
  s.TokenType = std::move(*tokenType);
  s.TokenAddress = std::move(*tokenAddress);
  s.Balance = std::move(*balance);
  s.ChainID = *chain;
  s.FirstSeen = *firstSeen;
  s.LastUpdated = *lastUpdated;
  s.CreatedAt = std::move(*createdAt);
  s.UpdatedAt = std::move(*updatedAt);
  return s;
}

orm::Values HolderSnapshot::ToValues() const {
  orm::Values v;
  if (ID != 0) v.emplace_back("id", ID);
  v.emplace_back("holder_address", HolderAddress);
  v.emplace_back("token_type", TokenType);
  v.emplace_back("token_address", TokenAddress);
  v.emplace_back("balance", Balance);
  v.emplace_back("chain_id", ChainID);
  v.emplace_back("first_seen", FirstSeen);
  v.emplace_back("last_updated", LastUpdated);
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

errors::Result<ScannerState> ScannerState::FromRow(const orm::Row& row) {
  constexpr std::string_view t = "scanner_state";
  auto id = unsignedInt(t, row, "id");
  auto chain = signedInt(t, row, "chain_id");
  auto block = unsignedInt(t, row, "last_scanned_block");
  auto updatedAt = optionalTime(t, row, "updated_at");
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

orm::Values ScannerState::ToValues() const {
  orm::Values v;
  if (ID != 0) v.emplace_back("id", ID);
  v.emplace_back("chain_id", ChainID);
  v.emplace_back("last_scanned_block", LastScannedBlock);
  if (UpdatedAt) v.emplace_back("updated_at", *UpdatedAt);
  return v;
}

}  // namespace models

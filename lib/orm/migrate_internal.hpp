#pragma once
// Internal: the pieces of the migrator, one file each: column types (column_type.cpp), reading a
// table's description (schema.cpp), writing definitions (ddl.cpp), the SQLite table rebuild
// (sqlite_rebuild.cpp) and the migration itself (migrate.cpp).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/orm/db_impl.hpp"

namespace orm::detail {

// ---------------------------------------------------------------------------------------------
// Column types

/// A column type in canonical form.
struct TypeInfo {
  std::string name;               // canonical lower-case name, aliases resolved
  std::vector<std::string> args;  // the numbers in parentheses
  bool isUnsigned = false;
};

/// `s` in lower case (ASCII).
std::string Lower(std::string_view s);
/// `s` without blanks at both ends.
std::string Trim(std::string_view s);
/// Reads a type text such as "bigint(20) unsigned"; aliases resolve to one name.
TypeInfo ParseType(std::string_view text);
/// datetime, timestamp or time.
bool IsTemporalName(const std::string& name);
/// Same type, allowing aliases; integer display widths do not count.
bool SameType(const TypeInfo& want, const TypeInfo& have);
/// A default as a comparable value: none for absent or NULL, quotes removed from text.
std::optional<std::string> NormalDefault(const std::optional<std::string>& v);

// ---------------------------------------------------------------------------------------------
// A table's description, as the database gives it

/// One column of an existing table.
struct ColumnInfo {
  std::string name;
  std::string type;
  bool notNull = false;
  std::optional<std::string> defaultValue;
  std::string comment;
  int primaryKey = 0;  // SQLite: position in the primary key (0: not part of it)
};

/// One index of an existing table (SQLite: its name only).
struct IndexInfo {
  std::string name;
  bool unique = false;
  std::vector<std::string> columns;
};

/// A column of a catalog row as text (numbers in decimal); nullopt for NULL or no such column.
std::optional<std::string> TextOf(const Row& row, std::string_view column);
/// Whether the table exists (a base table on MySQL).
errors::Result<bool> TableExists(Executor& ex, const std::string& table);
/// The table's columns in order.
errors::Result<std::vector<ColumnInfo>> ColumnsOf(Executor& ex, const std::string& table);
/// The table's indexes.
errors::Result<std::vector<IndexInfo>> IndexesOf(Executor& ex, const std::string& table);

// ---------------------------------------------------------------------------------------------
// Definitions

/// The MySQL type of `c` (without fractional seconds on servers that lack them).
std::string MysqlType(const Executor& ex, const Column& c);
/// The column's definition after its quoted name. `standalone`: for ALTER TABLE ADD, where the
/// primary key cannot be declared in a separate clause.
std::string Definition(const Executor& ex, const Column& c, bool standalone);
/// Quoted column names joined by commas.
std::string ColumnList(const std::vector<std::string>& columns);
/// CREATE [UNIQUE] INDEX of `idx` on the table of `m`.
std::string CreateIndexSql(const Model& m, const Index& idx);
/// Creates the table of `m` with its indexes.
errors::Result<void> CreateTable(Executor& ex, const Model& m);

/// SQLite: rebuilds the table of `m` in one transaction with the `changed` columns in their
/// defined form and the `added` columns appended.
errors::Result<void> RebuildSqlite(Executor& ex, const Model& m,
                                   const std::vector<const Column*>& changed,
                                   const std::vector<const Column*>& added);

}  // namespace orm::detail

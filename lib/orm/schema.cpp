// Reading the database's own description of a table: whether it exists, its columns (type,
// NULL rule, default, comment, key) and its indexes, from SQLite's pragmas or MySQL's
// information_schema.

#include "lib/orm/migrate_internal.hpp"

namespace orm::detail {

// A missing column and a NULL value both come back as nullopt, so callers cannot tell them apart.
std::optional<std::string> TextOf(const Row& row, std::string_view column) {
  auto text = row.Text(column);
  return text ? *text : std::nullopt;
}

errors::Result<bool> TableExists(Executor& ex, const std::string& table) {
  const char* sql =
      ex.dialect() == Dialect::kSqlite
          ? "SELECT count(*) AS n FROM sqlite_master WHERE type = ? AND name = ?"
          : "SELECT count(*) AS n FROM information_schema.tables WHERE table_schema = DATABASE() "
            "AND table_type = ? AND table_name = ?";
  // Binding the kind keeps views out: a view with the same name does not count as the table.
  const std::string kind = ex.dialect() == Dialect::kSqlite ? "table" : "BASE TABLE";
  auto r = ex.Query(sql, {kind, table});
  if (!r) return std::unexpected(r.error());
  return !r->rows.empty() && r->rows.front().Get<int64_t>("n").value_or(0) > 0;
}

// A table that does not exist gives an empty list rather than an error, since both catalogs simply
// return no rows for it.
errors::Result<std::vector<ColumnInfo>> ColumnsOf(Executor& ex, const std::string& table) {
  // Both catalogs are asked for the same columns under the same names.
  const char* sql =
      ex.dialect() == Dialect::kSqlite
          ? "SELECT name, type, `notnull`, dflt_value AS dflt, '' AS comment, pk "
            "FROM pragma_table_info(?) ORDER BY cid"
          : "SELECT column_name AS name, column_type AS type, (is_nullable = 'NO') AS `notnull`, "
            "column_default AS dflt, column_comment AS comment, (column_key = 'PRI') AS pk "
            "FROM information_schema.columns WHERE table_schema = DATABASE() AND table_name = ? "
            "ORDER BY ordinal_position";
  auto r = ex.Query(sql, {table});
  if (!r) return std::unexpected(r.error());
  std::vector<ColumnInfo> out;
  for (const Row& row : r->rows) {
    ColumnInfo c;
    c.name = TextOf(row, "name").value_or("");
    c.type = TextOf(row, "type").value_or("");
    c.notNull = row.Get<int64_t>("notnull").value_or(0) != 0;
    // Kept optional so that a column without a default differs from one whose default is an empty
    // string.
    c.defaultValue = TextOf(row, "dflt");
    c.comment = TextOf(row, "comment").value_or("");
    // SQLite numbers the key columns from 1 in key order, so a key (a, b) gives 1 and 2; the MySQL
    // query gives 1 for each key column.
    c.primaryKey = row.Get<int>("pk").value_or(0);
    out.push_back(std::move(c));
  }
  return out;
}

errors::Result<std::vector<IndexInfo>> IndexesOf(Executor& ex, const std::string& table) {
  std::vector<IndexInfo> out;
  if (ex.dialect() == Dialect::kSqlite) {
    auto r = ex.Query("SELECT name FROM sqlite_master WHERE type = ? AND tbl_name = ?",
                      {std::string("index"), table});
    if (!r) return std::unexpected(r.error());
    // Only the name is filled in on SQLite; the flag stays false and the column list empty
    // whatever the index is.
    for (const Row& row : r->rows)
      out.push_back(IndexInfo{TextOf(row, "name").value_or(""), false, {}});
    return out;
  }
  auto r = ex.Query(
      "SELECT index_name AS name, non_unique AS non_unique, column_name AS col "
      "FROM information_schema.statistics WHERE table_schema = DATABASE() AND table_name = ? "
      "ORDER BY index_name, seq_in_index",
      {table});
  if (!r) return std::unexpected(r.error());
  for (const Row& row : r->rows) {
    const std::string name = TextOf(row, "name").value_or("");
    // MySQL returns one row per indexed column. Because rows are ordered by index name, a changed
    // name starts a new entry: an index over (a, b) arrives as two rows and becomes one entry with
    // columns a and b.
    if (out.empty() || out.back().name != name) {
      out.push_back(IndexInfo{name, row.Get<int64_t>("non_unique").value_or(1) == 0, {}});
    }
    out.back().columns.push_back(TextOf(row, "col").value_or(""));
  }
  return out;
}

}  // namespace orm::detail

// The SQLite table rebuild. SQLite cannot change a column in place, so changed columns (and NOT
// NULL columns without default, which ALTER TABLE cannot add) are handled by one rebuild of the
// table inside a transaction: a new table with the old columns and the new definitions, the
// rows copied (a new NOT NULL column gets its type's zero value, as MySQL does), the old table
// dropped, the new one renamed, its indexes and triggers re-created and its AUTOINCREMENT
// counter kept. Rolled back as a whole when any step fails.

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "lib/orm/migrate_internal.hpp"

namespace orm::detail {

namespace {

// A default as SQL: simple literals as they are, anything else in parentheses.
std::string defaultSql(const std::string& d) {
  const std::string l = Lower(d);
  const bool quoted = d.size() >= 2 && d.front() == '\'' && d.back() == '\'';
  const bool blob = l.size() >= 3 && l[0] == 'x' && l[1] == '\'' && l.back() == '\'';
  bool number = !d.empty();
  for (size_t i = 0; i < d.size(); ++i) {
    const char c = d[i];
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' ||
          ((c == '-' || c == '+') && (i == 0 || d[i - 1] == 'e' || d[i - 1] == 'E')))) {
      number = false;
    }
  }
  const bool keyword = l == "null" || l == "true" || l == "false" || l == "current_time" ||
                       l == "current_date" || l == "current_timestamp";
  if (quoted || blob || number || keyword || d.front() == '(') return d;
  return "(" + d + ")";
}

// The value that existing rows get in a new NOT NULL column without default.
std::string zeroValue(const std::string& type) {
  const std::string t = Lower(type);
  if (t.find("int") != std::string::npos || t.find("real") != std::string::npos ||
      t.find("floa") != std::string::npos || t.find("doub") != std::string::npos) {
    return "0";
  }
  return "''";
}

bool containsNoCase(const std::string& haystack, std::string_view needle) {
  return Lower(haystack).find(needle) != std::string::npos;
}

// Rebuilds the table with the `changed` columns in their defined form and the `added` columns
// appended.
errors::Result<void> rebuildSqliteSteps(Executor& ex, const Model& m,
                                        const std::vector<const Column*>& changed,
                                        const std::vector<const Column*>& added) {
  const std::string& table = m.table;
  auto cols = ColumnsOf(ex, table);
  if (!cols) return std::unexpected(cols.error());
  auto master = ex.Query("SELECT sql FROM sqlite_master WHERE type = ? AND name = ?",
                         {std::string("table"), table});
  if (!master) return std::unexpected(master.error());
  const std::string tableSql =
      master->rows.empty() ? "" : TextOf(master->rows.front(), "sql").value_or("");
  const bool autoIncrement = containsNoCase(tableSql, "autoincrement");
  // Table options such as WITHOUT ROWID or STRICT follow the closing parenthesis.
  const auto close = tableSql.rfind(')');
  const std::string options = close == std::string::npos ? "" : tableSql.substr(close + 1);
  // Generated columns cannot be copied; refuse rather than lose them.
  auto hidden =
      ex.Query("SELECT count(*) AS n FROM pragma_table_xinfo(?) WHERE hidden <> 0", {table});
  if (!hidden) return std::unexpected(hidden.error());
  if (!hidden->rows.empty() && hidden->rows.front().Get<int64_t>("n").value_or(0) > 0) {
    return errors::Fail(fmt::format("cannot rebuild table {}: it has generated columns", table));
  }
  auto extras = ex.Query(
      "SELECT sql FROM sqlite_master WHERE tbl_name = ? AND type IN ('index', 'trigger') "
      "AND sql IS NOT NULL ORDER BY type, name",
      {table});
  if (!extras) return std::unexpected(extras.error());
  auto uniqueNames =
      ex.Query("SELECT name FROM pragma_index_list(?) WHERE origin = 'u' ORDER BY seq", {table});
  if (!uniqueNames) return std::unexpected(uniqueNames.error());
  std::vector<std::vector<std::string>> uniques;
  for (const Row& row : uniqueNames->rows) {
    auto parts = ex.Query("SELECT name FROM pragma_index_info(?) ORDER BY seqno",
                          {TextOf(row, "name").value_or("")});
    if (!parts) return std::unexpected(parts.error());
    std::vector<std::string> columns;
    for (const Row& p : parts->rows) columns.push_back(TextOf(p, "name").value_or(""));
    uniques.push_back(std::move(columns));
  }
  std::optional<int64_t> sequence;
  if (autoIncrement) {
    auto seq = ex.Query("SELECT seq FROM sqlite_sequence WHERE name = ?", {table});
    if (!seq) return std::unexpected(seq.error());
    if (!seq->rows.empty()) sequence = seq->rows.front().Get<int64_t>("seq").value_or(0);
  }

  std::vector<const ColumnInfo*> keyColumns;
  for (const ColumnInfo& c : *cols) {
    if (c.primaryKey > 0) keyColumns.push_back(&c);
  }
  std::sort(keyColumns.begin(), keyColumns.end(),
            [](const ColumnInfo* a, const ColumnInfo* b) { return a->primaryKey < b->primaryKey; });

  std::string body, copied, selected;
  for (const ColumnInfo& c : *cols) {
    if (!body.empty()) body += ',';
    if (!copied.empty()) {
      copied += ',';
      selected += ',';
    }
    copied += Quote(c.name);
    selected += Quote(c.name);
    const auto target = std::find_if(changed.begin(), changed.end(),
                                     [&](const Column* t) { return t->name == c.name; });
    if (target != changed.end()) {
      body += Quote(c.name) + " " + Definition(ex, **target, false);
      continue;
    }
    body += Quote(c.name);
    if (!c.type.empty()) body += " " + c.type;
    if (keyColumns.size() == 1 && c.primaryKey > 0) {
      body += autoIncrement ? " PRIMARY KEY AUTOINCREMENT" : " PRIMARY KEY";
    }
    if (c.notNull) body += " NOT NULL";
    if (c.defaultValue) body += " DEFAULT " + defaultSql(*c.defaultValue);
  }
  for (const Column* a : added) {
    body += "," + Quote(a->name) + " " + Definition(ex, *a, false);
    copied += "," + Quote(a->name);
    selected += "," + (a->defaultValue ? *a->defaultValue
                       : a->notNull    ? zeroValue(a->sqliteType)
                                       : std::string("NULL"));
  }
  if (keyColumns.size() > 1) {
    std::vector<std::string> names;
    names.reserve(keyColumns.size());
    for (const ColumnInfo* c : keyColumns) names.push_back(c->name);
    body += ",PRIMARY KEY (" + ColumnList(names) + ")";
  }
  for (const auto& columns : uniques) body += ",UNIQUE (" + ColumnList(columns) + ")";

  const std::string temp = table + "__temp";
  const std::vector<std::string> steps = {
      "CREATE TABLE " + Quote(temp) + " (" + body + ")" + options,
      "INSERT INTO " + Quote(temp) + " (" + copied + ") SELECT " + selected + " FROM " +
          Quote(table),
      "DROP TABLE " + Quote(table),
      "ALTER TABLE " + Quote(temp) + " RENAME TO " + Quote(table),
  };
  for (const std::string& sql : steps) {
    if (auto r = ex.Exec(sql); !r) return std::unexpected(r.error());
  }
  for (const Row& row : extras->rows) {
    if (auto r = ex.Exec(TextOf(row, "sql").value_or("")); !r) return std::unexpected(r.error());
  }
  if (sequence) {
    // Ids stay unique for ever: the counter never goes below what the old table had reached.
    auto r = ex.Exec(
        "INSERT INTO sqlite_sequence (name, seq) SELECT ?, ? "
        "WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = ?)",
        {table, *sequence, table});
    if (!r) return std::unexpected(r.error());
    r = ex.Exec("UPDATE sqlite_sequence SET seq = ? WHERE name = ? AND seq < ?",
                {*sequence, table, *sequence});
    if (!r) return std::unexpected(r.error());
  }
  return {};
}

}  // namespace

errors::Result<void> RebuildSqlite(Executor& ex, const Model& m,
                                   const std::vector<const Column*>& changed,
                                   const std::vector<const Column*>& added) {
  auto tx = BeginTransaction(ex.db(), ex.location());
  if (!tx) return std::unexpected(tx.error());
  Executor inTx = TransactionRunner(*tx, ex.location());
  if (auto done = rebuildSqliteSteps(inTx, m, changed, added); !done) return done;
  return tx->Commit(ex.location());
}

}  // namespace orm::detail

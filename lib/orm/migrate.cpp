// Auto-migration: creates missing tables, columns and indexes and changes columns whose type,
// length, precision, default or comment differ from the definition, or that forbid NULL where the
// definition allows it. Nothing is removed, except (MySQL) a single-column unique index that
// duplicates a defined unique index under another name. The first failing statement ends the
// migration with its error.
//
// SQLite cannot change a column in place, so changed columns (and NOT NULL columns without
// default, which ALTER TABLE cannot add) are handled by one rebuild of the table inside a
// transaction: a new table with the old columns and the new definitions, the rows copied (a new
// NOT NULL column gets its type's zero value, as MySQL does), the old table dropped, the new one
// renamed, its indexes and triggers re-created and its AUTOINCREMENT counter kept.

#include <algorithm>
#include <cctype>
#include <optional>

#include <fmt/format.h>

#include "lib/orm/db_impl.hpp"

namespace orm::detail {
namespace {

// ---------------------------------------------------------------------------------------------
// Column types

struct TypeInfo {
  std::string name;               // canonical lower-case name, aliases resolved
  std::vector<std::string> args;  // the numbers in parentheses
  bool isUnsigned = false;
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// Splits "bigint(20) unsigned" into words; a parenthesised part stays with its word.
std::vector<std::string> typeWords(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  int depth = 0;
  for (const char c : text) {
    if (c == '(') ++depth;
    if (c == ')' && depth > 0) --depth;
    if (depth == 0 && std::isspace(static_cast<unsigned char>(c))) {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    if (depth > 0 && std::isspace(static_cast<unsigned char>(c))) continue;
    cur += c;
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

std::string canonicalName(const std::string& name) {
  static const std::pair<std::string_view, std::string_view> kAliases[] = {
      {"integer", "int"},
      {"bool", "tinyint"},
      {"boolean", "tinyint"},
      {"numeric", "decimal"},
      {"dec", "decimal"},
      {"fixed", "decimal"},
      {"double precision", "double"},
      {"real", "double"},
      {"character varying", "varchar"},
      {"character", "char"},
  };
  for (const auto& [alias, name2] : kAliases) {
    if (name == alias) return std::string(name2);
  }
  return name;
}

TypeInfo parseType(std::string_view text) {
  TypeInfo info;
  std::vector<std::string> words = typeWords(lower(text));
  if (words.empty()) return info;
  auto split = [](const std::string& word, std::string& name, std::vector<std::string>& args) {
    const auto open = word.find('(');
    name = word.substr(0, open);
    if (open == std::string::npos) return;
    const auto close = word.find(')', open);
    std::string inner =
        word.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
    size_t start = 0;
    for (;;) {
      const auto comma = inner.find(',', start);
      args.push_back(trim(inner.substr(start, comma - start)));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  };
  size_t next = 1;
  split(words[0], info.name, info.args);
  if (words.size() > 1 && info.args.empty() &&
      ((info.name == "double" && words[1].starts_with("precision")) ||
       (info.name == "character" && words[1].starts_with("varying")))) {
    std::string second;
    split(words[1], second, info.args);
    info.name += " " + second;
    next = 2;
  }
  info.name = canonicalName(info.name);
  for (size_t i = next; i < words.size(); ++i) {
    if (words[i] == "unsigned" || words[i] == "zerofill") info.isUnsigned = true;
  }
  return info;
}

bool isIntegerName(const std::string& n) {
  return n == "tinyint" || n == "smallint" || n == "mediumint" || n == "int" || n == "bigint";
}

bool isTemporalName(const std::string& n) {
  return n == "datetime" || n == "timestamp" || n == "time";
}

// Same type, allowing aliases; integer display widths do not count.
bool sameType(const TypeInfo& want, const TypeInfo& have) {
  if (want.name != have.name || want.isUnsigned != have.isUnsigned) return false;
  if (isIntegerName(want.name)) return true;
  if (isTemporalName(want.name)) {
    auto precision = [](const TypeInfo& t) { return t.args.empty() ? "0" : t.args[0]; };
    return precision(want) == precision(have);
  }
  return want.args.empty() || want.args == have.args;
}

// A default as a comparable value: none for absent or NULL, quotes removed from text.
std::optional<std::string> normalDefault(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string s = trim(*v);
  if (lower(s) == "null") return std::nullopt;
  if (s.size() >= 2 && s.front() == '\'' && s.back() == '\'') {
    std::string inner;
    for (size_t i = 1; i + 1 < s.size(); ++i) {
      inner += s[i];
      if (s[i] == '\'' && s[i + 1] == '\'') ++i;
    }
    return inner;
  }
  return s;
}

// ---------------------------------------------------------------------------------------------
// Reading the database's own description of a table

struct ColumnInfo {
  std::string name;
  std::string type;
  bool notNull = false;
  std::optional<std::string> defaultValue;
  std::string comment;
  int primaryKey = 0;  // SQLite: position in the primary key (0: not part of it)
};

struct IndexInfo {
  std::string name;
  bool unique = false;
  std::vector<std::string> columns;
};

std::string textOf(const Row& row, std::string_view column) {
  const Value* v = row.Get(column);
  if (v == nullptr) return {};
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  if (const auto* i = std::get_if<int64_t>(v)) return std::to_string(*i);
  if (const auto* u = std::get_if<uint64_t>(v)) return std::to_string(*u);
  return {};
}

std::optional<std::string> optionalTextOf(const Row& row, std::string_view column) {
  const Value* v = row.Get(column);
  if (v == nullptr || std::holds_alternative<std::monostate>(*v)) return std::nullopt;
  return textOf(row, column);
}

int64_t intOf(const Row& row, std::string_view column) {
  const Value* v = row.Get(column);
  if (v == nullptr) return 0;
  if (const auto* i = std::get_if<int64_t>(v)) return *i;
  if (const auto* u = std::get_if<uint64_t>(v)) return static_cast<int64_t>(*u);
  if (const auto* s = std::get_if<std::string>(v)) {
    try {
      return std::stoll(*s);
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

errors::Result<bool> tableExists(Executor& ex, const std::string& table) {
  const char* sql =
      ex.dialect() == Dialect::kSqlite
          ? "SELECT count(*) AS n FROM sqlite_master WHERE type = ? AND name = ?"
          : "SELECT count(*) AS n FROM information_schema.tables WHERE table_schema = DATABASE() "
            "AND table_type = ? AND table_name = ?";
  const std::string kind = ex.dialect() == Dialect::kSqlite ? "table" : "BASE TABLE";
  auto r = ex.Query(sql, {kind, table});
  if (!r) return std::unexpected(r.error());
  return !r->rows.empty() && intOf(r->rows.front(), "n") > 0;
}

errors::Result<std::vector<ColumnInfo>> columnsOf(Executor& ex, const std::string& table) {
  std::vector<ColumnInfo> out;
  if (ex.dialect() == Dialect::kSqlite) {
    auto r = ex.Query(
        "SELECT name, type, `notnull`, dflt_value, pk FROM pragma_table_info(?) ORDER BY cid",
        {table});
    if (!r) return std::unexpected(r.error());
    for (const Row& row : r->rows) {
      ColumnInfo c;
      c.name = textOf(row, "name");
      c.type = textOf(row, "type");
      c.notNull = intOf(row, "notnull") != 0;
      c.defaultValue = optionalTextOf(row, "dflt_value");
      c.primaryKey = static_cast<int>(intOf(row, "pk"));
      out.push_back(std::move(c));
    }
    return out;
  }
  auto r = ex.Query(
      "SELECT column_name AS name, column_type AS type, is_nullable AS nullable, "
      "column_default AS dflt, column_comment AS comment, column_key AS ckey "
      "FROM information_schema.columns WHERE table_schema = DATABASE() AND table_name = ? "
      "ORDER BY ordinal_position",
      {table});
  if (!r) return std::unexpected(r.error());
  for (const Row& row : r->rows) {
    ColumnInfo c;
    c.name = textOf(row, "name");
    c.type = textOf(row, "type");
    c.notNull = textOf(row, "nullable") == "NO";
    c.defaultValue = optionalTextOf(row, "dflt");
    c.comment = textOf(row, "comment");
    c.primaryKey = textOf(row, "ckey") == "PRI" ? 1 : 0;
    out.push_back(std::move(c));
  }
  return out;
}

errors::Result<std::vector<IndexInfo>> indexesOf(Executor& ex, const std::string& table) {
  std::vector<IndexInfo> out;
  if (ex.dialect() == Dialect::kSqlite) {
    auto r = ex.Query("SELECT name FROM sqlite_master WHERE type = ? AND tbl_name = ?",
                      {std::string("index"), table});
    if (!r) return std::unexpected(r.error());
    for (const Row& row : r->rows) out.push_back(IndexInfo{textOf(row, "name"), false, {}});
    return out;
  }
  auto r = ex.Query(
      "SELECT index_name AS name, non_unique AS non_unique, column_name AS col "
      "FROM information_schema.statistics WHERE table_schema = DATABASE() AND table_name = ? "
      "ORDER BY index_name, seq_in_index",
      {table});
  if (!r) return std::unexpected(r.error());
  for (const Row& row : r->rows) {
    const std::string name = textOf(row, "name");
    if (out.empty() || out.back().name != name) {
      out.push_back(IndexInfo{name, intOf(row, "non_unique") == 0, {}});
    }
    out.back().columns.push_back(textOf(row, "col"));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Writing definitions

std::string mysqlType(const Executor& ex, const Column& c) {
  std::string type = c.mysqlType;
  if (!ex.db().datetimePrecision && isTemporalName(parseType(type).name)) {
    const auto open = type.find('(');
    const auto close = type.find(')', open);
    if (open != std::string::npos && close != std::string::npos) {
      type.erase(open, close - open + 1);
    }
  }
  return type;
}

// The column's definition after its quoted name. `standalone`: for ALTER TABLE ADD, where the
// primary key cannot be declared in a separate clause.
std::string definition(const Executor& ex, const Column& c, bool standalone) {
  std::string out;
  if (ex.dialect() == Dialect::kSqlite) {
    out = c.sqliteType;
    if (c.primaryKey) return out + " PRIMARY KEY AUTOINCREMENT";
    if (c.notNull) out += " NOT NULL";
  } else {
    out = mysqlType(ex, c);
    if (c.primaryKey) return out + (standalone ? " AUTO_INCREMENT PRIMARY KEY" : " AUTO_INCREMENT");
    out += c.notNull ? " NOT NULL" : " NULL";
  }
  if (c.defaultValue) out += " DEFAULT " + *c.defaultValue;
  return out;
}

std::string columnList(const std::vector<std::string>& columns) {
  std::string out;
  for (const auto& c : columns) {
    if (!out.empty()) out += ',';
    out += Quote(c);
  }
  return out;
}

std::string createIndexSql(const Model& m, const Index& idx) {
  return fmt::format("CREATE {}INDEX {} ON {}({})", idx.unique ? "UNIQUE " : "", Quote(idx.name),
                     Quote(m.table), columnList(idx.columns));
}

errors::Result<void> createTable(Executor& ex, const Model& m) {
  std::string body;
  for (const Column& c : m.columns) {
    if (!body.empty()) body += ',';
    body += Quote(c.name) + " " + definition(ex, c, false);
  }
  if (ex.dialect() == Dialect::kMysql) {
    for (const Column& c : m.columns) {
      if (c.primaryKey) body += ",PRIMARY KEY (" + Quote(c.name) + ")";
    }
    for (const Index& idx : m.indexes) {
      body += fmt::format(",{}INDEX {} ({})", idx.unique ? "UNIQUE " : "", Quote(idx.name),
                          columnList(idx.columns));
    }
  }
  if (auto r = ex.Exec("CREATE TABLE " + Quote(m.table) + " (" + body + ")"); !r) {
    return std::unexpected(r.error());
  }
  if (ex.dialect() == Dialect::kSqlite) {
    for (const Index& idx : m.indexes) {
      if (auto r = ex.Exec(createIndexSql(m, idx)); !r) return std::unexpected(r.error());
    }
  }
  return {};
}

bool differs(const Executor& ex, const Column& want, const ColumnInfo& have) {
  const std::string type = ex.dialect() == Dialect::kSqlite ? want.sqliteType : mysqlType(ex, want);
  if (!sameType(parseType(type), parseType(have.type))) return true;
  if (normalDefault(want.defaultValue) != normalDefault(have.defaultValue)) return true;
  if (have.notNull && !want.notNull) return true;
  return ex.dialect() == Dialect::kMysql && !have.comment.empty();
}

// ---------------------------------------------------------------------------------------------
// SQLite table rebuild

// A default as SQL: simple literals as they are, anything else in parentheses.
std::string defaultSql(const std::string& d) {
  const std::string l = lower(d);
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
  const std::string t = lower(type);
  if (t.find("int") != std::string::npos || t.find("real") != std::string::npos ||
      t.find("floa") != std::string::npos || t.find("doub") != std::string::npos) {
    return "0";
  }
  return "''";
}

bool containsNoCase(const std::string& haystack, std::string_view needle) {
  return lower(haystack).find(needle) != std::string::npos;
}

// Rebuilds the table with the `changed` columns in their defined form and the `added` columns
// appended.
errors::Result<void> rebuildSqliteSteps(Executor& ex, const Model& m,
                                        const std::vector<const Column*>& changed,
                                        const std::vector<const Column*>& added) {
  const std::string& table = m.table;
  auto cols = columnsOf(ex, table);
  if (!cols) return std::unexpected(cols.error());
  auto master = ex.Query("SELECT sql FROM sqlite_master WHERE type = ? AND name = ?",
                         {std::string("table"), table});
  if (!master) return std::unexpected(master.error());
  const std::string tableSql = master->rows.empty() ? "" : textOf(master->rows.front(), "sql");
  const bool autoIncrement = containsNoCase(tableSql, "autoincrement");
  // Table options such as WITHOUT ROWID or STRICT follow the closing parenthesis.
  const auto close = tableSql.rfind(')');
  const std::string options = close == std::string::npos ? "" : tableSql.substr(close + 1);
  // Generated columns cannot be copied; refuse rather than lose them.
  auto hidden =
      ex.Query("SELECT count(*) AS n FROM pragma_table_xinfo(?) WHERE hidden <> 0", {table});
  if (!hidden) return std::unexpected(hidden.error());
  if (!hidden->rows.empty() && intOf(hidden->rows.front(), "n") > 0) {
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
    auto parts =
        ex.Query("SELECT name FROM pragma_index_info(?) ORDER BY seqno", {textOf(row, "name")});
    if (!parts) return std::unexpected(parts.error());
    std::vector<std::string> columns;
    for (const Row& p : parts->rows) columns.push_back(textOf(p, "name"));
    uniques.push_back(std::move(columns));
  }
  std::optional<int64_t> sequence;
  if (autoIncrement) {
    auto seq = ex.Query("SELECT seq FROM sqlite_sequence WHERE name = ?", {table});
    if (!seq) return std::unexpected(seq.error());
    if (!seq->rows.empty()) sequence = intOf(seq->rows.front(), "seq");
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
      body += Quote(c.name) + " " + definition(ex, **target, false);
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
    body += "," + Quote(a->name) + " " + definition(ex, *a, false);
    copied += "," + Quote(a->name);
    selected += "," + (a->defaultValue ? *a->defaultValue
                       : a->notNull    ? zeroValue(a->sqliteType)
                                       : std::string("NULL"));
  }
  if (keyColumns.size() > 1) {
    std::vector<std::string> names;
    for (const ColumnInfo* c : keyColumns) names.push_back(c->name);
    body += ",PRIMARY KEY (" + columnList(names) + ")";
  }
  for (const auto& columns : uniques) body += ",UNIQUE (" + columnList(columns) + ")";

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
    if (auto r = ex.Exec(textOf(row, "sql")); !r) return std::unexpected(r.error());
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

errors::Result<void> rebuildSqlite(Executor& ex, const Model& m,
                                   const std::vector<const Column*>& changed,
                                   const std::vector<const Column*>& added) {
  if (auto pin = ex.Pin(); !pin) return pin;
  struct Unpin {
    Executor& ex;
    ~Unpin() { ex.Unpin(); }
  } unpin{ex};
  if (auto r = ex.Exec("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
  auto done = rebuildSqliteSteps(ex, m, changed, added);
  if (!done) {
    (void)ex.Exec("ROLLBACK");
    return done;
  }
  if (auto r = ex.Exec("COMMIT"); !r) {
    (void)ex.Exec("ROLLBACK");
    return std::unexpected(r.error());
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Existing tables

const ColumnInfo* findInfo(const std::vector<ColumnInfo>& cols, const std::string& name) {
  for (const ColumnInfo& c : cols) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

errors::Result<void> migrateColumns(Executor& ex, const Model& m) {
  auto cols = columnsOf(ex, m.table);
  if (!cols) return std::unexpected(cols.error());
  std::vector<const Column*> changed, added;
  bool rebuild = false;
  for (const Column& c : m.columns) {
    const ColumnInfo* have = findInfo(*cols, c.name);
    if (have == nullptr) {
      added.push_back(&c);
      // SQLite cannot add a NOT NULL column without a default to a table in place.
      rebuild = rebuild || (c.notNull && !c.defaultValue && !c.primaryKey);
    } else if (!c.primaryKey && differs(ex, c, *have)) {
      changed.push_back(&c);
      rebuild = true;
    }
  }
  if (ex.dialect() == Dialect::kSqlite) {
    // One rebuild handles every change; missing columns then go into it too, so that they
    // keep the order of the definition.
    if (rebuild) return rebuildSqlite(ex, m, changed, added);
    for (const Column* c : added) {
      const std::string sql = "ALTER TABLE " + Quote(m.table) + " ADD COLUMN " + Quote(c->name) +
                              " " + definition(ex, *c, true);
      if (auto r = ex.Exec(sql); !r) return std::unexpected(r.error());
    }
    return {};
  }
  // MySQL changes columns in place, one statement each, in the order of the definition.
  for (const Column& c : m.columns) {
    const bool isAdded = std::find(added.begin(), added.end(), &c) != added.end();
    const bool isChanged = std::find(changed.begin(), changed.end(), &c) != changed.end();
    if (!isAdded && !isChanged) continue;
    const std::string sql = "ALTER TABLE " + Quote(m.table) +
                            (isAdded ? " ADD " : " MODIFY COLUMN ") + Quote(c.name) + " " +
                            definition(ex, c, isAdded);
    if (auto r = ex.Exec(sql); !r) return std::unexpected(r.error());
  }
  return {};
}

errors::Result<void> migrateIndexes(Executor& ex, const Model& m) {
  auto existing = indexesOf(ex, m.table);
  if (!existing) return std::unexpected(existing.error());
  if (ex.dialect() == Dialect::kMysql) {
    // A single-column unique index that another name already gives (for example one made for a
    // UNIQUE column by another tool) would duplicate the defined one.
    for (const Index& want : m.indexes) {
      if (!want.unique || want.columns.size() != 1) continue;
      for (const IndexInfo& have : *existing) {
        if (have.unique && have.name != want.name && have.name != "PRIMARY" &&
            have.columns == want.columns) {
          const std::string sql =
              "ALTER TABLE " + Quote(m.table) + " DROP INDEX " + Quote(have.name);
          if (auto r = ex.Exec(sql); !r) return std::unexpected(r.error());
        }
      }
    }
  }
  for (const Index& want : m.indexes) {
    const bool present = std::any_of(existing->begin(), existing->end(),
                                     [&](const IndexInfo& i) { return i.name == want.name; });
    if (present) continue;
    if (auto r = ex.Exec(createIndexSql(m, want)); !r) return std::unexpected(r.error());
  }
  return {};
}

}  // namespace

errors::Result<void> Migrate(Executor& ex, std::span<const Model* const> models) {
  for (const Model* m : models) {
    if (m == nullptr) continue;
    auto exists = tableExists(ex, m->table);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) {
      if (auto r = createTable(ex, *m); !r) return r;
      continue;
    }
    if (auto r = migrateColumns(ex, *m); !r) return r;
    if (auto r = migrateIndexes(ex, *m); !r) return r;
  }
  return {};
}

}  // namespace orm::detail

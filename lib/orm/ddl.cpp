// Writing definitions: a column's type and constraints per database, index statements and the
// CREATE TABLE of a record definition.

#include <fmt/format.h>

#include "lib/orm/migrate_internal.hpp"

namespace orm::detail {

std::string MysqlType(const Executor& ex, const Column& c) {
  std::string type = c.mysqlType;
  if (!ex.db().datetimePrecision && IsTemporalName(ParseType(type).name)) {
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
std::string Definition(const Executor& ex, const Column& c, bool standalone) {
  std::string out;
  if (ex.dialect() == Dialect::kSqlite) {
    out = c.sqliteType;
    if (c.primaryKey) return out + " PRIMARY KEY AUTOINCREMENT";
    if (c.notNull) out += " NOT NULL";
  } else {
    out = MysqlType(ex, c);
    if (c.primaryKey) return out + (standalone ? " AUTO_INCREMENT PRIMARY KEY" : " AUTO_INCREMENT");
    out += c.notNull ? " NOT NULL" : " NULL";
  }
  if (c.defaultValue) out += " DEFAULT " + *c.defaultValue;
  return out;
}

std::string ColumnList(const std::vector<std::string>& columns) {
  std::string out;
  for (const auto& c : columns) {
    if (!out.empty()) out += ',';
    out += Quote(c);
  }
  return out;
}

std::string CreateIndexSql(const Model& m, const Index& idx) {
  return fmt::format("CREATE {}INDEX {} ON {}({})", idx.unique ? "UNIQUE " : "", Quote(idx.name),
                     Quote(m.table), ColumnList(idx.columns));
}

errors::Result<void> CreateTable(Executor& ex, const Model& m) {
  std::string body;
  for (const Column& c : m.columns) {
    if (!body.empty()) body += ',';
    body += Quote(c.name) + " " + Definition(ex, c, false);
  }
  if (ex.dialect() == Dialect::kMysql) {
    for (const Column& c : m.columns) {
      if (c.primaryKey) body += ",PRIMARY KEY (" + Quote(c.name) + ")";
    }
    for (const Index& idx : m.indexes) {
      body += fmt::format(",{}INDEX {} ({})", idx.unique ? "UNIQUE " : "", Quote(idx.name),
                          ColumnList(idx.columns));
    }
  }
  // On MySQL the engine is named: a server whose default engine has no transactions (MyISAM)
  // would otherwise create tables whose writes cannot roll back.
  const std::string options = ex.dialect() == Dialect::kMysql ? " ENGINE=InnoDB" : "";
  if (auto r = ex.Exec("CREATE TABLE " + Quote(m.table) + " (" + body + ")" + options); !r) {
    return std::unexpected(r.error());
  }
  if (ex.dialect() == Dialect::kSqlite) {
    for (const Index& idx : m.indexes) {
      if (auto r = ex.Exec(CreateIndexSql(m, idx)); !r) return std::unexpected(r.error());
    }
  }
  return {};
}

}  // namespace orm::detail

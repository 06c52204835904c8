// Auto-migration: creates missing tables, columns and indexes and changes columns whose type,
// length, precision, default or comment differ from the definition, or that forbid NULL where the
// definition allows it. Nothing is removed, except (MySQL) a single-column unique index that
// duplicates a defined unique index under another name. The first failing statement ends the
// migration with its error. MySQL changes columns in place; SQLite rebuilds the table
// (sqlite_rebuild.cpp).

#include <algorithm>

#include "lib/orm/migrate_internal.hpp"

namespace orm::detail {

namespace {

bool differs(const Executor& ex, const Column& want, const ColumnInfo& have) {
  const std::string type = ex.dialect() == Dialect::kSqlite ? want.sqliteType : MysqlType(ex, want);
  if (!SameType(ParseType(type), ParseType(have.type))) return true;
  if (NormalDefault(want.defaultValue) != NormalDefault(have.defaultValue)) return true;
  if (have.notNull && !want.notNull) return true;
  return ex.dialect() == Dialect::kMysql && !have.comment.empty();
}

const ColumnInfo* findInfo(const std::vector<ColumnInfo>& cols, const std::string& name) {
  for (const ColumnInfo& c : cols) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

errors::Result<void> migrateColumns(Executor& ex, const Model& m) {
  auto cols = ColumnsOf(ex, m.table);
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
    if (rebuild) return RebuildSqlite(ex, m, changed, added);
    for (const Column* c : added) {
      const std::string sql = "ALTER TABLE " + Quote(m.table) + " ADD COLUMN " + Quote(c->name) +
                              " " + Definition(ex, *c, true);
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
                            Definition(ex, c, isAdded);
    if (auto r = ex.Exec(sql); !r) return std::unexpected(r.error());
  }
  return {};
}

errors::Result<void> migrateIndexes(Executor& ex, const Model& m) {
  auto existing = IndexesOf(ex, m.table);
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
    if (auto r = ex.Exec(CreateIndexSql(m, want)); !r) return std::unexpected(r.error());
  }
  return {};
}

}  // namespace

errors::Result<void> Migrate(Executor& ex, std::span<const Model* const> models) {
  for (const Model* m : models) {
    if (m == nullptr) continue;
    auto exists = TableExists(ex, m->table);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) {
      if (auto r = CreateTable(ex, *m); !r) return r;
      continue;
    }
    if (auto r = migrateColumns(ex, *m); !r) return r;
    if (auto r = migrateIndexes(ex, *m); !r) return r;
  }
  return {};
}

}  // namespace orm::detail

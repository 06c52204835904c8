#pragma once
// Test helpers over the mapping layer's rows (header-only; users link lib_orm).

#include <string>
#include <string_view>
#include <variant>

#include "lib/orm/orm.hpp"

namespace testsupport {

/// A column as text: strings unchanged, integers in decimal, "<null>" for NULL and
/// "<missing>" when the row has no such column.
inline std::string RowText(const orm::Row& row, std::string_view column) {
  const orm::Value* v = row.Get(column);
  if (v == nullptr) return "<missing>";
  if (auto s = std::get_if<std::string>(v)) return *s;
  if (auto i = std::get_if<int64_t>(v)) return std::to_string(*i);
  if (auto u = std::get_if<uint64_t>(v)) return std::to_string(*u);
  if (auto d = std::get_if<double>(v)) return std::to_string(*d);
  return "<null>";
}

/// Statement-log settings that write nothing.
inline orm::LogOptions QuietLog() {
  orm::LogOptions o;
  o.level = orm::LogLevel::kSilent;
  return o;
}

}  // namespace testsupport

#pragma once
// Test helpers over the mapping layer's rows (header-only; users link lib_orm).

#include <string>
#include <string_view>

#include "lib/orm/orm.hpp"

namespace testsupport {

/// A column as text: strings unchanged, integers in decimal, "<null>" for NULL and
/// "<missing>" when the row has no such column.
inline std::string RowText(const orm::Row& row, std::string_view column) {
  auto text = row.Text(column);
  if (!text) return "<missing>";
  return text->value_or("<null>");
}

/// Statement-log settings that write nothing.
inline orm::LogOptions QuietLog() {
  orm::LogOptions o;
  o.level = orm::LogLevel::kSilent;
  return o;
}

}  // namespace testsupport

// Result rows: column lookup by name and the typed reads of a column's value.

#include <fmt/format.h>

#include "lib/orm/orm.hpp"

namespace orm {

namespace detail {

errors::Error ColumnError(std::string_view column, std::string_view what) {
  return errors::Error(fmt::format("{}: {}", column, what));
}

}  // namespace detail

Row::Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values)
    : columns_(std::move(columns)), values_(std::move(values)) {}

// The pointer refers into values_ and is valid only while this row keeps them. When two columns
// share a name, the first one wins.
const Value* Row::Find(std::string_view column) const {
  if (!columns_) return nullptr;
  for (size_t i = 0; i < columns_->size() && i < values_.size(); ++i) {
    if ((*columns_)[i] == column) return &values_[i];
  }
  return nullptr;
}

// An unknown column is an error, while SQL NULL is a success holding nullopt. Numbers are
// formatted as text, so an integer 42 reads as "42".
errors::Result<std::optional<std::string>> Row::Text(std::string_view column) const {
  const Value* v = Find(column);
  if (v == nullptr) return std::unexpected(detail::ColumnError(column, "missing"));
  return std::visit(
      [](const auto& x) -> std::optional<std::string> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else {
          return fmt::format("{}", x);
        }
      },
      *v);
}

const std::vector<std::string>& Row::Columns() const {
  // Rows without column names share this static empty list, so the returned reference does not
  // dangle.
  static const std::vector<std::string> kNone;
  return columns_ ? *columns_ : kNone;
}

}  // namespace orm

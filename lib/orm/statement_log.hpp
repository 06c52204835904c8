#pragma once
// Internal: the statement log. Each entry is "\r\n", the local date and time, two lines in ANSI
// colours and a line feed, written to the sink (standard output by default); in the service
// log's JSON form, one JSON object per line instead (see logging::JsonEntry).

#include <chrono>
#include <cstdint>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.hpp"
#include "lib/orm/orm.hpp"

namespace orm::detail {

/// Writes statement entries according to the level and slow threshold.
class StatementLog {
 public:
  explicit StatementLog(LogOptions options) : options_(std::move(options)) {}

  /// One finished statement. `rows` < 0 prints as "-". `error` is null on success.
  void Trace(std::source_location loc, std::chrono::nanoseconds elapsed, std::string_view sql,
             const std::vector<Value>& params, int64_t rows, const errors::Error* error);
  /// A message of the layer itself, at error level (magenta location, red "[error] ").
  void Error(std::source_location loc, std::string_view message);

 private:
  void emit(std::string_view body);
  void write(const std::string& entry);

  LogOptions options_;
  std::mutex mu_;
};

/// The statement with its parameters written in place, for display only: text quoted and
/// escaped, NULL as NULL. Placeholders inside quoted parts of the statement are left alone.
std::string Explain(std::string_view sql, const std::vector<Value>& params);

}  // namespace orm::detail

/*
 * Turns a finished statement, or a message of the layer itself, into one log entry and hands it to
 * the sink or standard output. Trace decides from the level, the error and the elapsed time
 * whether there is an entry at all, and only then has Explain put the parameters into the SQL. The
 * text form passes through emit, which adds the frame and the date, and then write; the JSON form
 * goes straight to write. The mutex is taken only in write, around the output itself, after the
 * entry has been built.
 */
#include "lib/orm/statement_log.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "lib/log/log.hpp"

namespace orm::detail {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kMagenta = "\x1b[35m";
constexpr std::string_view kRedBold = "\x1b[31;1m";
constexpr std::string_view kMagentaBold = "\x1b[35;1m";
constexpr std::string_view kBlueBold = "\x1b[34;1m";

std::string location(std::source_location loc) {
  return fmt::format("{}:{}", loc.file_name(), loc.line());
}

void appendQuoted(std::string& out, const std::string& s) {
  out += '"';
  for (const char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // The cast matters where char is signed: bytes of UTF-8 text from 0x80 up would be
        // negative, pass as below 0x20 and be escaped. With it they are copied as they are, while
        // an ESC in a value shows as \x1b instead of starting a colour code.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void appendValue(std::string& out, const Value& v) {
  if (std::holds_alternative<std::monostate>(v)) {
    out += "NULL";
  } else if (const auto* i = std::get_if<int64_t>(&v)) {
    out += std::to_string(*i);
  } else if (const auto* u = std::get_if<uint64_t>(&v)) {
    out += std::to_string(*u);
  } else if (const auto* d = std::get_if<double>(&v)) {
    out += fmt::format("{}", *d);
  } else {
    // The last branch takes whatever is left to be a string. A new alternative in Value needs a
    // branch of its own above, or std::get throws std::bad_variant_access here.
    appendQuoted(out, std::get<std::string>(v));
  }
}

}  // namespace

std::string Explain(std::string_view sql, const std::vector<Value>& params) {
  std::string out;
  out.reserve(sql.size() + params.size() * 8);
  size_t next = 0;
  // Holds the character that opened the current quoted part, or 0 outside one. With the parameter
  // 7, a = '?' AND b = ? becomes a = '?' AND b = 7. A doubled quote inside a literal closes it and
  // opens it again at once, so the state stays right.
  char quote = 0;
  for (const char c : sql) {
    if (quote != 0) {
      out += c;
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      out += c;
    } else if (c == '?' && next < params.size()) {
      // Parameters are used up in order; a ? after the last one is copied as it stands.
      appendValue(out, params[next++]);
    } else {
      out += c;
    }
  }
  return out;
}

void StatementLog::Trace(std::source_location loc, std::chrono::nanoseconds elapsed,
                         std::string_view sql, const std::vector<Value>& params, int64_t rows,
                         const errors::Error* error) {
  const LogLevel level = options_.level;
  if (level == LogLevel::kSilent) return;
  const auto threshold = options_.slowThreshold;
  // A threshold of zero turns the slow check off, and a statement that takes exactly the threshold
  // is not slow.
  const bool slow = threshold.count() > 0 && elapsed > threshold;
  enum class Kind { kError, kSlow, kStatement } kind;
  // The error is tested first, so a statement that is both slow and failed is logged as an error.
  // A slow one below kWarn falls through to the last branch and is dropped.
  if (error != nullptr) {
    if (level < LogLevel::kError) return;
    kind = Kind::kError;
  } else if (slow && level >= LogLevel::kWarn) {
    kind = Kind::kSlow;
  } else if (level >= LogLevel::kInfo) {
    kind = Kind::kStatement;
  } else {
    return;
  }
  const std::string statement = Explain(sql, params);
  if (logging::CurrentFormat() == logging::Format::kJson) {
    // The same facts as keys of their own, without colours: the statement as the message,
    // and the database's error text or the slow threshold beside it.
    const std::string where = location(loc);
    const std::string errorText = error != nullptr ? logging::Outside(error->Message()) : "";
    std::vector<logging::Field> fields{
        {"logger", "sql"},
        {"source", where},
        {"duration_ms", static_cast<double>(elapsed.count()) / 1e6},
    };
    // A negative count means that the number of rows is unknown: the key is left out here, where
    // the text form prints [rows:-].
    if (rows >= 0) fields.emplace_back("rows", rows);
    logging::Level entryLevel = logging::Level::kInfo;
    if (kind == Kind::kError) {
      entryLevel = logging::Level::kError;
      fields.emplace_back("error", errorText);
    } else if (kind == Kind::kSlow) {
      entryLevel = logging::Level::kWarn;
      fields.emplace_back("slow_threshold_ms", static_cast<double>(threshold.count()));
    }
    write(logging::JsonEntry(std::chrono::system_clock::now(), entryLevel, statement, fields));
    return;
  }
  // Nanoseconds to milliseconds: 1234567 becomes [1.235ms].
  const std::string ms = fmt::format("[{:.3f}ms] ", static_cast<double>(elapsed.count()) / 1e6);
  const std::string rowText = rows < 0 ? std::string("[rows:-]") : fmt::format("[rows:{}]", rows);
  std::string body;
  if (kind == Kind::kError) {
    body = fmt::format("{}{} {}{}\n{}{}{}{}{}{} {}", kRedBold, location(loc), kMagentaBold,
                       logging::Outside(error->Message()), kReset, kYellow, ms, kBlueBold, rowText,
                       kReset, statement);
  } else if (kind == Kind::kSlow) {
    body = fmt::format("{}{} {}SLOW SQL >= {}\n{}{}{}{}{}{} {}{}", kGreen, location(loc), kYellow,
                       logging::Duration(threshold), kReset, kRedBold, ms, kYellow, rowText,
                       kMagenta, statement, kReset);
  } else {
    body = fmt::format("{}{}\n{}{}{}{}{}{} {}", kGreen, location(loc), kReset, kYellow, ms,
                       kBlueBold, rowText, kReset, statement);
  }
  emit(body);
}

void StatementLog::Error(std::source_location loc, std::string_view message) {
  if (options_.level < LogLevel::kError) return;
  // The message carries a database's error text.
  if (logging::CurrentFormat() == logging::Format::kJson) {
    const std::string where = location(loc);
    write(logging::JsonEntry(std::chrono::system_clock::now(), logging::Level::kError,
                             logging::Outside(message), {{"logger", "sql"}, {"source", where}}));
    return;
  }
  emit(fmt::format("{}{}\n{}{}[error] {}{}", kMagenta, location(loc), kReset, kRed, kReset,
                   logging::Outside(message)));
}

void StatementLog::emit(std::string_view body) {
  std::string entry = "\r\n";
  entry += logging::DateTime(std::chrono::system_clock::now());
  entry += ' ';
  entry += body;
  if (entry.back() != '\n') entry += '\n';
  write(entry);
}

void StatementLog::write(const std::string& entry) {
  // Held during the sink call too, so entries of several threads do not mix. The sink must not log
  // through this same object, as std::mutex cannot be locked twice by one thread.
  std::lock_guard lock(mu_);
  if (options_.sink) {
    options_.sink(entry);
  } else if (std::fwrite(entry.data(), 1, entry.size(), stdout) != entry.size() ||
             std::fflush(stdout) != 0) {
    // The entry is lost (EPIPE, EBADF, ENOSPC...); the next one is tried afresh.
    std::clearerr(stdout);
  }
}

}  // namespace orm::detail

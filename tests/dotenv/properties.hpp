#pragma once
// What must hold for every input of the `.env` reader, checked by the randomized test in
// dotenv_test.cpp and by the fuzz target fuzz/fuzz_dotenv.cpp (header-only; users link
// lib_dotenv):
// - Parse() answers with assignments or an error (a crash or a hang is caught by the caller);
// - every name is non-empty, made of ASCII letters, digits, "_" and ".", and appears once;
// - no value holds a NUL byte;
// - the assignments written back out parse again to the same assignments (WriteBack()).

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/dotenv/dotenv.hpp"

namespace dotenvtest {

/// `value` as a double-quoted value that the reader turns back into `value`: LF and CR as \n
/// and \r, and a backslash before every '"', '\' and '$' (so that nothing is expanded). Only
/// for values that do not end in a backslash: the reader never takes a quote that follows a
/// backslash as the closing one, so no quoted form can hold such a value.
inline std::string DoubleQuoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
      case '\\':
      case '$':
        out += '\\';
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

/// `value` as an unquoted value that the reader turns back into `value`, with "\$" for every
/// '$'; nullopt when the unquoted form cannot hold it: a line feed, a blank at either end, a
/// quote at the start, or a "#" after a blank (a comment).
inline std::optional<std::string> Unquoted(std::string_view value) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  if (value.find('\n') != std::string_view::npos) return std::nullopt;
  if (!value.empty() && (blank(value.front()) || blank(value.back()) || value.front() == '\'' ||
                         value.front() == '"')) {
    return std::nullopt;
  }
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '#' && i > 0 && blank(value[i - 1])) return std::nullopt;
    if (value[i] == '$') out += '\\';
    out += value[i];
  }
  return out;
}

/// A `.env` text written from parsed assignments, and the assignments it must parse to.
struct Written {
  std::string text;
  std::vector<dotenv::Assignment> want;  ///< the assignments that could be written
};

/// Writes one NAME=value line per assignment: double-quoted, or unquoted for a value that ends
/// in a backslash. A value that neither form can hold (one that ends in a backslash and spans
/// lines, has blanks at its start, or a comment marker) is left out of both.
inline Written WriteBack(const std::vector<dotenv::Assignment>& assignments) {
  Written w;
  for (const auto& [name, value] : assignments) {
    std::optional<std::string> text;
    if (!value.ends_with('\\')) {
      text = DoubleQuoted(value);
    } else {
      text = Unquoted(value);
    }
    if (!text) continue;
    w.text += name + "=" + *text + "\n";
    w.want.emplace_back(name, value);
  }
  return w;
}

/// Parses `input` and checks the properties above; the broken one, or nullopt when all hold
/// (also when `input` is refused). `parsed`, when given, tells whether `input` parsed.
inline std::optional<std::string> CheckParse(std::string_view input, bool* parsed = nullptr) {
  auto got = dotenv::Parse(input);
  if (parsed != nullptr) *parsed = got.has_value();
  if (!got) return std::nullopt;
  auto nameChar = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.';
  };
  std::set<std::string_view> names;
  for (const auto& [name, value] : *got) {
    if (name.empty()) return "an empty name";
    for (char c : name) {
      if (!nameChar(c)) return "name " + name + " holds a character outside [A-Za-z0-9_.]";
    }
    if (!names.insert(name).second) return "name " + name + " appears twice";
    if (value.find('\0') != std::string::npos) return "the value of " + name + " holds a NUL";
  }
  const Written w = WriteBack(*got);
  auto again = dotenv::Parse(w.text);
  if (!again) return "the written assignments do not parse: " + again.error().Message();
  if (*again != w.want) return "the written assignments parse to other assignments:\n" + w.text;
  return std::nullopt;
}

}  // namespace dotenvtest

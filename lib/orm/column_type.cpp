// Column types as the databases write them: parsing a type text ("bigint(20) unsigned",
// "double precision") into a canonical form, and comparing a defined type and default with
// what a table has.

#include <cctype>

#include "lib/orm/migrate_internal.hpp"

namespace orm::detail {

// Works byte by byte; the cast to unsigned char is needed because tolower is undefined for
// negative char values.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

namespace {

// Splits "bigint(20) unsigned" into words; a parenthesised part stays with its word.
std::vector<std::string> typeWords(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  int depth = 0;
  for (const char c : text) {
    if (c == '(') ++depth;
    // The depth never drops below zero, so a stray ')' cannot disturb the splitting of what
    // follows.
    if (c == ')' && depth > 0) --depth;
    if (depth == 0 && std::isspace(static_cast<unsigned char>(c))) {
      if (!cur.empty()) words.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // gathered.
      cur.clear();
      continue;
    }
    // Blanks inside parentheses are dropped, so "decimal(10, 2)" and "decimal(10,2)" yield the
    // same word and later the same arguments.
    if (depth > 0 && std::isspace(static_cast<unsigned char>(c))) continue;
    cur += c;
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

// Maps a lower-case name to the one spelling used for comparison; a name without an alias is
// returned unchanged. Two-word names must already be joined by one blank.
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

bool isIntegerName(const std::string& n) {
  return n == "tinyint" || n == "smallint" || n == "mediumint" || n == "int" || n == "bigint";
}

}  // namespace

// Lowers the text, splits it into words, takes name and arguments from the first one or two, then
// looks for attributes in the rest. Blank text gives a default TypeInfo.
TypeInfo ParseType(std::string_view text) {
  TypeInfo info;
  std::vector<std::string> words = typeWords(Lower(text));
  if (words.empty()) return info;
  auto split = [](const std::string& word, std::string& name, std::vector<std::string>& args) {
    const auto open = word.find('(');
    name = word.substr(0, open);
    if (open == std::string::npos) return;
    const auto close = word.find(')', open);
    // For "decimal(10,2)" open is 7 and close is 12, so inner is the 4 characters "10,2". Without
    // a closing parenthesis the rest of the word is taken.
    std::string inner =
        word.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
    size_t start = 0;
    for (;;) {
      const auto comma = inner.find(',', start);
      // After the last comma the count is huge, and substr cuts it to what is left.
      args.push_back(Trim(inner.substr(start, comma - start)));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  };
  size_t next = 1;
  split(words[0], info.name, info.args);
  // "character varying(20)" arrives as two words with the argument on the second, so both are
  // joined before the alias lookup turns them into varchar with argument 20.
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
    // In MySQL zerofill implies unsigned, so either word sets the flag.
    if (words[i] == "unsigned" || words[i] == "zerofill") info.isUnsigned = true;
  }
  return info;
}

bool IsTemporalName(const std::string& n) {
  return n == "datetime" || n == "timestamp" || n == "time";
}

// Same type, allowing aliases; integer display widths do not count.
bool SameType(const TypeInfo& want, const TypeInfo& have) {
  if (want.name != have.name || want.isUnsigned != have.isUnsigned) return false;
  if (isIntegerName(want.name)) return true;
  if (IsTemporalName(want.name)) {
    // A missing precision means 0, so datetime equals datetime(0) but not datetime(3).
    auto precision = [](const TypeInfo& t) { return t.args.empty() ? "0" : t.args[0]; };
    return precision(want) == precision(have);
  }
  // Not symmetric: a wanted varchar without a length accepts varchar(255), but a wanted
  // varchar(100) does not.
  return want.args.empty() || want.args == have.args;
}

// A default as a comparable value: none for absent or NULL, quotes removed from text.
std::optional<std::string> NormalDefault(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string s = Trim(*v);
  // Tested before the quotes are removed, so the quoted text 'null' stays a real default.
  if (Lower(s) == "null") return std::nullopt;
  if (s.size() >= 2 && s.front() == '\'' && s.back() == '\'') {
    std::string inner;
    // Copies what lies between the outer quotes and skips the second of a doubled quote: 'it''s'
    // becomes it's.
    for (size_t i = 1; i + 1 < s.size(); ++i) {
      inner += s[i];
      if (s[i] == '\'' && s[i + 1] == '\'') ++i;
    }
    return inner;
  }
  return s;
}

}  // namespace orm::detail

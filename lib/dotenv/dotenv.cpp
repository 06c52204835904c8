#include "lib/dotenv/dotenv.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

extern char** environ;

namespace dotenv {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kExport = "export";

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isUpper(char c) {
  return c >= 'A' && c <= 'Z';
}
bool isLetter(char c) {
  return isUpper(c) || (c >= 'a' && c <= 'z');
}
bool isNameChar(char c) {
  return isLetter(c) || isDigit(c) || c == '_' || c == '.';
}
bool isReferenceChar(char c) {
  return isUpper(c) || isDigit(c) || c == '_';
}
bool isSeparator(char c) {
  return c == '=' || c == ':';
}

// A name as it appears in an error: long names are cut so that a message stays short.
std::string shown(std::string_view name) {
  constexpr std::size_t kMax = 64;
  return name.size() <= kMax ? std::string(name) : std::string(name.substr(0, kMax)) + "...";
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Double-quoted escapes: \n and \r become LF and CR, "\$" stays for the reference step, and the
// backslash before anything else is dropped. The closing quote is never preceded by a
// backslash, so a backslash always has a following character here.
std::string unescapeDoubleQuoted(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\' || i + 1 == raw.size()) {
      out += raw[i];
      continue;
    }
    char next = raw[++i];
    switch (next) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case '$':
        out += "\\$";
        break;
      default:
        out += next;
    }
  }
  return out;
}

class Parser {
 public:
  explicit Parser(std::string_view content) {
    if (content.starts_with(kByteOrderMark)) content.remove_prefix(kByteOrderMark.size());
    if (content.find("\r\n") == std::string_view::npos) {
      text_ = content;
    } else {
      normalized_.reserve(content.size());
      for (std::size_t i = 0; i < content.size(); ++i) {
        if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') continue;
        normalized_ += content[i];
      }
      text_ = normalized_;
    }
    budget_ = text_.size() + kExpansionAllowance;
  }
  Parser(const Parser&) = delete;  // text_ may point into normalized_
  Parser& operator=(const Parser&) = delete;

  errors::Result<std::vector<Assignment>> Run() {
    while (pos_ < text_.size()) {
      while (pos_ < text_.size() && isBlank(text_[pos_])) ++pos_;
      if (pos_ == text_.size()) break;
      if (text_[pos_] == '\n') {
        ++pos_;
      } else if (text_[pos_] == '#') {
        pos_ = lineEnd(pos_);
      } else if (auto done = assignment(); !done) {
        return std::unexpected(std::move(done.error()));
      }
    }
    return std::move(out_);
  }

 private:
  // Index of the line feed that ends the line holding `from`, or the end of the text.
  std::size_t lineEnd(std::size_t from) const {
    std::size_t end = text_.find('\n', from);
    return end == std::string_view::npos ? text_.size() : end;
  }

  std::size_t lineNumber(std::size_t at) const {
    return 1 + static_cast<std::size_t>(std::count(text_.begin(), text_.begin() + at, '\n'));
  }

  std::unexpected<errors::Error> fail(std::size_t at, std::string_view what) const {
    return errors::Fail(fmt::format("line {}: {}", lineNumber(at), what));
  }

  // Index of the first `quote` at or after `from` that does not follow a backslash.
  std::optional<std::size_t> closingQuote(std::size_t from, char quote) const {
    for (std::size_t i = text_.find(quote, from); i != std::string_view::npos;
         i = text_.find(quote, i + 1)) {
      if (text_[i - 1] != '\\') return i;
    }
    return std::nullopt;
  }

  // Parses one assignment starting at a non-blank character and leaves pos_ at its line end.
  errors::Result<void> assignment() {
    const std::size_t start = pos_;
    if (text_.substr(pos_).starts_with(kExport) && pos_ + kExport.size() < text_.size() &&
        isBlank(text_[pos_ + kExport.size()])) {
      std::size_t p = pos_ + kExport.size();
      while (p < text_.size() && isBlank(text_[p])) ++p;
      // "export = x" assigns the name "export" itself.
      if (p < text_.size() && !isSeparator(text_[p])) pos_ = p;
    }

    const std::size_t nameBegin = pos_;
    while (pos_ < text_.size() && isNameChar(text_[pos_])) ++pos_;
    std::string_view name = text_.substr(nameBegin, pos_ - nameBegin);
    if (pos_ < text_.size() && !isBlank(text_[pos_]) && !isSeparator(text_[pos_]) &&
        text_[pos_] != '\n') {
      return fail(start, "invalid character in name");
    }
    if (name.empty()) return fail(start, "missing name");
    while (pos_ < text_.size() && isBlank(text_[pos_])) ++pos_;
    if (pos_ == text_.size() || !isSeparator(text_[pos_])) {
      return fail(start, fmt::format("missing \"=\" after {}", shown(name)));
    }
    ++pos_;
    while (pos_ < text_.size() && isBlank(text_[pos_])) ++pos_;

    std::string value;
    char first = pos_ < text_.size() ? text_[pos_] : '\n';
    if (first == '\'' || first == '"') {
      auto close = closingQuote(pos_ + 1, first);
      if (!close) {
        return fail(start, fmt::format("unterminated {}-quoted value of {}",
                                       first == '\'' ? "single" : "double", shown(name)));
      }
      std::string_view raw = text_.substr(pos_ + 1, *close - pos_ - 1);
      if (first == '\'') {
        value = raw;
      } else {
        auto expanded = expand(unescapeDoubleQuoted(raw));
        if (!expanded) return fail(start, expanded.error().Message());
        value = std::move(*expanded);
      }
      pos_ = lineEnd(*close + 1);
    } else {
      std::size_t end = lineEnd(pos_);
      std::string_view raw = text_.substr(pos_, end - pos_);
      for (std::size_t i = raw.size(); i > 1; --i) {
        if (raw[i - 1] == '#' && isBlank(raw[i - 2])) {
          raw = raw.substr(0, i - 1);
          break;
        }
      }
      auto expanded = expand(trimBlanks(raw));
      if (!expanded) return fail(start, expanded.error().Message());
      value = std::move(*expanded);
      pos_ = end;
    }

    if (value.find('\0') != std::string::npos) {
      return fail(start, fmt::format("value of {} contains a NUL byte", shown(name)));
    }
    budget_ -= std::min(budget_, value.size());
    if (auto it = index_.lower_bound(name); it != index_.end() && it->first == name) {
      out_[it->second].second = std::move(value);
    } else {
      index_.emplace_hint(it, std::string(name), out_.size());
      out_.emplace_back(std::string(name), std::move(value));
    }
    return {};
  }

  // Replaces $NAME and ${NAME} by the value given earlier in the file; "\$" is a literal "$".
  // The output may not exceed what is left of the budget, so references to references cannot
  // blow up memory or time.
  errors::Result<std::string> expand(std::string_view raw) const {
    std::string out;
    out.reserve(std::min(raw.size(), budget_));
    auto append = [&](std::string_view piece) -> bool {
      if (piece.size() > budget_ - std::min(budget_, out.size())) return false;
      out += piece;
      return true;
    };
    const auto tooLarge = [] {
      return errors::Fail(
          fmt::format("values exceed the size limit after expanding references (input size "
                      "plus {} bytes)",
                      kExpansionAllowance));
    };

    std::size_t i = 0;
    while (i < raw.size()) {
      std::size_t dollar = raw.find('$', i);
      std::size_t literalEnd = dollar == std::string_view::npos ? raw.size() : dollar;
      bool escaped = dollar != std::string_view::npos && dollar > i && raw[dollar - 1] == '\\';
      if (escaped) --literalEnd;
      if (!append(raw.substr(i, literalEnd - i))) return tooLarge();
      if (dollar == std::string_view::npos) break;
      if (escaped) {
        if (!append("$")) return tooLarge();
        i = dollar + 1;
        continue;
      }

      std::size_t nameBegin = dollar + 1;
      bool braced = nameBegin < raw.size() && raw[nameBegin] == '{';
      if (braced) ++nameBegin;
      std::size_t nameEnd = nameBegin;
      while (nameEnd < raw.size() && isReferenceChar(raw[nameEnd])) ++nameEnd;
      bool valid =
          nameEnd > nameBegin && (!braced || (nameEnd < raw.size() && raw[nameEnd] == '}'));
      if (!valid) {
        if (!append("$")) return tooLarge();
        i = dollar + 1;
        continue;
      }
      if (auto it = index_.find(raw.substr(nameBegin, nameEnd - nameBegin)); it != index_.end()) {
        if (!append(out_[it->second].second)) return tooLarge();
      }
      i = braced ? nameEnd + 1 : nameEnd;
    }
    return out;
  }

  std::string normalized_;
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t budget_ = 0;
  std::vector<Assignment> out_;
  std::map<std::string, std::size_t, std::less<>> index_;
};

// Owns a file descriptor and closes it.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string errnoText(int err) {
  return std::error_code(err, std::generic_category()).message();
}

errors::Result<std::string> readFile(const std::filesystem::path& file) {
  // O_NONBLOCK keeps a FIFO in place of the file from blocking the open; such files are then
  // refused as not regular.
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0)
    return errors::Fail(fmt::format("open {}: {}", file.string(), errnoText(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return errors::Fail(fmt::format("stat {}: {}", file.string(), errnoText(errno)));
  }
  if (!S_ISREG(st.st_mode))
    return errors::Fail(fmt::format("{} is not a regular file", file.string()));

  const auto tooLarge = [&] {
    return errors::Fail(fmt::format("{} is larger than {} bytes", file.string(), kMaxFileSize));
  };
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxFileSize) return tooLarge();

  std::string data;
  data.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == data.size()) {
      if (data.size() > kMaxFileSize) return tooLarge();
      data.resize(std::min(data.size() * 2, kMaxFileSize + 1));
    }
    ssize_t n = ::read(fd.get(), data.data() + used, data.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Fail(fmt::format("read {}: {}", file.string(), errnoText(errno)));
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > kMaxFileSize) return tooLarge();
  data.resize(used);
  return data;
}

// "NAME=value" entries added to the environment, and the environment arrays installed to hold
// them. Both live as long as the process: the environment (or a copy that setenv makes of it
// later) points into them.
std::deque<std::string>& addedEntries() {
  static std::deque<std::string> entries;
  return entries;
}
std::deque<std::vector<char*>>& installedArrays() {
  static std::deque<std::vector<char*>> arrays;
  return arrays;
}

// Adds every assignment whose name the environment lacks. setenv would scan the whole
// environment for each name, quadratic for a file of many names, so the new entries are
// appended in one pass to a copy of the environment array, which then replaces it.
void addAbsent(const std::vector<Assignment>& assignments) {
  std::unordered_set<std::string_view> present;
  std::size_t count = 0;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e, ++count) {
    std::string_view entry(*e);
    present.insert(entry.substr(0, entry.find('=')));
  }
  std::vector<char*> next(environ, environ + count);
  for (const auto& [name, value] : assignments) {
    if (present.contains(name)) continue;
    std::string& entry = addedEntries().emplace_back();
    entry.reserve(name.size() + 1 + value.size());
    entry.append(name).append(1, '=').append(value);
    next.push_back(entry.data());
  }
  if (next.size() == count) return;
  next.push_back(nullptr);
  environ = installedArrays().emplace_back(std::move(next)).data();
}

}  // namespace

errors::Result<std::vector<Assignment>> Parse(std::string_view content) {
  return Parser(content).Run();
}

errors::Result<std::vector<std::string>> Load(
    const std::filesystem::path& file, const std::function<bool(std::string_view)>& allowed) {
  auto content = readFile(file);
  if (!content) return std::unexpected(std::move(content.error()));
  auto assignments = Parse(*content);
  if (!assignments) return errors::Wrap(file.string() + ": ", std::move(assignments.error()));
  std::vector<std::string> leftOut;
  if (allowed) {
    std::erase_if(*assignments, [&](const Assignment& a) {
      if (allowed(a.first)) return false;
      leftOut.push_back(a.first);
      return true;
    });
  }
  addAbsent(*assignments);
  return leftOut;
}

}  // namespace dotenv

/*
 * Opens the SQLite database named by the environment and publishes its handle for the whole
 * process. Init picks the path, has ensureDir create the folders above the file, then opens it.
 * Failures are printed on standard output and do not end the process, so the caller has to check
 * for null.
 */
#include "common/database.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "lib/log/log.hpp"

namespace common {

orm::DB* DB = nullptr;

namespace {

constexpr const char* kDefaultPath = "./data/scanner.db";
constexpr mode_t kDirMode = 0750;

// One line on standard output; dropped when it cannot be written.
void printLine(const std::string& line) {
  const std::string text =
      logging::CurrentFormat() == logging::Format::kJson
          ? logging::JsonEntry(std::chrono::system_clock::now(), logging::Level::kError, line, {})
          : line + "\n";
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    std::clearerr(stdout);
  }
}

errors::Error mkdirError(const std::string& dir, int err) {
  char buf[256];
  // The returned pointer is used, not buf: the GNU strerror_r may return a fixed string and leave
  // buf untouched.
  return errors::Error(fmt::format("mkdir {}: {}", dir, strerror_r(err, buf, sizeof buf)));
}

// The folder part of a path, lexically: everything before the last '/', cleaned; "." when the
// path has no '/'.
std::string directoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // "./data/scanner.db" is cut to "./data/", normalised to "data/" and stripped to "data". For
  // "/scanner.db" the lone "/" is kept.
  std::string dir = std::filesystem::path(path.substr(0, slash + 1)).lexically_normal().string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir.empty() ? "." : dir;
}

}  // namespace

errors::Result<void> ensureDir(const std::string& filePath) {
  const std::string dir = directoryOf(filePath);
  if (dir == ".") return {};
  // Create each missing folder from the outermost one inwards.
  std::string prefix;
  size_t pos = 0;
  // For "/var/lib" the prefixes are "", "/var" and "/var/lib"; pos then is 9, past the size of 8,
  // and the loop ends.
  while (pos <= dir.size()) {
    const auto slash = dir.find('/', pos);
    const size_t end = slash == std::string::npos ? dir.size() : slash;
    prefix = dir.substr(0, end);
    pos = end + 1;
    if (prefix.empty() || prefix == "." || prefix == "..") continue;
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::unexpected(mkdirError(prefix, ENOTDIR));
      continue;
    }
    if (::mkdir(prefix.c_str(), kDirMode) != 0) {
      // Saved at once, since the stat below may overwrite errno.
      const int err = errno;
      // Another process may have created the folder since the first stat; that counts as success.
      if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return std::unexpected(mkdirError(prefix, err));
    }
  }
  return {};
}

orm::DB* Init(const OpenOptions& opening) {
  const char* env = std::getenv("DB_PATH");
  // An empty DB_PATH counts as unset.
  const std::string path = env != nullptr && env[0] != '\0' ? env : kDefaultPath;
  // A failure here is only reported; the open below decides the result.
  if (auto made = ensureDir(path); !made) {
    printLine(
        fmt::format("db err: (Init - create dir)  {}", logging::Outside(made.error().Message())));
  }
  orm::LogOptions log;
  log.level = orm::LogLevel::kWarn;
  log.observer = opening.statements;
  auto db = orm::DB::OpenSqlite(orm::SqliteOptions{path}, std::move(log));
  if (!db) {
    printLine(fmt::format("db err: (Init)  {}", logging::Outside(db.error().Message())));
    return nullptr;
  }
  (*db)->SetMaxIdleConns(10);
  // Ownership leaves the unique_ptr here, so the database stays open after the return. A failed
  // open returns earlier and leaves DB as it was.
  DB = db->release();
  return DB;
}

}  // namespace common

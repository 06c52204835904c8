// Opening the service's database at start-up: the SQLite file with its folder, or a MySQL
// server, waited for when it is not up yet.
#include "cmd/scanner/database.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "lib/clock/clock.hpp"
#include "lib/log/log.hpp"

namespace database {
namespace {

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
  return errors::Error(fmt::format("mkdir {}: {}", dir, strerror_r(err, buf, sizeof buf)));
}

// The folder part of a path, lexically: everything before the last '/', cleaned; "." when the
// path has no '/'.
std::string directoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  std::string dir = std::filesystem::path(path.substr(0, slash + 1)).lexically_normal().string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir.empty() ? "." : dir;
}

// The connection setting for a DB_TLS mode.
orm::MysqlOptions::Tls tlsMode(config::DBTLSMode mode) {
  using Tls = orm::MysqlOptions::Tls;
  switch (mode) {
    case config::DBTLSMode::kOff:
      return Tls::kOff;
    case config::DBTLSMode::kRequired:
      return Tls::kRequired;
    case config::DBTLSMode::kVerify:
      return Tls::kVerify;
    case config::DBTLSMode::kPreferred:
      break;
  }
  return Tls::kPreferred;
}

}  // namespace

errors::Result<void> ensureDir(const std::string& filePath) {
  const std::string dir = directoryOf(filePath);
  if (dir == ".") return {};
  // Create each missing folder from the outermost one inwards.
  std::string prefix;
  size_t pos = 0;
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
      const int err = errno;
      if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return std::unexpected(mkdirError(prefix, err));
    }
  }
  return {};
}

std::unique_ptr<orm::DB> Init(const std::string& path, const OpenOptions& opening) {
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
  return std::move(*db);
}

std::unique_ptr<orm::DB> InitMySQL(const config::AppConfig& keys, const config::Settings& settings,
                                   const OpenOptions& opening) {
  orm::MysqlOptions options{keys.DBHost, keys.DBPort, keys.DBUser, keys.DBPassword, keys.DBName};
  options.tls = tlsMode(settings.DBTLS);
  options.tlsCA = settings.DBTLSCA;
  orm::LogOptions log;
  log.level = orm::LogLevel::kInfo;
  log.observer = opening.statements;
  // A server that is not up yet (started at the same time by systemd or an orchestrator) is
  // waited for when the operator asked for it; every other failure ends start-up at once.
  auto db = clocks::RetryWithin(
      clocks::Steady(), opening.startupRetry, [&] { return orm::DB::OpenMysql(options, log); },
      [](const errors::Error& e) { return e.Is(errors::Kind::kTransport); },
      [](const errors::Error& e, std::chrono::seconds wait) {
        logging::Printf(logging::Warn(), "⏳ MySQL 暂不可用 ({})，{} 后重试",
                        logging::Outside(e.Message()), logging::Duration(wait));
      });
  if (!db) logging::Fatal("Failed to connect to MySQL:" + logging::Outside(db.error().Message()));
  (*db)->SetMaxIdleConns(10);
  (*db)->SetMaxOpenConns(100);
  (*db)->SetConnMaxLifetime(std::chrono::hours(1));
  if (auto ping = (*db)->Ping(); !ping) {
    logging::Fatal("Failed to ping MySQL:" + logging::Outside(ping.error().Message()));
  }
  logging::Print("✓ MySQL connected successfully");
  return std::move(*db);
}

}  // namespace database

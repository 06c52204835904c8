#include "tests/support/mariadb.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <stdexcept>

namespace testsupport {

std::optional<MariaDB> TestMariaDB() {
  const char* dir = std::getenv("SCANNER_TEST_MARIADB_DIR");
  if (dir == nullptr || dir[0] == '\0') return std::nullopt;
  MariaDB server;
  server.dir = dir;
  server.port = ReadFile(server.dir / "port");
  while (!server.port.empty() && (server.port.back() == '\n' || server.port.back() == '\r')) {
    server.port.pop_back();
  }
  server.password = ReadFile(server.dir / "password");
  server.socket = server.dir / "mysqld.sock";
  if (server.port.empty() || server.password.empty()) return std::nullopt;
  return server;
}

RunResult RootSql(const MariaDB& server, const std::string& sql, const std::string& database) {
  ProcessOptions o;
  o.argv = {"mariadb",
            "--no-defaults",
            "--socket=" + server.socket.string(),
            "-uroot",
            "--batch",
            "--skip-column-names",
            "-e",
            sql};
  if (!database.empty()) o.argv.push_back(database);
  return Run(o, std::chrono::seconds(60));
}

TempDatabase::TempDatabase(const MariaDB& server) : server_(server) {
  static std::atomic<int> counter{0};
  std::random_device rd;
  name_ = "t_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
          std::to_string(rd() % 100000);
  RunResult r = RootSql(server_, "CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4");
  if (r.status != 0) throw std::runtime_error("CREATE DATABASE failed: " + r.err);
}

TempDatabase::~TempDatabase() {
  RootSql(server_, "DROP DATABASE IF EXISTS `" + name_ + "`");
}

}  // namespace testsupport

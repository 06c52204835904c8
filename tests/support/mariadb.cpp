/*
 * Finds a MariaDB server through the files in its folder, and runs SQL as root or the control
 * script's commands in child processes. Both go through Run, so a caller gets an exit status and
 * captured output, with status -1 on time-out. A MariaDB value is plain connection data and keeps
 * nothing alive. The two classes create in the constructor and remove in the destructor, so a
 * TempDatabase has to go while its server still runs.
 */
#include "tests/support/mariadb.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <stdexcept>

namespace testsupport {

namespace {

// A file of the server's folder without its trailing line feed.
std::string readLine(const std::filesystem::path& file) {
  std::string s = ReadFile(file);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

std::optional<MariaDB> MariaDBAt(const std::filesystem::path& dir) {
  MariaDB server;
  server.dir = dir;
  server.port = readLine(dir / "port");
  // Taken byte for byte: a line feed at the end of the file would become part of the password.
  server.password = ReadFile(dir / "password");
  server.socket = dir / "mysqld.sock";
  // ReadFile gives an empty string for a missing file, so this covers absent files too. No
  // connection is tried.
  if (server.port.empty() || server.password.empty()) return std::nullopt;
  return server;
}

std::optional<MariaDB> TestMariaDB() {
  const char* dir = std::getenv("SCANNER_TEST_MARIADB_DIR");
  if (dir == nullptr || dir[0] == '\0') return std::nullopt;
  return MariaDBAt(dir);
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
  // The pid separates test processes that run at once, the counter the databases within one
  // process, as in t_4711_0_52318.
  name_ = "t_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
          std::to_string(rd() % 100000);
  RunResult r = RootSql(server_, "CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4");
  if (r.status != 0) throw std::runtime_error("CREATE DATABASE failed: " + r.err);
}

TempDatabase::~TempDatabase() {
  RootSql(server_, "DROP DATABASE IF EXISTS `" + name_ + "`");
}

MariaDBServer::MariaDBServer(const std::filesystem::path& dir) : dir_(dir) {
  RunResult r = script("start", dir_, std::chrono::minutes(3));
  auto server = MariaDBAt(dir_);
  if (r.status != 0 || !server) {
    // A constructor that throws gets no destructor call, so whatever the script started has to be
    // stopped here.
    Stop(dir_);
    throw std::runtime_error("MariaDB did not start: " + r.err);
  }
  server_ = std::move(*server);
}

MariaDBServer::~MariaDBServer() {
  Stop(dir_);
}

RunResult MariaDBServer::Pause() {
  return script("pause", dir_, std::chrono::minutes(1));
}

RunResult MariaDBServer::Resume() {
  return script("resume", dir_, std::chrono::minutes(2));
}

RunResult MariaDBServer::Stop(const std::filesystem::path& dir) {
  return script("stop", dir, std::chrono::minutes(1));
}

RunResult MariaDBServer::script(const std::string& command, const std::filesystem::path& dir,
                                std::chrono::milliseconds timeout) {
  const std::string path = (SourceDir() / "scripts" / "mariadb").string();
  return Run({.argv = {"bash", path, command, dir.string()}}, timeout);
}

}  // namespace testsupport

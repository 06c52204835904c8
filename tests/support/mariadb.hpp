#pragma once
// Access to private MariaDB servers (scripts/mariadb): the one that the test run starts, and
// servers that a test or a benchmark starts, pauses and stops itself. Where a server listens,
// the test user, and a fresh database per test.

#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/process.hpp"

namespace testsupport {

/// A running server, as scripts/mariadb describes it in its folder.
struct MariaDB {
  std::filesystem::path dir;
  std::string host = "127.0.0.1";
  std::string port;
  std::string user = "scanner";  ///< may do everything
  std::string password;          ///< contains characters such as @ / : ? #
  std::filesystem::path socket;  ///< root logs in here without a password
};

/// The server that scripts/mariadb started in `dir`; nullopt when its files are missing.
std::optional<MariaDB> MariaDBAt(const std::filesystem::path& dir);

/// The test run's server, in the folder named by SCANNER_TEST_MARIADB_DIR; nullopt when that
/// is unset or its files are missing.
std::optional<MariaDB> TestMariaDB();

/// Runs SQL as root through the mariadb client over the socket (in `database` when not empty);
/// the output is tab-separated, without column names.
RunResult RootSql(const MariaDB& server, const std::string& sql, const std::string& database = "");

/// A database with a unique name, created on construction and dropped on destruction.
class TempDatabase {
 public:
  /// Creates the database; throws std::runtime_error when that fails.
  explicit TempDatabase(const MariaDB& server);
  ~TempDatabase();
  TempDatabase(const TempDatabase&) = delete;
  TempDatabase& operator=(const TempDatabase&) = delete;
  const std::string& name() const { return name_; }

 private:
  MariaDB server_;
  std::string name_;
};

/// A server of its own in `dir` (scripts/mariadb start), stopped and removed with its folder on
/// destruction.
class MariaDBServer {
 public:
  /// Starts the server; throws std::runtime_error when it does not come up.
  explicit MariaDBServer(const std::filesystem::path& dir);
  ~MariaDBServer();
  MariaDBServer(const MariaDBServer&) = delete;
  MariaDBServer& operator=(const MariaDBServer&) = delete;

  const MariaDB& server() const { return server_; }
  /// Stops the server but keeps its data: clients are refused until Resume().
  RunResult Pause();
  /// Starts a paused server again on its port with its data.
  RunResult Resume();

  /// Stops the server that scripts/mariadb started in `dir`, if one runs, and removes the
  /// folder: for clean-up code that holds no MariaDBServer, such as a Ctrl-C handler.
  static RunResult Stop(const std::filesystem::path& dir);

 private:
  static RunResult script(const std::string& command, const std::filesystem::path& dir,
                          std::chrono::milliseconds timeout);

  std::filesystem::path dir_;
  MariaDB server_;
};

}  // namespace testsupport

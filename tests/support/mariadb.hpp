#pragma once
// Access to the private MariaDB instance that the test run starts (scripts/mariadb): where it
// listens, the test user, and a fresh database per test.

#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/process.hpp"

namespace testsupport {

/// The running test server, read from the folder named by SCANNER_TEST_MARIADB_DIR.
struct MariaDB {
  std::filesystem::path dir;
  std::string host = "127.0.0.1";
  std::string port;
  std::string user = "scanner";  ///< may do everything
  std::string password;          ///< contains characters such as @ / : ? #
  std::filesystem::path socket;  ///< root logs in here without a password
};

/// The test server; nullopt when SCANNER_TEST_MARIADB_DIR is unset or its files are missing.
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

}  // namespace testsupport

#pragma once
// Test helpers: child processes with captured output, temporary folders, project paths.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

/// A folder under the system's temporary directory, removed with everything in it on
/// destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// How to start a child process.
struct ProcessOptions {
  std::vector<std::string>
      argv{};                   ///< argv[0] is the program (searched in PATH when it has no '/')
  std::filesystem::path cwd{};  ///< empty: the test's working directory
  /// Changes to the inherited environment: a value sets the variable, nullopt removes it.
  std::map<std::string, std::optional<std::string>> env{};
  bool clearEnv = false;  ///< start from an empty environment (PATH, HOME and TZ are kept)
};

/// A child process whose standard output and error go to files that can be read while it runs.
class Process {
 public:
  /// Starts the child; throws std::runtime_error when it cannot be started.
  explicit Process(const ProcessOptions& options);
  ~Process();  ///< kills the child (SIGKILL) if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool Running();
  /// Sends a signal to the child's process group.
  void Signal(int sig);
  /// Waits for the exit for at most `timeout`; returns the exit status (128 + signal number when
  /// a signal ended it) or nullopt on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  std::string Stdout() const;
  std::string Stderr() const;
  /// Waits until the standard error holds `text`, for at most `timeout`.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout);
  /// Waits until the standard output holds `text`, for at most `timeout`.
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout);

 private:
  TempDir logs_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

/// The outcome of a child that ran to its end.
struct RunResult {
  int status = -1;  ///< exit status, 128 + signal when killed, -1 on time-out (then killed)
  std::string out;
  std::string err;
};

/// Runs a child to its end, killing it after `timeout`.
RunResult Run(const ProcessOptions& options,
              std::chrono::milliseconds timeout = std::chrono::seconds(60));

/// Snapshot of the whole process environment, restored on destruction; Set() changes one
/// variable in between (nullopt removes it). The one way tests change the environment.
class ScopedEnv {
 public:
  ScopedEnv();
  /// Takes the snapshot, then sets (or, with nullopt, removes) one variable.
  ScopedEnv(const std::string& name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  /// Sets `name` to `value`, or removes it when `value` is nullopt; throws std::runtime_error
  /// when the environment refuses the name.
  void Set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

/// The project's source folder and the build folder, from the variables that the test
/// registration sets (SCANNER_SOURCE_DIR, SCANNER_BINARY_DIR).
std::filesystem::path SourceDir();
std::filesystem::path BinaryDir();

/// Splits text into lines without their line feeds.
std::vector<std::string> Lines(const std::string& text);

/// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

/// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

}  // namespace testsupport

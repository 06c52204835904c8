/*
 * Runs child processes with their output in files, and supplies the temporary folders, environment
 * snapshots and file helpers around them. A Process writes into a TempDir of its own; Running
 * reaps the child and stores its status, and Wait polls Running. Once the status is stored the pid
 * may belong to another process, so Signal and the destructor then send nothing. Run combines
 * these steps and copies the output before the Process and its folder go.
 */
#include "tests/support/process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "scanner-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs a writable buffer, which then holds the real
  // path.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Folders made read-only by a test must not stop the clean-up.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // The rights are added before the next increment enters the folder, so a folder that its owner
    // could not read can still be walked.
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

namespace {

std::vector<std::string> buildEnv(const ProcessOptions& o) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string name = kv.substr(0, eq);
    if (o.clearEnv && name != "PATH" && name != "HOME" && name != "TZ" &&
        name.rfind("ASAN_", 0) != 0 && name.rfind("UBSAN_", 0) != 0 &&
        name.rfind("LSAN_", 0) != 0) {
      continue;
    }
    vars[name] = kv.substr(eq + 1);
  }
  // Applied last, so these changes win even over the variables that clearEnv keeps: PATH with
  // nullopt is removed.
  for (const auto& [name, value] : o.env) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  for (auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

Process::Process(const ProcessOptions& o) {
  if (o.argv.empty()) throw std::runtime_error("Process: empty argv");
  std::vector<std::string> envStrings = buildEnv(o);
  std::vector<char*> envp;
  // The pointers lead into envStrings, which must stay unchanged until the spawn; args backs argv
  // in the same way.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = o.argv;
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::string outPath = (logs_.path() / "stdout").string();
  std::string errPath = (logs_.path() / "stderr").string();
  // With files instead of pipes the child never blocks on a full pipe, and its output can be read
  // while it runs.
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child the leader of a new group whose id is its pid, so kill(-pid_) also
  // reaches those of its own children that stay in the group.
  posix_spawnattr_setpgroup(&attr, 0);
  int rc = o.argv[0].find('/') == std::string::npos
               ? posix_spawnp(&pid_, argv[0], &fa, &attr, argv.data(), envp.data())
               : posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself and does not report through errno.
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + o.argv[0] + ": " + std::strerror(rc));
  }
}

Process::~Process() {
  if (pid_ > 0 && !status_) {
    ::kill(-pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

bool Process::Running() {
  if (status_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // A child can be reaped only once, so its status is kept for later calls. An end by SIGKILL
    // (9) is stored as 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

void Process::Signal(int sig) {
  if (!status_) ::kill(-pid_, sig);
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    // Checked after Running(), so a child that has already ended is reported even with a timeout
    // of 0.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

std::string Process::Stdout() const {
  return ReadFile(logs_.path() / "stdout");
}
std::string Process::Stderr() const {
  return ReadFile(logs_.path() / "stderr");
}

namespace {

// Polls `file` until it holds `text`, for at most `timeout`.
bool waitForText(const fs::path& file, const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The whole file is read anew each time, so a text that arrives in two writes is still found.
  while (ReadFile(file).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

bool Process::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  return waitForText(logs_.path() / "stderr", text, timeout);
}

bool Process::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) {
  return waitForText(logs_.path() / "stdout", text, timeout);
}

RunResult Run(const ProcessOptions& options, std::chrono::milliseconds timeout) {
  Process p(options);
  RunResult r;
  auto st = p.Wait(timeout);
  if (!st) {
    p.Signal(SIGKILL);
    // Reaps the killed child before its output is read. The result is not put into st, so the
    // status below is -1 and not 137.
    p.Wait(std::chrono::seconds(10));
  }
  r.status = st.value_or(-1);
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

ScopedEnv::ScopedEnv() {
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) saved_.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
}

// The delegated constructor takes the snapshot first. The object then counts as constructed, so
// the destructor restores the environment even when Set throws.
ScopedEnv::ScopedEnv(const std::string& name, const std::optional<std::string>& value)
    : ScopedEnv() {
  Set(name, value);
}

ScopedEnv::~ScopedEnv() {
  ::clearenv();
  // The environment was emptied first because setenv alone would leave variables that were added
  // after the snapshot.
  for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::Set(const std::string& name, const std::optional<std::string>& value) {
  const int rc = value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  if (rc != 0) throw std::runtime_error("cannot set environment variable " + name);
}

fs::path SourceDir() {
  const char* v = std::getenv("SCANNER_SOURCE_DIR");
  return v ? fs::path(v) : fs::current_path();
}

fs::path BinaryDir() {
  const char* v = std::getenv("SCANNER_BINARY_DIR");
  return v ? fs::path(v) : fs::current_path();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reads back. The socket is closed
  // before the return, so another process can take the port.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

}  // namespace testsupport

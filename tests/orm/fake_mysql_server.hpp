#pragma once
// A fake MySQL server on loopback for the tests of what the client sends to a hostile peer. It
// speaks just enough of the client/server protocol (protocol version 10) to take a client
// through the login: an initial handshake, then either a request to switch to another
// authentication method or a plain acceptance. It speaks TLS only when given a certificate. It
// records every byte it receives (decrypted, under TLS).

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace fakemysql {

/// What the server answers to the client's handshake response.
enum class Answer {
  /// An authentication switch request to Options::method; what comes next is recorded and
  /// answered with an "access denied" error (for caching_sha2_password, the first answer is a
  /// request for the full authentication, as a server that has not cached the password sends),
  /// except that a switch to mysql_native_password goes on as kAccept after the answer.
  kSwitch,
  /// An OK packet: the login succeeds on a plain connection, and every later command is
  /// answered with OK until the client quits.
  kAccept,
  /// As kAccept, but the initial handshake offers TLS, and a client that asks for it has the
  /// connection closed before any TLS handshake (as a server whose TLS cannot work for it).
  kBrokenTls,
};

/// How the server behaves beyond its answer.
struct Options {
  /// The authentication method that Answer::kSwitch switches to.
  std::string method = "mysql_clear_password";
  /// PEM files of a certificate and its key: when set, the initial handshake offers TLS and a
  /// client that asks for it gets a TLS session with this certificate.
  std::string tlsCert;
  std::string tlsKey;
  /// The method that the initial handshake names (a MySQL 8 server names
  /// caching_sha2_password).
  std::string greetingMethod = "mysql_native_password";
};

/// The server, listening on 127.0.0.1 from construction to destruction. Connections are served
/// one after another on a thread of its own, each for at most kSessionLimit.
class FakeMysqlServer {
 public:
  /// Longest time one connection is served before it is closed.
  static constexpr std::chrono::seconds kSessionLimit{5};

  /// Starts listening on a free port; throws std::runtime_error when that fails.
  explicit FakeMysqlServer(Answer answer, Options options = {});
  ~FakeMysqlServer();
  FakeMysqlServer(const FakeMysqlServer&) = delete;
  FakeMysqlServer& operator=(const FakeMysqlServer&) = delete;

  /// The port, as decimal text.
  std::string Port() const { return std::to_string(port_); }
  /// Every byte the clients sent so far, all connections together.
  std::string Received() const;
  /// Every byte the clients sent after an authentication switch request, all connections
  /// together.
  std::string ReceivedAfterSwitch() const;
  /// Connections served to their end so far.
  int Sessions() const { return sessions_.load(); }

 private:
  void serve();
  void session(int fd);
  void record(const char* data, size_t size);

  Answer answer_;
  Options options_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> sessions_{0};
  mutable std::mutex mu_;
  std::string received_;
  std::string afterSwitch_;
  bool switched_ = false;  // the current session sent a switch request
  std::thread thread_;
};

}  // namespace fakemysql

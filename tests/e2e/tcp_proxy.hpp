#pragma once
// A loopback TCP proxy in front of a chain node that can be told to fail: after a number of
// further HTTP requests it drops every connection and refuses new ones until restored. It
// injects the node outages that a real node cannot be asked for.

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace e2etest {

class TcpProxy {
 public:
  /// Listens on a free 127.0.0.1 port and forwards to 127.0.0.1:`upstreamPort`.
  explicit TcpProxy(int upstreamPort);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int port() const { return port_; }
  /// Lets `n` more HTTP requests through, then fails everything.
  void FailAfter(int64_t n) { budget_ = n; }
  /// Forwards everything again.
  void Restore() { budget_ = std::numeric_limits<int64_t>::max(); }

 private:
  void acceptLoop();
  void serve(int client);

  int listener_ = -1;
  int port_ = 0;
  int upstreamPort_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> budget_{std::numeric_limits<int64_t>::max()};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

}  // namespace e2etest

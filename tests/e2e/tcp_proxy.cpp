/*
 * Forwards TCP connections from a loopback port to a local upstream port until a budget of POST
 * requests is spent, which lets a test make a node appear to go down. One acceptor thread starts a
 * worker thread per connection, and all connections draw on the same budget. Loops wake at least
 * every 100 ms to notice the stop flag, which the destructor sets before joining the threads.
 */
#include "tests/e2e/tcp_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string_view>

namespace e2etest {
namespace {

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// send may accept only part of the data, so it loops until all is written. MSG_NOSIGNAL turns a
// write to a closed peer into an error return instead of a SIGPIPE that would end the process.
bool sendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

TcpProxy::TcpProxy(int upstreamPort) : upstreamPort_(upstreamPort) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 16) != 0) {
    throw std::runtime_error("proxy: cannot listen");
  }
  // The bind left the port at 0, so the kernel chose a free one; it is read back here.
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TcpProxy::~TcpProxy() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  ::close(listener_);
  // The acceptor is joined first so that no worker can be added while the list is being joined.
  // Holding mu_ during those joins cannot deadlock, because serve never takes it.
  acceptor_.join();
  std::lock_guard lock(mu_);
  for (auto& t : workers_) t.join();
}

void TcpProxy::acceptLoop() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) continue;
    if (budget_ <= 0) {
      ::close(client);  // refused while the node is "down"
      continue;
    }
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, client] { serve(client); });
  }
}

// Pumps bytes both ways; every "POST " that the client sends uses one unit of the budget, and
// the connection is dropped when the budget is spent.
void TcpProxy::serve(int client) {
  int upstream = connectTo(upstreamPort_);
  if (upstream < 0) {
    ::close(client);
    return;
  }
  char buf[65536];
  bool open = true;
  while (open && !stopping_) {
    pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    if (::poll(p, 2, 100) < 0) break;
    for (int i = 0; i < 2 && open; ++i) {
      // Hang-ups and errors also go on to recv, whose result of 0 or less then ends the connection
      // in both directions.
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      if (n <= 0) {
        open = false;
        break;
      }
      if (i == 0) {
        std::string_view chunk(buf, static_cast<size_t>(n));
        for (size_t at = chunk.find("POST "); at != std::string_view::npos;
             at = chunk.find("POST ", at + 1)) {
          // With a budget of 2, the first two requests bring it to 1 and 0 and pass. The third
          // makes it -1, and its whole chunk is dropped unsent.
          if (--budget_ < 0) open = false;
        }
        if (!open) break;
      }
      if (!sendAll(i == 0 ? upstream : client, buf, static_cast<size_t>(n))) open = false;
    }
  }
  ::close(client);
  ::close(upstream);
}

}  // namespace e2etest

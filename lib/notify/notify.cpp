/*
 * Each public call hands one fixed text to Send, which reads the environment afresh, builds the
 * socket address and sends a single datagram. The descriptor is opened and closed within that
 * call, so nothing is shared between calls and they need no set-up. Errors come back as results
 * for the caller to weigh.
 */
#include "lib/notify/notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace notify {
namespace {

// Sends `state` to the socket in $NOTIFY_SOCKET, when set.
errors::Result<void> Send(std::string_view state) {
  const char* env = std::getenv("NOTIFY_SOCKET");
  if (env == nullptr || *env == '\0') return {};
  const std::string_view name = env;
  if (name.front() != '/' && name.front() != '@') {
    return errors::Fail("NOTIFY_SOCKET is neither an absolute path nor an abstract name");
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly shorter than sun_path, so a path keeps a zero byte after it from the zeroed struct.
  if (name.size() >= sizeof(address.sun_path)) return errors::Fail("NOTIFY_SOCKET is too long");
  std::memcpy(address.sun_path, name.data(), name.size());
  // An abstract name starts with a zero byte instead of '@' and has no terminating zero: its
  // length is the address's.
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (name.front() == '@') {
    address.sun_path[0] = '\0';
  } else {
    // A path's length counts its terminating zero: "/run/x" gives the offset plus 7, while "@abc"
    // gives the offset plus 4.
    ++length;
  }

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::Fail(std::string("notify: socket: ") + std::strerror(errno));
  const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), length);
  // Saved before close, which may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (sent < 0) return errors::Fail(std::string("notify: sendto: ") + std::strerror(error));
  if (static_cast<size_t>(sent) != state.size()) return errors::Fail("notify: short datagram");
  return {};
}

}  // namespace

errors::Result<void> Ready() {
  return Send("READY=1");
}
errors::Result<void> Alive() {
  return Send("WATCHDOG=1");
}
errors::Result<void> Stopping() {
  return Send("STOPPING=1");
}

}  // namespace notify

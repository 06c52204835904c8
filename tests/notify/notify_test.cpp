// The service manager's notifications over a real unix datagram socket that the test binds, by
// path and in the abstract namespace: each call's message arrives; without NOTIFY_SOCKET
// nothing is sent and nothing fails; a socket that cannot be reached is an error value.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "lib/errors/errors.hpp"
#include "lib/notify/notify.hpp"
#include "tests/support/process.hpp"

namespace {

// A datagram socket bound to `name` (a path, or '@' and an abstract name), as systemd binds
// its notification socket.
class Listener {
 public:
  explicit Listener(const std::string& name) : fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (name.front() == '@') address.sun_path[0] = '\0';
    bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }

  // The next datagram already queued, or nothing.
  std::optional<std::string> Next() const {
    char buffer[256];
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<size_t>(n));
  }

  int fd;
  bool bound = false;
};

class NotifyTest : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv("NOTIFY_SOCKET"); }
  testsupport::TempDir dir;
};

struct Call {
  std::function<errors::Result<void>()> send;
  const char* message;
};

const Call kCalls[] = {
    {notify::Ready, "READY=1"},
    {notify::Alive, "WATCHDOG=1"},
    {notify::Stopping, "STOPPING=1"},
};

TEST_F(NotifyTest, EachCallSendsItsMessageToAPathOrAnAbstractName) {
  for (const std::string& name :
       {(dir.path() / "notify").string(), "@holder-scanner-notify-" + std::to_string(::getpid())}) {
    SCOPED_TRACE(name);
    Listener listener(name);
    ASSERT_TRUE(listener.bound) << std::strerror(errno);
    ASSERT_EQ(::setenv("NOTIFY_SOCKET", name.c_str(), 1), 0);
    for (const Call& call : kCalls) {
      auto r = call.send();
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(listener.Next(), call.message);
    }
    EXPECT_EQ(listener.Next(), std::nullopt);
  }
}

TEST_F(NotifyTest, WithoutTheVariableNothingIsSentAndNothingFails) {
  const std::string name = (dir.path() / "notify").string();
  Listener listener(name);
  ASSERT_TRUE(listener.bound) << std::strerror(errno);
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    if (value == nullptr) {
      ::unsetenv("NOTIFY_SOCKET");
    } else {
      ::setenv("NOTIFY_SOCKET", value, 1);
    }
    for (const Call& call : kCalls) EXPECT_TRUE(call.send()) << call.message;
  }
  EXPECT_EQ(listener.Next(), std::nullopt);
}

TEST_F(NotifyTest, ASocketThatCannotBeReachedIsAnErrorValue) {
  for (const std::string& name : {(dir.path() / "nobody").string(), std::string("relative")}) {
    ASSERT_EQ(::setenv("NOTIFY_SOCKET", name.c_str(), 1), 0);
    for (const Call& call : kCalls) EXPECT_FALSE(call.send()) << name << ": " << call.message;
  }
}

}  // namespace

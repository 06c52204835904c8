/*
 * Runs a small MySQL server on a loopback port with one background thread, so that a test can see
 * what a client sends while logging in. The constructor listens and then starts the thread, which
 * takes one connection at a time through greeting, optional TLS, optional authentication switch
 * and OK replies until the client quits. The client's packets are recorded under a mutex that the
 * accessors also take, with a second copy of those that follow a switch request. No password is
 * checked: the configured answer and method decide the outcome.
 */
#include "tests/orm/fake_mysql_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace fakemysql {
namespace {

using Clock = std::chrono::steady_clock;

// Capability flags of the initial handshake (MySQL client/server protocol, "Capabilities
// Flags"). CLIENT_SSL is offered by Answer::kBrokenTls and by a server with a certificate.
constexpr uint32_t kLongPassword = 0x1;  // also tells a MariaDB client: a MySQL server
constexpr uint32_t kLongFlag = 0x4;
constexpr uint32_t kConnectWithDb = 0x8;
constexpr uint32_t kProtocol41 = 0x200;
constexpr uint32_t kTransactions = 0x2000;
constexpr uint32_t kSecureConnection = 0x8000;
constexpr uint32_t kMultiResults = 0x20000;
constexpr uint32_t kPluginAuth = 0x80000;
constexpr uint32_t kPluginAuthLenencData = 0x200000;
constexpr uint32_t kSsl = 0x800;
constexpr uint32_t kCapabilities = kLongPassword | kLongFlag | kConnectWithDb | kProtocol41 |
                                   kTransactions | kSecureConnection | kMultiResults | kPluginAuth |
                                   kPluginAuthLenencData;
constexpr uint16_t kStatusAutocommit = 0x2;
constexpr uint8_t kUtf8mb4GeneralCi = 45;
constexpr uint8_t kComQuit = 0x01;
// The 20 bytes of plugin data (the "scramble") that both handshake packets carry.
constexpr std::string_view kScramble = "0123456789abcdefghij";

// Appends the low `bytes` bytes of `v`, lowest first, and drops higher ones: 1045 (0x415) in two
// bytes becomes 15 04.
void putInt(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// One packet: a 3-byte little-endian payload length, the sequence number, the payload.
std::string packet(uint8_t sequence, const std::string& payload) {
  // The payload must fit the 3-byte length, since nothing here splits a longer one into several
  // packets.
  std::string out;
  putInt(out, payload.size(), 3);
  out += static_cast<char>(sequence);
  out += payload;
  return out;
}

// Protocol::HandshakeV10, announcing `method`.
std::string greeting(uint32_t capabilities, const std::string& method) {
  std::string p;
  p += '\x0a';
  p += "5.7.99-fake";
  p += '\0';
  putInt(p, 7, 4);  // connection id
  p += kScramble.substr(0, 8);
  p += '\0';
  // The capability flags travel in two halves, the low 16 bits here and the high 16 after the
  // status flags.
  putInt(p, capabilities & 0xffff, 2);
  p += static_cast<char>(kUtf8mb4GeneralCi);
  putInt(p, kStatusAutocommit, 2);
  putInt(p, capabilities >> 16, 2);
  p += static_cast<char>(kScramble.size() + 1);  // length of the plugin data with its NUL
  p += std::string(10, '\0');
  // The scramble is split too: 8 bytes went out above and the other 12 go here. With the NUL that
  // makes the 21 announced as its length.
  p += kScramble.substr(8);
  p += '\0';
  p += method;
  p += '\0';
  return p;
}

// Protocol::AuthSwitchRequest: 0xFE, the method's name, its plugin data (for dialog, PAM's
// question for the password).
std::string switchTo(const std::string& method) {
  std::string p = "\xfe";
  p += method;
  p += '\0';
  if (method == "dialog") {
    p += "\x04Password: ";
  } else {
    p += kScramble;
    p += '\0';
  }
  return p;
}

// caching_sha2_password's request for the full authentication: more data, 4.
constexpr std::string_view kPerformFullAuthentication = "\x01\x04";

// These deleters let every early return of a session free its OpenSSL objects.
struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// OK_Packet: no rows affected, no insert id, autocommit, no warnings.
std::string ok() {
  // The header byte and the two length-encoded counts are each a single zero byte, so the whole
  // payload is 7 bytes.
  std::string p(3, '\0');
  putInt(p, kStatusAutocommit, 2);
  putInt(p, 0, 2);
  return p;
}

// ERR_Packet 1045 (28000).
std::string accessDenied() {
  std::string p = "\xff";
  putInt(p, 1045, 2);
  p += "#28000";
  p += "Access denied (fake server)";
  return p;
}

}  // namespace

FakeMysqlServer::FakeMysqlServer(Answer answer, Options options)
    : answer_(answer), options_(std::move(options)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("fake MySQL server: socket failed");
  // The port stays zero, so the kernel picks a free one, which getsockname reads back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The destructor does not run when a constructor throws, so the socket is closed here on
  // failure.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 8) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listener_);
    throw std::runtime_error("fake MySQL server: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, so the thread finds the listener ready and no earlier throw leaves a thread
  // unjoined. A client may connect at once, as the backlog holds it until accept.
  thread_ = std::thread([this] { serve(); });
}

// Joins before closing the listener, because the thread still polls that descriptor. The thread
// sees `stop_` between polls of at most 50 ms, but a blocked TLS call has to return first.
FakeMysqlServer::~FakeMysqlServer() {
  stop_ = true;
  thread_.join();
  ::close(listener_);
}

std::string FakeMysqlServer::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

// Accumulates over all sessions: a new session resets `switched_` but not the text.
std::string FakeMysqlServer::ReceivedAfterSwitch() const {
  std::lock_guard lock(mu_);
  return afterSwitch_;
}

// Gets packet headers as well as payloads, and under TLS the decrypted bytes. OpenSSL reads the
// TLS handshake itself, so that is not recorded.
void FakeMysqlServer::record(const char* data, size_t size) {
  std::lock_guard lock(mu_);
  received_.append(data, size);
  if (switched_) afterSwitch_.append(data, size);
}

void FakeMysqlServer::serve() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    session(fd);
    ::close(fd);
    // Counted only once the connection is closed, so a counted session has finished recording.
    ++sessions_;
  }
}

void FakeMysqlServer::session(int fd) {
  const auto deadline = Clock::now() + kSessionLimit;
  {
    std::lock_guard lock(mu_);
    switched_ = false;
  }
  // Under TLS, reads and writes go through `ssl`, and a read blocks for the rest of the
  // session at most.
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx;
  std::unique_ptr<SSL, SslFree> ssl;
  auto startTls = [&] {
    // Splits the limit for the socket timeouts: 2.5 s would give 2 seconds and 500000
    // microseconds. They are needed because SSL_read is called without a poll before it.
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(kSessionLimit);
    timeval limit{static_cast<time_t>(left.count() / 1000000),
                  static_cast<suseconds_t>(left.count() % 1000000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ctx.reset(SSL_CTX_new(TLS_server_method()));
    if (!ctx ||
        SSL_CTX_use_certificate_file(ctx.get(), options_.tlsCert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx.get(), options_.tlsKey.c_str(), SSL_FILETYPE_PEM) != 1) {
      // OpenSSL's error queue belongs to the thread, which also serves later sessions, so
      // leftovers are cleared.
      ERR_clear_error();
      return false;
    }
    // SSL_set_fd does not take ownership of the descriptor; serve() closes it after the session.
    ssl.reset(SSL_new(ctx.get()));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) {
      ERR_clear_error();
      return false;
    }
    return true;
  };
  // Reads exactly `n` bytes, recording them; nothing when the client closed, the session ran
  // out of time or the server is stopping.
  auto readExact = [&](size_t n) -> std::optional<std::string> {
    // For `n` = 0 the loop is skipped and an empty string returned, so an empty payload is not
    // taken for a failure.
    std::string out;
    while (out.size() < n) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || stop_) return std::nullopt;
      char buf[4096];
      // Never asks for more than is missing. Reading ahead after an SSLRequest would swallow the
      // start of the TLS handshake, which OpenSSL must read itself.
      const size_t want = std::min(sizeof buf, n - out.size());
      ssize_t got = 0;
      if (ssl) {
        got = SSL_read(ssl.get(), buf, static_cast<int>(want));
        if (got <= 0) {
          ERR_clear_error();
          return std::nullopt;
        }
      } else {
        pollfd p{fd, POLLIN, 0};
        // Waits in slices of at most 50 ms, so that the deadline and `stop_` are checked again in
        // between.
        if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 50))) <= 0) continue;
        got = ::recv(fd, buf, want, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
      }
      // Recorded piece by piece, so a packet cut short still leaves its bytes in the record.
      record(buf, static_cast<size_t>(got));
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  };
  // The next packet's sequence number and payload.
  auto readPacket = [&]() -> std::optional<std::pair<uint8_t, std::string>> {
    auto header = readExact(4);
    if (!header) return std::nullopt;
    const auto* h = reinterpret_cast<const unsigned char*>(header->data());
    // Little-endian: the bytes 01 02 00 give 513.
    const size_t length = h[0] | (h[1] << 8) | (static_cast<size_t>(h[2]) << 16);
    auto payload = readExact(length);
    if (!payload) return std::nullopt;
    return std::pair{h[3], std::move(*payload)};
  };
  auto send = [&](uint8_t sequence, const std::string& payload) {
    const std::string bytes = packet(sequence, payload);
    if (ssl) {
      const bool sent = SSL_write(ssl.get(), bytes.data(), static_cast<int>(bytes.size())) ==
                        static_cast<int>(bytes.size());
      ERR_clear_error();
      return sent;
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the process. A partial send counts as failure.
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  };

  const bool speakTls = !options_.tlsCert.empty();
  const bool offerTls = answer_ == Answer::kBrokenTls || speakTls;
  if (!send(0,
            greeting(offerTls ? kCapabilities | kSsl : kCapabilities, options_.greetingMethod))) {
    return;
  }
  auto response = readPacket();
  if (!response) return;
  // Protocol::SSLRequest: 32 bytes whose capability flags ask for TLS.
  if (offerTls && response->second.size() == 32 &&
      (static_cast<unsigned char>(response->second[1]) & (kSsl >> 8))) {
    // Without a certificate the session ends here, so the client sees TLS offered and then the
    // connection closed.
    if (!speakTls || !startTls()) return;
    // The real login response now comes through TLS.
    response = readPacket();
    if (!response) return;
  }
  // Each reply continues the client's numbering: after a plain login response (1) comes 2, after
  // one preceded by an SSLRequest (2) comes 3.
  uint8_t next = static_cast<uint8_t>(response->first + 1);
  if (answer_ == Answer::kSwitch) {
    {
      std::lock_guard lock(mu_);
      // Set before the request goes out, so the whole reply lands in the second record.
      switched_ = true;
    }
    if (!send(next, switchTo(options_.method))) return;
    // A client that complies answers now; one that refuses closes the connection.
    auto reply = readPacket();
    if (!reply) return;
    next = static_cast<uint8_t>(reply->first + 1);
    if (options_.method == "caching_sha2_password") {
      if (!send(next, std::string(kPerformFullAuthentication))) return;
      // This second reply is recorded as well, then refused below like that of any method but
      // mysql_native_password.
      reply = readPacket();
      if (!reply) return;
      next = static_cast<uint8_t>(reply->first + 1);
    }
    if (options_.method != "mysql_native_password") {
      send(next, accessDenied());
      return;
    }
  }
  // Answers other than kSwitch get here straight from the login response, whatever it contained.
  if (!send(next, ok())) return;
  // Every command but COM_QUIT gets a bare OK, even a query, so no result set is ever returned. A
  // command normally starts at sequence 0, which makes the reply 1.
  while (auto command = readPacket()) {
    if (!command->second.empty() && static_cast<uint8_t>(command->second[0]) == kComQuit) return;
    if (!send(static_cast<uint8_t>(command->first + 1), ok())) return;
  }
}

}  // namespace fakemysql

/*
 * Stands between a JSON-RPC client and its node on a loopback port and injects faults on the way.
 * An acceptor thread gives each connection a worker, whose serve loop reads a request, lets handle
 * refuse it or pass it to the node, and writes the reply; WebSocket handshakes go to tunnel
 * instead. Settings, counters and the random generator are shared under one mutex, while the
 * outage budget is atomic. Socket waits also watch an eventfd, so destruction wakes the threads
 * before joining them.
 */
#include "tests/support/fault_proxy.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/rpc/rpc.hpp"

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace std::chrono_literals;

// The size limits bound what one peer can make the proxy hold in memory: 64 KiB for a head, 32 MiB
// for a request body and 256 MiB for a reply body.
constexpr size_t kMaxHeadBytes = 64 * 1024;
constexpr size_t kMaxBodyBytes = 32u << 20;
constexpr size_t kMaxReplyBytes = 256u << 20;
constexpr size_t kMaxChunkLine = 1024;
constexpr auto kRequestTimeout = 5s;     // from a request's first byte to its last
constexpr auto kIdleTimeout = 60s;       // an idle keep-alive connection
constexpr auto kUpstreamTimeout = 120s;  // the node's whole reply
constexpr auto kConnectTimeout = 5s;
constexpr auto kSendTimeout = 10s;
// A connection accepted while this many workers exist is closed at once without an answer.
constexpr size_t kMaxConnections = 128;
// Doubles as the "no outage" value of the budget: each request still takes one off, but the count
// is too large to reach zero in practice.
constexpr int64_t kNoOutage = std::numeric_limits<int64_t>::max();

// JSON-RPC codes of the refusals (the ones of the log-range wordings are in rangeRefusal).
constexpr int kInvalidRequest = -32600;
constexpr int kLimitExceeded = -32005;

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  // The source is left with -1, so exactly one object closes the descriptor.
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    // Without this test a self-move would close the descriptor it is meant to keep.
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Setting -1 makes a second reset harmless. Closing the same number twice could hit a descriptor
  // that another thread has opened in between.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// How an I/O step ended.
enum class Io { kOk, kClosed, kTimeout, kStopped, kError, kTooLarge, kBadMessage };

// Rounds up, so 0.4 ms left gives 1 and poll does not spin with a zero timeout just before the
// deadline. A deadline that has passed gives 0, not a negative number, which poll would take as
// "wait forever".
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, std::numeric_limits<int>::max()));
}

// Waits until `fd` has one of `events`, the deadline passes or `stopFd` turns readable.
Io waitFor(int fd, short events, int stopFd, Clock::time_point deadline) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    int rc = ::poll(p, 2, remainingMs(deadline));
    if (rc < 0) {
      // A signal does not extend the wait, because the remaining time is computed again from the
      // fixed deadline.
      if (errno == EINTR) continue;
      return Io::kError;
    }
    // Looked at before the other results, so a stop wins even when data is ready and a busy
    // connection cannot delay shutdown.
    if (p[1].revents != 0) return Io::kStopped;
    if (rc == 0) return Io::kTimeout;
    // Hang-up and error events count as ready too; the recv or send that follows then reports what
    // happened.
    if (p[0].revents != 0) return Io::kOk;
  }
}

// Sleeps for `delay` unless the proxy stops first; false when it stops.
bool pause(int stopFd, std::chrono::milliseconds delay) {
  pollfd p{stopFd, POLLIN, 0};
  auto deadline = Clock::now() + delay;
  for (;;) {
    int rc = ::poll(&p, 1, remainingMs(deadline));
    if (rc > 0) return false;
    if (rc == 0) return true;
    // An unexpected poll error ends the sleep early but lets the request go on, as only a stop
    // returns false.
    if (errno != EINTR) return true;
  }
}

// A non-blocking socket with the bytes read from it but not yet consumed.
class Conn {
 public:
  Conn(Fd fd, int stopFd) : fd_(std::move(fd)), stopFd_(stopFd) {}

  int fd() const { return fd_.get(); }
  std::string& buffer() { return buffer_; }

  // Appends whatever arrives next to the buffer.
  Io fill(Clock::time_point deadline) {
    char chunk[65536];
    for (;;) {
      // Bytes already in the buffer do not shorten this wait: callers look through the buffer
      // first and call only when they need more.
      if (Io io = waitFor(fd_.get(), POLLIN, stopFd_, deadline); io != Io::kOk) return io;
      ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
      if (n > 0) {
        buffer_.append(chunk, static_cast<size_t>(n));
        return Io::kOk;
      }
      if (n == 0) return Io::kClosed;
      // The socket may turn out to have nothing to read although poll reported it; that case and a
      // signal go back to waiting.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Io::kError;
    }
  }

  // Writes first and waits only when the socket's send buffer is full. On failure a part of the
  // data may already be out, so the connection cannot be used for another message.
  Io send(std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error code; otherwise SIGPIPE
      // would end the whole process.
      ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Io::kError;
      if (Io io = waitFor(fd_.get(), POLLOUT, stopFd_, deadline); io != Io::kOk) return io;
    }
    return Io::kOk;
  }

  // True when the peer has closed an idle connection (or sent something unasked).
  bool staleWhileIdle() const {
    pollfd p{fd_.get(), POLLIN, 0};
    // The zero timeout only looks and does not wait. Between two replies the node has nothing to
    // send, so any event means that the connection cannot carry another exchange.
    return ::poll(&p, 1, 0) != 0;
  }

 private:
  Fd fd_;
  int stopFd_;
  std::string buffer_;
};

std::string lower(std::string_view text) {
  std::string out(text);
  // Goes through unsigned char because std::tolower is undefined for negative values, which a
  // plain char can have.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The start line and header fields of an HTTP message (field names in lower case).
struct Head {
  std::string startLine;
  std::vector<std::pair<std::string, std::string>> fields;

  // The first field of that name wins. A missing field and an empty one both give empty text, so
  // callers that must tell them apart ask has().
  std::string field(std::string_view name) const {
    for (const auto& [n, v] : fields) {
      if (n == name) return v;
    }
    return {};
  }
  bool has(std::string_view name) const {
    return std::any_of(fields.begin(), fields.end(),
                       [&](const auto& f) { return f.first == name; });
  }
};

// Parses the text before the blank line that ends a head.
std::optional<Head> parseHead(std::string_view text) {
  Head head;
  // Without a line break the whole text is the start line, and the loop below does not run.
  size_t eol = text.find("\r\n");
  head.startLine = std::string(text.substr(0, eol));
  while (eol != std::string_view::npos) {
    text.remove_prefix(eol + 2);
    eol = text.find("\r\n");
    std::string_view line = text.substr(0, eol);
    size_t colon = line.find(':');
    // A line without a colon or with an empty name spoils the whole head. "Content-Length: 12" is
    // stored as "content-length" and "12".
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    head.fields.emplace_back(lower(line.substr(0, colon)),
                             std::string(trim(line.substr(colon + 1))));
  }
  return head;
}

// Reads a head from `c`, then `deadline` bounds the rest of the message: it starts at the head's
// first byte (firstByteDeadline bounds the wait for that byte).
Io readHead(Conn& c, Clock::time_point firstByteDeadline, std::chrono::seconds rest, Head& head,
            Clock::time_point& deadline) {
  // Bytes left over from the previous message belong to this one, so its clock starts at once and
  // not on the next arrival.
  bool started = !c.buffer().empty();
  deadline = started ? Clock::now() + rest : firstByteDeadline;
  size_t end;
  while ((end = c.buffer().find("\r\n\r\n")) == std::string::npos) {
    if (c.buffer().size() > kMaxHeadBytes) return Io::kTooLarge;
    if (Io io = c.fill(deadline); io != Io::kOk) return io;
    // The first byte swaps the long idle limit for the short message limit: a client may stay
    // silent for 60 s, but has 5 s to finish a request once it starts.
    if (!started) {
      started = true;
      deadline = Clock::now() + rest;
    }
  }
  // The test in the loop runs only while the blank line is missing. One read can bring the blank
  // line and pass the limit together, so the size is tested again.
  if (end > kMaxHeadBytes) return Io::kTooLarge;
  auto parsed = parseHead(std::string_view(c.buffer()).substr(0, end));
  // Removes the head and its four-byte end mark only. What follows is the start of the body and
  // must stay for the next step.
  c.buffer().erase(0, end + 4);
  if (!parsed) return Io::kBadMessage;
  head = std::move(*parsed);
  return Io::kOk;
}

// The whole text has to be digits: "12x", "-1", an empty text and a number over 64 bits all give
// nullopt.
std::optional<uint64_t> decimal(std::string_view text) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Moves `n` bytes of the message body out of the buffer, reading as needed.
Io readExact(Conn& c, size_t n, Clock::time_point deadline, std::string& out) {
  // Bytes beyond `n` stay in the buffer for the next message. The result is appended to `out`,
  // which lets readChunked collect its chunks in one string.
  while (c.buffer().size() < n) {
    if (Io io = c.fill(deadline); io != Io::kOk) return io;
  }
  out.append(c.buffer(), 0, n);
  c.buffer().erase(0, n);
  return Io::kOk;
}

// Reads a line ending in CRLF (without it).
Io readLine(Conn& c, Clock::time_point deadline, std::string& line) {
  size_t eol;
  while ((eol = c.buffer().find("\r\n")) == std::string::npos) {
    // Bounds a peer that sends on and on without a line end; more than 1024 bytes without one is a
    // malformed message.
    if (c.buffer().size() > kMaxChunkLine) return Io::kBadMessage;
    if (Io io = c.fill(deadline); io != Io::kOk) return io;
  }
  line = c.buffer().substr(0, eol);
  c.buffer().erase(0, eol + 2);
  return Io::kOk;
}

// A chunked body (RFC 9112 section 7.1): size lines in hexadecimal, data, and trailer lines.
Io readChunked(Conn& c, Clock::time_point deadline, std::string& body) {
  for (;;) {
    std::string line;
    if (Io io = readLine(c, deadline, line); io != Io::kOk) return io;
    // Anything after a semicolon is a chunk extension and is ignored: "1a;x=y" is a chunk of 26
    // bytes.
    std::string_view digits = trim(std::string_view(line).substr(0, line.find(';')));
    uint64_t size = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
      return Io::kBadMessage;
    }
    if (size == 0) break;
    // Compares with the room left because adding a huge chunk size to the body's size could wrap
    // around. The subtraction cannot, since each chunk passed this test before it was added.
    if (size > kMaxReplyBytes - body.size()) return Io::kTooLarge;
    std::string crlf;
    if (Io io = readExact(c, size, deadline, body); io != Io::kOk) return io;
    // Each chunk's data is followed by its own CRLF. Anything else means the size line was wrong
    // and the position in the stream is lost.
    if (Io io = readExact(c, 2, deadline, crlf); io != Io::kOk) return io;
    if (crlf != "\r\n") return Io::kBadMessage;
  }
  for (;;) {  // trailer fields up to an empty line
    std::string line;
    if (Io io = readLine(c, deadline, line); io != Io::kOk) return io;
    if (line.empty()) return Io::kOk;
  }
}

// HTTP/1.1 connections stay open unless "close" is asked for; older versions close unless
// "keep-alive" is given.
bool keepAlive(std::string_view version, const Head& head) {
  std::string connection = lower(head.field("connection"));
  if (version == "HTTP/1.1") return connection.find("close") == std::string::npos;
  return connection.find("keep-alive") != std::string::npos;
}

struct HttpRequest {
  std::string method;
  std::string target;
  Head head;
  std::string body;
  bool keepAlive = true;
  bool upgrade = false;  // a WebSocket handshake
};

// Reads one request; bodies need a Content-Length.
Io readRequest(Conn& c, HttpRequest& req) {
  Clock::time_point deadline;
  if (Io io = readHead(c, Clock::now() + kIdleTimeout, kRequestTimeout, req.head, deadline);
      io != Io::kOk) {
    return io;
  }
  std::string_view line = req.head.startLine;
  // The method ends at the first space and the version starts after the last one; the target is
  // all between them. A line with a single space has no target and is refused.
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return Io::kBadMessage;
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::string_view version = line.substr(sp2 + 1);
  if (!version.starts_with("HTTP/1.")) return Io::kBadMessage;
  req.keepAlive = keepAlive(version, req.head);
  req.upgrade = lower(req.head.field("upgrade")) == "websocket";
  // Only Content-Length bodies are read here. A chunked body left in the buffer would be taken for
  // the next request, so it is refused outright.
  if (req.head.has("transfer-encoding")) return Io::kBadMessage;
  uint64_t length = 0;
  if (req.head.has("content-length")) {
    auto n = decimal(req.head.field("content-length"));
    if (!n) return Io::kBadMessage;
    length = *n;
  }
  // Tested before any of the body is read. Without a Content-Length the length is 0 and the body
  // is empty.
  if (length > kMaxBodyBytes) return Io::kTooLarge;
  return readExact(c, length, deadline, req.body);
}

struct HttpReply {
  int status = 0;
  std::string reason;
  std::string contentType;
  std::string body;
  bool close = false;  // the node closes the connection after this reply
};

Io readReply(Conn& c, HttpReply& reply) {
  Head head;
  Clock::time_point deadline;
  // The node gets the full limit for its first byte and, counted from that byte, the same again
  // for the rest.
  if (Io io = readHead(c, Clock::now() + kUpstreamTimeout, kUpstreamTimeout, head, deadline);
      io != Io::kOk) {
    return io;
  }
  std::string_view line = head.startLine;
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || !line.starts_with("HTTP/1.")) return Io::kBadMessage;
  std::string_view rest = line.substr(sp1 + 1);
  // The reason text is optional: for "HTTP/1.1 200" no second space is found and the rest of the
  // line is the status.
  size_t sp2 = rest.find(' ');
  auto status = decimal(rest.substr(0, sp2));
  if (!status || *status < 100 || *status > 599) return Io::kBadMessage;
  reply.status = static_cast<int>(*status);
  reply.reason = sp2 == std::string_view::npos ? "" : std::string(rest.substr(sp2 + 1));
  reply.contentType = head.field("content-type");
  reply.close = !keepAlive(line.substr(0, sp1), head);
  // Looked at before Content-Length, because chunked framing takes precedence when a reply carries
  // both fields.
  if (lower(head.field("transfer-encoding")).find("chunked") != std::string::npos) {
    return readChunked(c, deadline, reply.body);
  }
  if (head.has("content-length")) {
    auto n = decimal(head.field("content-length"));
    if (!n) return Io::kBadMessage;
    if (*n > kMaxReplyBytes) return Io::kTooLarge;
    return readExact(c, *n, deadline, reply.body);
  }
  // These two statuses have no body by definition, so waiting for the connection to end would
  // stall until the timeout.
  if (reply.status == 204 || reply.status == 304) return Io::kOk;
  reply.close = true;  // the body ends with the connection
  // Here the node's close is the normal end of the body, whereas in the other framings it is an
  // error.
  for (;;) {
    Io io = c.fill(deadline);
    if (io == Io::kClosed) break;
    if (io != Io::kOk) return io;
    if (c.buffer().size() > kMaxReplyBytes) return Io::kTooLarge;
  }
  reply.body = std::move(c.buffer());
  c.buffer().clear();
  return Io::kOk;
}

// Opens a non-blocking TCP connection to the node.
Io connectTo(const rpc::Endpoint& endpoint, int stopFd, Fd& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(endpoint.host.c_str(), endpoint.port.c_str(), &hints, &found) != 0) {
    return Io::kError;
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  // One deadline for all addresses: a host with several unreachable addresses still fails after
  // about 5 s of connecting in total.
  const auto deadline = Clock::now() + kConnectTimeout;
  for (addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) continue;
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) continue;
      // A non-blocking connect is finished once the socket is writable, but that also holds for a
      // failed one; SO_ERROR tells the two apart.
      Io io = waitFor(fd.get(), POLLOUT, stopFd, deadline);
      // A stop ends the whole search, while any other failure moves on to the next address.
      if (io == Io::kStopped) return io;
      int error = 0;
      socklen_t len = sizeof error;
      if (io != Io::kOk || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 ||
          error != 0) {
        continue;
      }
    }
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    out = std::move(fd);
    return Io::kOk;
  }
  return Io::kError;
}

// One keep-alive connection to the node for one client connection.
class Upstream {
 public:
  // Keeps a reference to the endpoint, which must therefore outlive this object. Impl::upstream
  // does, as the workers are joined before it is destroyed.
  Upstream(const rpc::Endpoint& endpoint, int stopFd) : endpoint_(endpoint), stopFd_(stopFd) {}

  // POSTs `body` and reads the reply. A kept connection that turns out closed is opened anew
  // and the request sent once more.
  Io Exchange(std::string_view body, HttpReply& reply) {
    // A second round happens only after a reused connection has failed, and it starts on a new
    // one. A failure on a new connection is returned at once.
    for (int attempt = 0; attempt < 2; ++attempt) {
      bool reused = conn_ && !conn_->staleWhileIdle();
      if (!reused) {
        conn_.reset();
        Fd fd;
        if (Io io = connectTo(endpoint_, stopFd_, fd); io != Io::kOk) return io;
        conn_.emplace(std::move(fd), stopFd_);
      }
      std::string request = fmt::format(
          "POST {} HTTP/1.1\r\nHost: {}:{}\r\nContent-Type: application/json\r\n"
          "Content-Length: {}\r\n\r\n",
          endpoint_.target, endpoint_.host, endpoint_.port, body.size());
      request.append(body);
      // The reply's body is appended to while reading, so remains of a failed first round must be
      // cleared.
      reply = HttpReply{};
      Io io = conn_->send(request, Clock::now() + kSendTimeout);
      if (io == Io::kOk) io = readReply(*conn_, reply);
      if (io == Io::kOk) {
        if (reply.close) conn_.reset();
        return io;
      }
      conn_.reset();
      // Closed or failed on a kept connection usually means that the node ended it while idle, so
      // one repeat is worthwhile. A timeout, a stop or a bad reply is reported as it is.
      if (!reused || (io != Io::kClosed && io != Io::kError)) return io;
    }
    return Io::kError;
  }

 private:
  const rpc::Endpoint& endpoint_;
  int stopFd_;
  std::optional<Conn> conn_;
};

// Content-Length is computed from `body`, so callers cannot get it wrong. Each line in
// `extraFields` must bring its own CRLF, as nothing is added after it.
std::string httpMessage(int status, std::string_view reason, std::string_view contentType,
                        std::string_view body, bool keepAlive, std::string_view extraFields = "") {
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}{}\r\n", status, reason,
      contentType, body.size(), extraFields, keepAlive ? "" : "Connection: close\r\n");
  out.append(body);
  return out;
}

json errorObject(const json& id, int code, std::string_view message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

// "10,000" for 10000.
std::string withSeparators(uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A separator goes in where a multiple of three digits is left: in "10000" that is at i = 2,
    // with 5 - 2 = 3 digits to come.
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

struct RangeRefusal {
  int code;
  std::string message;
  bool http413;  // a single request is refused with HTTP 413
};

// The wordings of hosted nodes for an eth_getLogs range over the cap of `cap` blocks.
RangeRefusal rangeRefusal(LogRangeWording wording, uint64_t from, uint64_t cap) {
  // The range is inclusive: from 100 with a cap of 50 gives 149, printed below as 0x64 and 0x95.
  const uint64_t last = from + cap - 1;
  // The fixed figures in the texts, such as 2K, do not follow `cap`; the suggested range does. A
  // client that reads the range from the message thus gets one that passes the cap.
  switch (wording) {
    case LogRangeWording::kAlchemy:
      return {-32602,
              fmt::format("Log response size exceeded. You can make eth_getLogs requests with up "
                          "to a 2K block range and no limit on the response size, or you can "
                          "request any block range with a cap of 10K logs in the response. Based "
                          "on your parameters, this block range should work: [{:#x}, {:#x}]",
                          from, last),
              false};
    case LogRangeWording::kAlchemyFreeTier:
      return {-32600,
              fmt::format("Under the Free tier plan, you can make eth_getLogs requests with up to "
                          "a {} block range. Based on your parameters, this block range should "
                          "work: [{:#x}, {:#x}]. Upgrade to PAYG for expanded block range.",
                          cap, from, last),
              false};
    case LogRangeWording::kInfura:
      return {kLimitExceeded,
              fmt::format("query returned more than 10000 results. Try with this block range "
                          "[{:#x}, {:#x}].",
                          from, last),
              false};
    case LogRangeWording::kQuickNode:
      return {-32614, fmt::format("eth_getLogs is limited to a {} range", withSeparators(cap)),
              true};
    case LogRangeWording::kPublicNode:
      return {-32701, fmt::format("exceed maximum block range: {}", cap), false};
  }
  // Reached only by a value outside the enumeration.
  return {kInvalidRequest, "block range too large", false};
}

std::optional<uint64_t> hexQuantity(std::string_view text) {
  // Allows 1 to 16 hexadecimal digits after "0x", which is what fits into 64 bits.
  if (!text.starts_with("0x") || text.size() < 3 || text.size() > 18) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data() + 2, text.data() + text.size(), value, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool isMethod(const json& element, std::string_view method) {
  // Checks each type before reading, since the element comes from outside and may have any shape;
  // a wrong shape is simply not a match.
  if (!element.is_object()) return false;
  auto it = element.find("method");
  return it != element.end() && it->is_string() && it->get_ref<const std::string&>() == method;
}

// JSON-RPC answers with a null id when the request's own cannot be told.
json idOf(const json& element) {
  if (!element.is_object()) return nullptr;
  auto it = element.find("id");
  return it == element.end() ? json(nullptr) : *it;
}

// Sets the result of an eth_blockNumber reply `blocks` lower (not below zero).
void setBack(json& reply, uint64_t blocks) {
  if (!reply.is_object()) return;
  auto it = reply.find("result");
  if (it == reply.end() || !it->is_string()) return;
  // With `blocks` = 3 a result of 0x10 becomes 0xd; with 20 it becomes 0x0 and does not wrap. A
  // result that is no hexadecimal quantity is left alone.
  if (auto head = hexQuantity(it->get_ref<const std::string&>())) {
    *it = fmt::format("{:#x}", *head > blocks ? *head - blocks : 0);
  }
}

}  // namespace

std::string CountersJson(const FaultCounters& counters) {
  json byMethod = json::object();
  for (const auto& [method, n] : counters.requestsByMethod) byMethod[method] = n;
  return json{{"http_requests", counters.httpRequests},
              {"batches", counters.batches},
              {"requests_by_method", byMethod},
              {"rate_limited", counters.rateLimited},
              {"server_errors", counters.serverErrors},
              {"drops", counters.drops},
              {"batch_refusals", counters.batchRefusals},
              {"range_refusals", counters.rangeRefusals},
              {"outage_drops", counters.outageDrops},
              {"websocket_connections", counters.webSocketConnections}}
      .dump();
}

// Names match exactly, including case. A new wording needs an entry here and in the error text, as
// well as a case in rangeRefusal.
errors::Result<LogRangeWording> ParseLogRangeWording(std::string_view name) {
  static constexpr std::pair<std::string_view, LogRangeWording> kNames[] = {
      {"alchemy", LogRangeWording::kAlchemy},
      {"alchemy-free", LogRangeWording::kAlchemyFreeTier},
      {"infura", LogRangeWording::kInfura},
      {"quicknode", LogRangeWording::kQuickNode},
      {"publicnode", LogRangeWording::kPublicNode},
  };
  for (const auto& [n, w] : kNames) {
    if (n == name) return w;
  }
  return errors::Fail(
      "unknown log range wording (alchemy, alchemy-free, infura, quicknode, publicnode)");
}

struct FaultProxy::Impl {
  rpc::Endpoint upstream;
  Fd listener;
  Fd stopFd;  // an eventfd, readable once the proxy stops
  int port = 0;
  std::atomic<bool> stopping{false};
  // The number of HTTP requests still let through; at zero or below the node counts as down. It is
  // atomic because the workers, the acceptor and the callers of FailAfter use it without the
  // mutex.
  std::atomic<int64_t> budget{kNoOutage};

  mutable std::mutex mu;  // guards what follows up to the threads
  Faults faults;
  FaultCounters counters;
  std::mt19937_64 rng;
  // Each entry holds an arrival time and its number of requests, oldest first. admittedSum must
  // equal the sum of the entries, so both change together.
  std::deque<std::pair<Clock::time_point, uint64_t>> admitted;  // the last second's requests
  uint64_t admittedSum = 0;

  std::thread acceptor;
  // The flag lets the acceptor see that a thread is about to end, so joining it does not hold up
  // new connections.
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Worker> workers;  // touched by the acceptor thread and the destructor only

  // The order matters: the flag and the eventfd wake everybody, then the acceptor is joined so
  // that no worker can be added while the list is walked. Nobody reads the eventfd, so it stays
  // readable for each thread that polls it. After a failed Start there is no acceptor to join.
  ~Impl() {
    stopping = true;
    if (stopFd) ::eventfd_write(stopFd.get(), 1);
    if (acceptor.joinable()) acceptor.join();
    for (Worker& w : workers) w.thread.join();
  }

  template <typename F>
  void count(F&& change) {
    // `change` runs under the lock, so several counters change as one step. It must not call
    // anything that takes `mu` again, as the mutex is not recursive.
    std::lock_guard lock(mu);
    change(counters);
  }

  bool roll(double p) {
    // Rates of 0 and 1 are decided without drawing a number, so they are exact and do not advance
    // the random sequence.
    if (p <= 0) return false;
    if (p >= 1) return true;
    std::lock_guard lock(mu);
    return std::uniform_real_distribution<double>(0, 1)(rng) < p;
  }

  // Admits `n` requests under a cap of `cap` within any second.
  bool admit(uint64_t n, uint64_t cap) {
    std::lock_guard lock(mu);
    const auto now = Clock::now();
    while (!admitted.empty() && now - admitted.front().first >= 1s) {
      admittedSum -= admitted.front().second;
      admitted.pop_front();
    }
    // A refused group is not recorded and uses up nothing. With a cap of 10 and 8 admitted, a
    // batch of 3 is refused while a following one of 2 still fits. A batch larger than the cap
    // cannot pass at any time.
    if (admittedSum + n > cap) return false;
    admitted.emplace_back(now, n);
    admittedSum += n;
    return true;
  }

  void acceptLoop() {
    while (!stopping) {
      // The hour is no real limit: when it passes, the loop just waits again.
      Io io = waitFor(listener.get(), POLLIN, stopFd.get(), Clock::now() + 1h);
      if (io == Io::kStopped) break;
      if (io != Io::kOk) continue;
      Fd client(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!client) continue;
      // Finished workers are joined here, on the arrival of the next connection, which also frees
      // their places under kMaxConnections.
      workers.remove_if([](Worker& w) {
        if (!*w.done) return false;
        w.thread.join();
        return true;
      });
      // Leaving this iteration destroys `client`, and that closes the connection.
      if (budget <= 0) {  // the node is "down": the connection closes at once
        count([](FaultCounters& c) { ++c.outageDrops; });
        continue;
      }
      if (workers.size() >= kMaxConnections) continue;
      int one = 1;
      ::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto done = std::make_shared<std::atomic<bool>>(false);
      // The thread owns the socket; the lambda is mutable because it moves it on to serve. The
      // done flag is shared between the thread and its list entry, and `this` stays valid because
      // the destructor joins all workers.
      workers.push_back({std::thread([this, fd = std::move(client), done]() mutable {
                           serve(std::move(fd));
                           *done = true;
                         }),
                         done});
    }
  }

  void serve(Fd fd) {
    // The requests of one connection are handled strictly one after another, with a node
    // connection of their own, so replies cannot overtake each other.
    Conn client(std::move(fd), stopFd.get());
    Upstream node(upstream, stopFd.get());
    for (;;) {
      HttpRequest req;
      Io io = readRequest(client, req);
      // After a malformed or oversized message it is unknown where the next one starts, so the
      // error is sent and the connection ends.
      if (io == Io::kTooLarge || io == Io::kBadMessage) {
        const bool large = io == Io::kTooLarge;
        client.send(httpMessage(large ? 413 : 400, large ? "Payload Too Large" : "Bad Request",
                                "text/plain", large ? "Payload Too Large" : "Bad Request", false),
                    Clock::now() + kSendTimeout);
        return;
      }
      // A peer that closed, an idle timeout and a stop all end without an answer.
      if (io != Io::kOk) return;
      if (req.upgrade) {
        count([](FaultCounters& c) { ++c.webSocketConnections; });
        tunnel(client, req);
        return;
      }
      // fetch_sub returns the value before the subtraction: with a budget of 2 the first two
      // requests see 2 and 1 and pass, and the third sees 0 and is cut off. WebSocket handshakes
      // were taken out above and use up none of it.
      if (budget.fetch_sub(1) <= 0) {
        count([](FaultCounters& c) { ++c.outageDrops; });
        return;
      }
      bool drop = false;
      bool close = false;
      std::string reply = handle(req, node, drop, close);
      if (reply.empty()) return;  // stopping
      if (drop) {
        // Sends the first half of the reply, at least one byte, and then closes, so the client
        // sees a message that breaks off.
        client.send(std::string_view(reply).substr(0, std::max<size_t>(1, reply.size() / 2)),
                    Clock::now() + kSendTimeout);
        return;
      }
      if (client.send(reply, Clock::now() + kSendTimeout) != Io::kOk) return;
      if (!req.keepAlive || close) return;
    }
  }

  // The bytes to answer one HTTP request with; empty when the proxy stops meanwhile.
  std::string handle(const HttpRequest& req, Upstream& node, bool& drop, bool& close) {
    Faults f;
    {
      // Works on a copy, so a setter called meanwhile affects only later requests, and the lock is
      // not held during sleeps and network traffic.
      std::lock_guard lock(mu);
      f = faults;
    }
    const bool keep = req.keepAlive;
    // The last argument turns off exceptions. Text that is not JSON yields neither an array nor an
    // object, so it has no elements, and unless another fault applies it reaches the node
    // unchanged.
    json body = json::parse(req.body, nullptr, false);
    const bool batch = body.is_array();
    // The pointers refer into `body`, which must not be changed as long as they are in use.
    std::vector<const json*> elements;
    if (batch) {
      for (const json& e : body) elements.push_back(&e);
    } else if (body.is_object()) {
      elements.push_back(&body);
    }
    count([&](FaultCounters& c) {
      ++c.httpRequests;
      if (batch) ++c.batches;
      for (const json* e : elements) {
        // For an element that is no object, end() stands for "no method", and it is counted under
        // "(invalid)".
        auto m = e->is_object() ? e->find("method") : e->end();
        ++c.requestsByMethod[m != e->end() && m->is_string() ? m->get<std::string>() : "(invalid)"];
      }
    });

    // Comes first, so the injected refusals below are delayed as well.
    if (f.latency > 0ms && !pause(stopFd.get(), f.latency)) return {};
    // A batch weighs as much as its elements, so batching does not get round the rate cap. An
    // empty batch or unreadable body counts as one.
    if (f.maxRps > 0 && !admit(std::max<uint64_t>(1, elements.size()), f.maxRps)) {
      count([](FaultCounters& c) { ++c.rateLimited; });
      const bool text = f.rateLimitBody == RateLimitBody::kText;
      return httpMessage(429, "Too Many Requests", text ? "text/plain" : "application/json",
                         text ? std::string("Too Many Requests")
                              : errorObject(nullptr, kLimitExceeded, "rate limit exceeded").dump(),
                         keep, "Retry-After: 1\r\n");
    }
    if (roll(f.errorRate)) {
      count([](FaultCounters& c) { ++c.serverErrors; });
      return httpMessage(503, "Service Unavailable", "text/plain", "Service Unavailable", keep);
    }
    // Searches the raw body, so the text may match anywhere in it, such as an address inside the
    // parameters.
    if (!f.failingText.empty() && req.body.find(f.failingText) != std::string::npos) {
      count([](FaultCounters& c) { ++c.serverErrors; });
      return httpMessage(503, "Service Unavailable", "text/plain", "Service Unavailable", keep);
    }
    // One failing method in a batch fails the whole HTTP request, the other elements included.
    if (std::any_of(elements.begin(), elements.end(), [&](const json* e) {
          auto m = e->is_object() ? e->find("method") : e->end();
          return m != e->end() && m->is_string() &&
                 f.failingMethods.contains(m->get<std::string>());
        })) {
      count([](FaultCounters& c) { ++c.serverErrors; });
      return httpMessage(503, "Service Unavailable", "text/plain", "Service Unavailable", keep);
    }
    // A limit of 2 lets two elements through and refuses three. Single requests are not affected,
    // not even by a limit of 0.
    if (batch && f.maxBatchSize && elements.size() > *f.maxBatchSize) {
      count([](FaultCounters& c) { ++c.batchRefusals; });
      const std::string message =
          *f.maxBatchSize == 0 ? "batch requests are not supported" : "batch too large";
      // Three shapes of the same refusal: a single error object with status 200, the same with
      // status 400, or an array with one error that carries the first element's id.
      switch (f.batchRefusal) {
        case BatchRefusal::kJsonRpcError:
          return httpMessage(200, "OK", "application/json",
                             errorObject(nullptr, kInvalidRequest, message).dump(), keep);
        case BatchRefusal::kHttp400:
          return httpMessage(400, "Bad Request", "application/json",
                             errorObject(nullptr, kInvalidRequest, message).dump(), keep);
        case BatchRefusal::kGethArray:
          return httpMessage(
              200, "OK", "application/json",
              json::array({errorObject(elements.empty() ? json(nullptr) : idOf(*elements[0]),
                                       kInvalidRequest, message)})
                  .dump(),
              keep);
      }
    }

    // eth_getLogs over the range cap: refused here, the other requests go on to the node.
    json refusals = json::array();
    std::vector<const json*> forward = elements;
    if (f.logRangeCap > 0) {
      // Once the node has told its head, the number is reused for the rest of this request, so
      // tags in one batch are measured against the same block.
      std::optional<uint64_t> head;
      forward.clear();
      for (const json* e : elements) {
        std::optional<RangeRefusal> refusal;
        // checkRange may ask the node for its head over this same connection, which is free
        // because the client's own request has not been sent yet.
        if (isMethod(*e, "eth_getLogs")) refusal = checkRange(*e, f, node, head);
        if (!refusal) {
          forward.push_back(e);
          continue;
        }
        count([](FaultCounters& c) { ++c.rangeRefusals; });
        if (!batch) {
          std::string text = errorObject(idOf(*e), refusal->code, refusal->message).dump();
          return refusal->http413
                     ? httpMessage(413, "Request Entity Too Large", "application/json", text, keep)
                     : httpMessage(200, "OK", "application/json", text, keep);
        }
        refusals.push_back(errorObject(idOf(*e), refusal->code, refusal->message));
      }
      // With nothing left to forward, the collected refusals are the complete reply to the batch.
      if (!refusals.empty() && forward.empty()) {
        return httpMessage(200, "OK", "application/json", refusals.dump(), keep);
      }
    }

    std::string sent;
    // The batch is written anew only when elements were taken out; otherwise the client's own
    // bytes go to the node.
    if (!refusals.empty()) {
      json rest = json::array();
      for (const json* e : forward) rest.push_back(*e);
      sent = rest.dump();
    }
    HttpReply reply;
    Io io = node.Exchange(refusals.empty() ? std::string_view(req.body) : std::string_view(sent),
                          reply);
    if (io == Io::kStopped) return {};
    // A node that cannot be reached or breaks off becomes a 502, and the client's connection is
    // closed after it.
    if (io != Io::kOk) {
      count([](FaultCounters& c) { ++c.serverErrors; });
      close = true;
      return httpMessage(502, "Bad Gateway", "text/plain", "Bad Gateway", false);
    }
    std::string out = std::move(reply.body);
    const bool lag = f.headBehind && std::any_of(forward.begin(), forward.end(), [](const json* e) {
                       return isMethod(*e, "eth_blockNumber");
                     });
    // The reply is parsed only if something in it has to change, so in all other cases the node's
    // text is passed on untouched.
    if (reply.status == 200 && (lag || !refusals.empty())) {
      json parsed = json::parse(out, nullptr, false);
      if (lag) {
        if (parsed.is_object() && !batch) setBack(parsed, *f.headBehind);
        if (parsed.is_array()) {
          // A node may answer a batch in any order, so the replies to lower are found by id and
          // not by position.
          std::vector<json> ids;
          for (const json* e : forward) {
            if (isMethod(*e, "eth_blockNumber")) ids.push_back(idOf(*e));
          }
          for (json& r : parsed) {
            if (r.is_object() && std::find(ids.begin(), ids.end(), idOf(r)) != ids.end()) {
              setBack(r, *f.headBehind);
            }
          }
        }
      }
      // The refusals go behind the node's answers; the client has to match batch replies by id
      // anyway.
      if (parsed.is_array()) {
        for (json& r : refusals) parsed.push_back(std::move(r));
      }
      // A reply that is not valid JSON is handed on as it came.
      if (!parsed.is_discarded()) out = parsed.dump();
    }
    // Decided after the node has answered: the request has taken effect there, and only the
    // client's copy of the reply is lost.
    if (roll(f.dropRate)) {
      count([](FaultCounters& c) { ++c.drops; });
      drop = true;
    }
    return httpMessage(reply.status, reply.reason,
                       reply.contentType.empty() ? "application/json" : reply.contentType, out,
                       keep);
  }

  // The refusal of an eth_getLogs request whose range is over the cap; nullopt lets it through
  // (also when its range cannot be told, as for a blockHash filter).
  std::optional<RangeRefusal> checkRange(const json& request, const Faults& f, Upstream& node,
                                         std::optional<uint64_t>& head) {
    // Parameters of an unexpected shape are not judged here; the node gets the request and reports
    // the error itself.
    auto params = request.find("params");
    if (params == request.end() || !params->is_array() || params->empty() ||
        !(*params)[0].is_object()) {
      return std::nullopt;
    }
    const json& filter = (*params)[0];
    if (filter.contains("blockHash")) return std::nullopt;
    auto blockOf = [&](std::string_view key) -> std::optional<uint64_t> {
      auto it = filter.find(key);
      std::string tag = it == filter.end() || it->is_null() ? "latest"
                        : it->is_string()                   ? it->get<std::string>()
                                                            : "";
      // A plain unsigned number is accepted as well as the usual hexadecimal text. Any other
      // non-text value leaves an empty tag, which hexQuantity rejects, so no cap applies.
      if (it != filter.end() && it->is_number_unsigned()) return it->get<uint64_t>();
      if (tag == "earliest") return 0;
      // All four tags, and a missing bound, are measured against the node's latest block.
      if (tag == "latest" || tag == "pending" || tag == "safe" || tag == "finalized") {
        if (!head) head = nodeHead(node);
        return head;
      }
      return hexQuantity(tag);
    };
    auto from = blockOf("fromBlock");
    auto to = blockOf("toBlock");
    // Both ends count: blocks 1 to 100 are 100 blocks and pass a cap of 100, while 1 to 101 are
    // refused. Testing for a reversed range first keeps the unsigned subtraction from wrapping.
    if (!from || !to || *to < *from || *to - *from + 1 <= f.logRangeCap) return std::nullopt;
    return rangeRefusal(f.logRangeWording, *from, f.logRangeCap);
  }

  // The node's head, for a range that names a tag; nullopt when it does not answer.
  std::optional<uint64_t> nodeHead(Upstream& node) {
    // The proxy's own question is not counted as a client request, and the head is the node's real
    // one, not lowered by headBehind.
    HttpReply reply;
    if (node.Exchange(R"({"jsonrpc":"2.0","id":1,"method":"eth_blockNumber","params":[]})",
                      reply) != Io::kOk) {
      return std::nullopt;
    }
    json parsed = json::parse(reply.body, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("result") || !parsed["result"].is_string()) {
      return std::nullopt;
    }
    return hexQuantity(parsed["result"].get<std::string>());
  }

  // Passes a WebSocket connection through to the node byte for byte, the handshake included.
  void tunnel(Conn& client, const HttpRequest& req) {
    // Uses a connection of its own, because after the handshake it carries WebSocket frames and no
    // more HTTP replies.
    Fd fd;
    if (connectTo(upstream, stopFd.get(), fd) != Io::kOk) {
      count([](FaultCounters& c) { ++c.serverErrors; });
      client.send(httpMessage(502, "Bad Gateway", "text/plain", "Bad Gateway", false),
                  Clock::now() + kSendTimeout);
      return;
    }
    Conn node(std::move(fd), stopFd.get());
    // The target and host are those of the node, not of the proxy. The other fields are copied
    // with lower-case names, which HTTP treats as equal.
    std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}:{}\r\n", req.method, upstream.target,
                                   upstream.host, upstream.port);
    for (const auto& [name, value] : req.head.fields) {
      if (name != "host") head += fmt::format("{}: {}\r\n", name, value);
    }
    head += "\r\n";
    head += req.body;
    // The client may have sent more right behind its handshake. Those bytes are already in the
    // buffer and would be lost if they were not passed on here.
    head += client.buffer();
    client.buffer().clear();
    if (node.send(head, Clock::now() + kSendTimeout) != Io::kOk) return;
    // What the client sends waits the latency before it goes on, as an HTTP request does; each
    // piece waits from its own arrival, so requests in flight together wait at the same time.
    std::deque<std::pair<Clock::time_point, std::string>> held;
    // This condition ends the tunnel when an outage begins. The poll below returns after at most
    // 200 ms, so a quiet connection notices it too.
    while (budget > 0) {
      std::chrono::milliseconds latency;
      {
        // Read again in each round, so a new latency also applies to tunnels that are already
        // open.
        std::lock_guard lock(mu);
        latency = faults.latency;
      }
      pollfd p[3] = {{client.fd(), POLLIN, 0}, {node.fd(), POLLIN, 0}, {stopFd.get(), POLLIN, 0}};
      // Wakes up for the first held piece that falls due: with 30 ms left on it poll waits 30 ms,
      // not 200.
      int rc = ::poll(p, 3, held.empty() ? 200 : std::min(200, remainingMs(held.front().first)));
      // After an interrupting signal the revents fields are still 0, so the round goes on and only
      // sends what is due.
      if (rc < 0 && errno != EINTR) return;
      if (p[2].revents != 0) return;
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) continue;
        Conn& from = i == 0 ? client : node;
        Conn& to = i == 0 ? node : client;
        if (from.fill(Clock::now() + kSendTimeout) != Io::kOk) return;
        // Only the direction from client to node is delayed. While older pieces are held, new ones
        // must queue even at zero latency, or they would overtake them.
        if (i == 0 && (latency > 0ms || !held.empty())) {
          auto due = Clock::now() + latency;
          // Keeps the due times in order. If the latency drops from 300 ms to 0, the next piece
          // waits for the last held one.
          if (!held.empty()) due = std::max(due, held.back().first);
          held.emplace_back(due, std::move(from.buffer()));
        } else if (to.send(from.buffer(), Clock::now() + kSendTimeout) != Io::kOk) {
          return;
        }
        // Also leaves the buffer in a known empty state after its text was moved into the queue.
        from.buffer().clear();
      }
      while (!held.empty() && held.front().first <= Clock::now()) {
        if (node.send(held.front().second, Clock::now() + kSendTimeout) != Io::kOk) return;
        held.pop_front();
      }
    }
    // Reached only through the outage; a closed connection, an error or a stop returns directly
    // and is not counted.
    count([](FaultCounters& c) { ++c.outageDrops; });
  }
};

FaultProxy::FaultProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here, where Impl is complete. Destroying Impl stops and joins all threads, so this call
// blocks until they have ended.
FaultProxy::~FaultProxy() = default;

errors::Result<std::unique_ptr<FaultProxy>> FaultProxy::Start(std::string_view upstreamUrl,
                                                              const FaultProxyOptions& options) {
  auto endpoint = rpc::ParseEndpoint(upstreamUrl);
  if (!endpoint) return errors::Wrap("fault proxy upstream: ", endpoint.error());
  // The node is spoken to over a plain TCP socket without TLS, so an https URL could not work.
  if (endpoint->scheme != "http") {
    return errors::Fail("fault proxy upstream: only http:// nodes are supported");
  }
  auto impl = std::make_unique<Impl>();
  impl->upstream = std::move(*endpoint);
  impl->faults = options.faults;
  // The same seed gives the same sequence of random numbers, though concurrent connections may
  // draw them in a different order.
  impl->rng.seed(options.seed);
  impl->stopFd = Fd(::eventfd(0, EFD_CLOEXEC));
  impl->listener = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!impl->stopFd || !impl->listener) {
    return errors::Fail(fmt::format("fault proxy: {}", std::strerror(errno)));
  }
  int one = 1;
  ::setsockopt(impl->listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Listens on the loopback address only, so other machines cannot reach the proxy.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free one, which getsockname reports below.
  addr.sin_port = htons(options.port);
  // Once listen succeeds the kernel queues connections, so a client may connect as soon as Start
  // returns, even before the acceptor runs.
  if (::bind(impl->listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl->listener.get(), 64) != 0) {
    return errors::Fail(fmt::format("fault proxy: cannot listen on 127.0.0.1:{}: {}", options.port,
                                    std::strerror(errno)));
  }
  socklen_t len = sizeof addr;
  ::getsockname(impl->listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  impl->port = ntohs(addr.sin_port);
  // The thread keeps this plain pointer. It stays valid because moving the unique_ptr into the
  // FaultProxy does not move the Impl itself.
  Impl* raw = impl.get();
  // Started last: the thread reads the listener, the eventfd and the endpoint without a lock, so
  // they must be complete and not change afterwards.
  impl->acceptor = std::thread([raw] { raw->acceptLoop(); });
  return std::unique_ptr<FaultProxy>(new FaultProxy(std::move(impl)));
}

// Needs no lock, as the port is set before the acceptor starts and is not written again.
int FaultProxy::port() const {
  return impl_->port;
}

std::string FaultProxy::Url() const {
  return fmt::format("http://127.0.0.1:{}", impl_->port);
}

std::string FaultProxy::WsUrl() const {
  return fmt::format("ws://127.0.0.1:{}", impl_->port);
}

// As with the other setters, an HTTP request already being handled keeps its copy of the old
// settings.
void FaultProxy::SetLatency(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu);
  impl_->faults.latency = delay;
}

// Both fields change under one lock, so no request sees the new cap with the old kind of body. A
// cap of 0 turns the limit off.
void FaultProxy::SetMaxRps(uint64_t perSecond, RateLimitBody body) {
  std::lock_guard lock(impl_->mu);
  impl_->faults.maxRps = perSecond;
  impl_->faults.rateLimitBody = body;
}

// A cap of 0 lets ranges of any length through.
void FaultProxy::SetLogRangeCap(uint64_t blocks, LogRangeWording wording) {
  std::lock_guard lock(impl_->mu);
  impl_->faults.logRangeCap = blocks;
  impl_->faults.logRangeWording = wording;
}

// nullopt lifts the limit, whereas 0 is a real limit that refuses batches as unsupported.
void FaultProxy::SetMaxBatchSize(std::optional<uint64_t> maxSize, BatchRefusal how) {
  std::lock_guard lock(impl_->mu);
  impl_->faults.maxBatchSize = maxSize;
  impl_->faults.batchRefusal = how;
}

void FaultProxy::SetErrorRate(double p) {
  std::lock_guard lock(impl_->mu);
  impl_->faults.errorRate = p;
}

void FaultProxy::SetDropRate(double p) {
  std::lock_guard lock(impl_->mu);
  impl_->faults.dropRate = p;
}

// nullopt passes the node's head on unchanged.
void FaultProxy::SetHeadBehind(std::optional<uint64_t> blocks) {
  std::lock_guard lock(impl_->mu);
  impl_->faults.headBehind = blocks;
}

void FaultProxy::SetFailingMethods(std::set<std::string, std::less<>> methods) {
  std::lock_guard lock(impl_->mu);
  impl_->faults.failingMethods = std::move(methods);
}

void FaultProxy::SetFailingText(std::string text) {
  std::lock_guard lock(impl_->mu);
  impl_->faults.failingText = std::move(text);
}

// Lets `n` more HTTP requests through and then acts as if the node were down. With 0 the outage
// begins at once, and open tunnels end at their next check.
void FaultProxy::FailAfter(int64_t n) {
  impl_->budget = n;
}

void FaultProxy::Restore() {
  impl_->budget = kNoOutage;
}

// Returns a copy taken under the lock, so the numbers belong to one moment and do not change while
// the caller compares them.
FaultCounters FaultProxy::Counters() const {
  std::lock_guard lock(impl_->mu);
  return impl_->counters;
}

void FaultProxy::ResetCounters() {
  std::lock_guard lock(impl_->mu);
  impl_->counters = FaultCounters{};
}

}  // namespace testsupport

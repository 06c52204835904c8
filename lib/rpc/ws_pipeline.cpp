// WebSocket requests in flight together on one connection (ws, wss): the clients of a Pipeline
// (the connections of one node that read in parallel) send their requests on one shared
// connection as they come, and each reply goes to the request that carries its id, in whatever
// order the replies come.
//
// While it is open, the connection runs on a thread of its own: it keeps a read in flight,
// message after message, and writes the queued requests one after the other beside it (Beast
// allows one read and one write at a time, on one thread). The top-level id(s) of each message are
// found by a pass over its JSON that stops at a single reply's "id". The message goes to the
// request that sent that id; one that names none of the waiting requests (a notification, a late
// reply, an error with a null id, a message that is not JSON) goes to the request in flight when
// only one is (a batch refused as a whole is answered with a null id), which skips it or fails on
// it exactly as a lone client would. With more in flight, notifications and replies to ids no
// longer waited for are skipped, and any other such message, which may answer any of them, fails
// each as dropped (transient: they are sent again). Each caller decodes its messages on its own
// thread. Messages that no id gave to their request are held within a count and a byte budget
// until decoded; a node that sends more closes the connection.
//
// Each caller waits within its own request timeout and its own stop; a reply that comes after
// its caller left is skipped like any other message. A request that times out while nothing at
// all was heard on the connection since it was sent closes the connection as dead. After
// Options::pingAfterIdle without traffic a ping goes out before the next request, and a
// connection that answers no ping within the connect timeout is closed. When the connection
// closes, every request waiting on it fails with the reason (transient: the client tries again),
// and the next request opens a new connection on its caller's thread; callers that come while
// it opens wait for it. A message over the size limit fails the request it answers (found from
// the part that came, which a streamed call is told) as too large, or every waiting request when
// that part names none of them, and the connection is closed.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "lib/rpc/internal.hpp"
#include "lib/rpc/net.hpp"
#include "lib/rpc/rpc.hpp"
#include "lib/rpc/transport.hpp"
#include "lib/rpc/ws_stream.hpp"

namespace rpc {
namespace detail {

/// The connection of a pipeline, as its clients' transports see it.
class SharedWs {
 public:
  virtual ~SharedWs() = default;
  /// Opens the connection unless it is open; `stop` ends the wait.
  virtual errors::Result<void> Connect(const std::stop_token& stop) = 0;
  /// Sends `request` and hands the messages that may answer it to `consume` until it returns
  /// true, within the request timeout; `stop` ends the wait. When its reply is over the limit,
  /// `cut` (if given) is told the part that came before the request fails.
  virtual errors::Result<void> Exchange(const std::string& request, const Consumer& consume,
                                        const CutConsumer* cut, const std::stop_token& stop) = 0;
  /// Ids are unique on the connection, whichever client sends them.
  uint64_t TakeIds(std::size_t n) { return nextId_.fetch_add(n); }

 private:
  std::atomic<uint64_t> nextId_{1};
};

}  // namespace detail

/// Holds the connection while any of its clients lives.
class Pipeline {
 public:
  std::mutex mutex;
  std::weak_ptr<detail::SharedWs> connection;
};

std::shared_ptr<Pipeline> NewPipeline() {
  return std::make_shared<Pipeline>();
}

namespace detail {
namespace {

namespace websocket = beast::websocket;
using json = nlohmann::json;

/// Messages that no id gave to their request (a notification or a late reply to the only request
/// in flight, a second reply with one id) that a connection holds at most until their requests
/// decode them, and the least of their bytes it holds (the reply limit when that is larger).
constexpr std::size_t kMaxUnclaimedMessages = 1024;
constexpr std::size_t kUnclaimedBytesFloor = std::size_t{4} << 20;

/// Collects the top-level JSON-RPC ids of a message: the "id" of a single reply (the pass stops
/// there, before a large "result" that usually follows) or those of a batch reply's elements.
/// Ids that are not unsigned integers are none of ours. Also notes whether a single message has
/// a top-level "id" or "method" member.
class IdScan final : public nlohmann::json_sax<json> {
 public:
  std::vector<uint64_t> ids;
  bool idMember = false;
  bool methodMember = false;

  bool null() override { return valueEnded(); }
  bool boolean(bool) override { return valueEnded(); }
  bool number_integer(number_integer_t) override { return valueEnded(); }
  bool number_unsigned(number_unsigned_t value) override {
    if (idNext_) ids.push_back(value);
    return valueEnded();
  }
  bool number_float(number_float_t, const string_t&) override { return valueEnded(); }
  bool string(string_t&) override { return valueEnded(); }
  bool binary(binary_t&) override { return valueEnded(); }
  bool start_object(std::size_t) override { return opened(false); }
  bool start_array(std::size_t) override { return opened(true); }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& name) override {
    idNext_ = name == "id" && depth_ == (batch_ ? 2 : 1);
    if (depth_ == 1 && !batch_) {
      idMember = idMember || name == "id";
      methodMember = methodMember || name == "method";
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // A value started or ended: a single reply's pass ends after its "id".
  bool valueEnded() {
    const bool wasId = idNext_;
    idNext_ = false;
    return !(wasId && !batch_);
  }
  bool opened(bool array) {
    if (depth_ == 0) batch_ = array;
    const bool go = valueEnded();
    // Deeper than a reply may be: the caller refuses it, and the parser's own state for such
    // nesting would cost memory (tens of MB for a nesting bomb).
    return go && ++depth_ <= kMaxDepth;
  }

  int depth_ = 0;
  bool batch_ = false;
  bool idNext_ = false;
};

/// What routes a message to its request.
struct Routing {
  std::vector<uint64_t> ids;  // its top-level ids that may be ours
  bool notification = false;  // a whole JSON object with a "method" and no "id"
};

Routing scanMessage(std::string_view text) {
  IdScan scan;
  bool whole = false;
  try {
    whole = json::sax_parse(text.begin(), text.end(), &scan);
  } catch (const std::exception&) {
    // What was found before the parser gave up still routes the message.
    whole = false;
  }
  // The pass ends early only at a single message's "id", so a notification is read whole.
  return {std::move(scan.ids), whole && scan.methodMember && !scan.idMember};
}

std::vector<uint64_t> messageIds(std::string_view text) {
  return scanMessage(text).ids;
}

bool sharesAnId(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  return std::any_of(a.begin(), a.end(),
                     [&b](uint64_t id) { return std::find(b.begin(), b.end(), id) != b.end(); });
}

/// The connection that the clients of one pipeline share, over `Stream` (Wire or TlsStream).
template <class Stream>
class SharedWsOver final : public WsBase<Stream>, public SharedWs {
  using Base = WsBase<Stream>;
  using Base::failure;
  using Base::ioFailure;
  using Base::kWs;
  using Base::settings_;
  using typename Base::WsStream;

 public:
  using Base::Base;

  ~SharedWsOver() override { conn_.reset(); }

  errors::Result<void> Connect(const std::stop_token& stop) override {
    std::unique_lock lock(mutex_);
    auto conn = ensureOpen(lock, stop);
    if (!conn) return std::unexpected(std::move(conn.error()));
    return {};
  }

  errors::Result<void> Exchange(const std::string& request, const Consumer& consume,
                                const CutConsumer* cut, const std::stop_token& stop) override {
    Waiter waiter;
    waiter.ids = messageIds(request);
    std::unique_lock lock(mutex_);
    auto opened = ensureOpen(lock, stop);
    if (!opened) return std::unexpected(std::move(opened.error()));
    const SteadyTime deadline = this->requestDeadline();
    Conn& conn = **opened;
    waiter.conn = std::move(*opened);
    waiter.heardAtSend = conn.heard;
    const SteadyTime now = std::chrono::steady_clock::now();
    const bool ping = now - conn.lastTraffic >= settings_.options.pingAfterIdle;
    conn.lastTraffic = now;
    waiters_.push_back(&waiter);
    const auto place = std::prev(waiters_.end());
    asio::post(conn.runner.io(), [this, &conn, text = request, ping]() mutable {
      send(conn, std::move(text), ping);
    });

    for (;;) {
      waiter.wake.wait_until(lock, stop, deadline, [&waiter] {
        return !waiter.inbox.empty() || waiter.failure.has_value();
      });
      if (!waiter.inbox.empty()) {
        Held held = std::move(waiter.inbox.front());
        waiter.inbox.pop_front();
        release(conn, held);
        lock.unlock();
        bool found = false;
        try {
          found = consume(textOf(held.message));
        } catch (...) {
          lock.lock();
          leave(place);
          throw;
        }
        lock.lock();
        if (!found) continue;
        leave(place);
        return {};
      }
      leave(place);
      if (waiter.failure) {
        if (waiter.part && cut != nullptr) {
          lock.unlock();
          (*cut)(textOf(*waiter.part));
        }
        return std::unexpected(std::move(*waiter.failure));
      }
      if (stop.stop_requested()) {
        return std::unexpected(ioFailure(kWs, MakeError(StreamError::kInterrupted)));
      }
      errors::Error late = ioFailure(kWs, beast::error::timeout);
      // Not a word from the node since this request went out: the connection is dead.
      if (conn.heard == waiter.heardAtSend) closeLocked(conn, late);
      return std::unexpected(std::move(late));
    }
  }

  // The clients' transports use Connect and Exchange; these serve the Transport interface.
  errors::Result<void> RoundTrip(const std::string& request, const Consumer& consume,
                                 const CutConsumer* cut) override {
    return Exchange(request, consume, cut, {});
  }
  void Close() override {}

 protected:
  errors::Result<void> open() override { return Connect({}); }

 private:
  /// One life of the connection: opened, then read and written on its own thread until it
  /// closes.
  struct Conn {
    explicit Conn(std::stop_token stop) : runner(std::move(stop)) {}
    ~Conn() {
      if (thread.joinable()) {
        asio::post(runner.io(), [this] { halt(); });
        thread.join();
      }
    }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // On the connection's thread: ends every operation, so that the thread's run ends.
    void halt() {
      down = true;
      if (ws) beast::get_lowest_layer(*ws).close();
      if (pongTimer) pongTimer->cancel();
    }

    Runner runner;  // its io_context: the opener's thread runs it first, then `thread`
    std::unique_ptr<WsStream> ws;
    std::optional<asio::steady_timer> pongTimer;
    std::thread thread;

    // The connection thread's own.
    std::deque<std::string> writes;  // requests to send, the one being written first
    bool writing = false;
    bool pinging = false;
    bool awaitingPong = false;
    bool down = false;
    beast::flat_buffer buffer;  // the message being read

    // Under the mutex.
    bool closed = false;
    uint64_t heard = 0;  // messages read so far
    SteadyTime lastTraffic{};
    std::size_t unclaimedCount = 0;  // messages held for requests that no id gave them to
    std::size_t unclaimedBytes = 0;  // and their size
  };

  /// A message handed to a request, waiting to be decoded on its caller's thread.
  struct Held {
    beast::flat_buffer message;
    bool unclaimed = true;  // not the first message that named its request: held on budget
  };

  /// A request waiting for its reply; lives on its caller's stack, is read under the mutex.
  struct Waiter {
    std::shared_ptr<Conn> conn;  // the connection it went out on
    std::vector<uint64_t> ids;
    bool claimed = false;  // a message with its id came: no other goes to it for want of an id
    uint64_t heardAtSend = 0;
    std::deque<Held> inbox;  // messages handed to it, to decode
    std::optional<errors::Error> failure;
    std::optional<beast::flat_buffer> part;  // what came of its reply over the limit
    std::condition_variable_any wake;
  };

  /// The open connection, opening it on this thread when there is none (or waiting while
  /// another caller opens it).
  errors::Result<std::shared_ptr<Conn>> ensureOpen(std::unique_lock<std::mutex>& lock,
                                                   const std::stop_token& stop) {
    for (;;) {
      if (conn_ && !conn_->closed) return conn_;
      if (opening_) {
        const uint64_t tries = opens_;
        openChanged_.wait(lock, stop, [this] { return !opening_; });
        if (stop.stop_requested()) {
          return std::unexpected(ioFailure(kWs, MakeError(StreamError::kInterrupted)));
        }
        // The other caller's try failed: its error is ours, unless only its stop ended it.
        if (opens_ != tries && !(conn_ && !conn_->closed) && openError_ &&
            !openError_->Is(errors::Kind::kCancelled)) {
          return std::unexpected(*openError_);
        }
        continue;
      }
      opening_ = true;
      std::shared_ptr<Conn> old = std::move(conn_);
      lock.unlock();
      // Its thread ends here, or with the last of its requests still waking up: it closed and
      // failed them already.
      old.reset();
      auto conn = openConn(stop);
      lock.lock();
      opening_ = false;
      ++opens_;
      openChanged_.notify_all();
      if (!conn) {
        openError_ = conn.error();
        return std::unexpected(std::move(conn.error()));
      }
      conn_ = std::move(*conn);
      return conn_;
    }
  }

  /// Connects (TCP, TLS, handshake) on this thread, then starts the connection's thread.
  errors::Result<std::shared_ptr<Conn>> openConn(const std::stop_token& stop) {
    if (settings_.endpoint.Tls() && !this->tls_) {
      auto context = makeTlsContext();
      if (!context) return std::unexpected(std::move(context.error()));
      this->tls_ = std::move(*context);
    }
    auto conn = std::make_shared<Conn>(stop);
    // No limit of Beast's: the reader stops at the limit itself and keeps the part that came,
    // to know whose reply was too large.
    auto ws = this->openStream(conn->runner, 0);
    if (!ws) return std::unexpected(std::move(ws.error()));
    conn->ws = std::move(*ws);
    conn->pongTimer.emplace(conn->runner.io());
    conn->lastTraffic = std::chrono::steady_clock::now();
    Conn* c = conn.get();
    c->ws->control_callback([c](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong && c->awaitingPong) {
        c->awaitingPong = false;
        c->pongTimer->cancel();
      }
    });
    try {
      conn->thread = std::thread([this, c] { serve(*c); });
    } catch (const std::system_error& e) {
      return std::unexpected(this->failure(kWs, e.what(), errors::Kind::kTransport));
    }
    return conn;
  }

  // The connection's thread.
  void serve(Conn& c) {
    c.runner.io().restart();
    readMessage(c);
    for (;;) {
      try {
        c.runner.io().run();
        return;
      } catch (const std::exception& e) {
        broken(c, this->failure(kWs, e.what(), errors::Kind::kTransport));
      }
    }
  }

  void send(Conn& c, std::string text, bool ping) {
    if (c.down) return;
    if (ping && !c.pinging) {
      c.pinging = true;
      c.awaitingPong = true;
      c.ws->async_ping({}, [this, &c](const error_code& ec) {
        c.pinging = false;
        if (ec) broken(c, this->streamError(*c.ws, ec));
      });
      const auto limit = settings_.options.connectTimeout;
      c.pongTimer->expires_after(limit);
      c.pongTimer->async_wait([this, &c, limit](const error_code& ec) {
        if (ec || !c.awaitingPong) return;
        broken(c, failure(kWs, "no answer to a ping within " + durationText(limit),
                          errors::Kind::kTransport));
      });
    }
    c.writes.push_back(std::move(text));
    if (!c.writing) writeNext(c);
  }

  void writeNext(Conn& c) {
    c.writing = true;
    c.ws->async_write(asio::buffer(c.writes.front()),
                      [this, &c](const error_code& ec, std::size_t) {
                        c.writing = false;
                        if (ec) return broken(c, this->streamError(*c.ws, ec));
                        c.writes.pop_front();
                        if (!c.writes.empty() && !c.down) writeNext(c);
                      });
  }

  void readMessage(Conn& c) {
    c.buffer.clear();
    // Each message gets the whole budget: skipped notifications must not eat a reply's.
    wire(*c.ws).SetReadBudget(this->wireBudget());
    readPart(c);
  }

  void readPart(Conn& c) {
    c.ws->async_read_some(c.buffer, 0, [this, &c](const error_code& ec, std::size_t) {
      if (ec) return broken(c, this->streamError(*c.ws, ec));
      if (c.buffer.size() > settings_.options.maxReplyBytes) return tooLarge(c);
      if (!c.ws->is_message_done()) return readPart(c);
      deliver(c);
      readMessage(c);
    });
  }

  static std::string_view textOf(const beast::flat_buffer& buffer) {
    return {static_cast<const char*>(buffer.data().data()), buffer.size()};
  }

  // A whole message: to the request it names, else to the request in flight when only one is
  // (which skips it or fails on it as a lone client would: a batch refused as a whole is answered
  // with a null id). With more in flight, notifications and replies to ids no longer waited for
  // are skipped; any other message (an error with a null id, no JSON) may answer any of them, so
  // each fails as dropped, to be sent again. The message's buffer goes with it; the next message
  // is read into a new one.
  void deliver(Conn& c) {
    const Routing routing = scanMessage(textOf(c.buffer));
    Held held{std::exchange(c.buffer, beast::flat_buffer())};
    std::lock_guard lock(mutex_);
    ++c.heard;
    c.lastTraffic = std::chrono::steady_clock::now();
    Waiter* to = nullptr;
    Waiter* only = nullptr;
    std::size_t waiting = 0;
    for (Waiter* w : waiters_) {
      if (w->conn.get() != &c || w->failure) continue;
      if (sharesAnId(w->ids, routing.ids)) {
        to = w;
        break;
      }
      if (!w->claimed) {
        only = w;
        ++waiting;
      }
    }
    if (to != nullptr) {
      held.unclaimed = to->claimed;
      to->claimed = true;
    } else if (waiting == 1) {
      to = only;
    } else if (waiting == 0 || routing.notification || !routing.ids.empty()) {
      return;
    } else {
      failWaiting(c, waiting);
      return;
    }
    if (held.unclaimed) {
      const std::size_t size = held.message.size();
      if (c.unclaimedCount >= kMaxUnclaimedMessages ||
          size > unclaimedByteBudget() - c.unclaimedBytes) {
        return flooded(c);
      }
      ++c.unclaimedCount;
      c.unclaimedBytes += size;
    }
    to->inbox.push_back(std::move(held));
    to->wake.notify_all();
  }

  // Under the mutex: a message that may answer any of the `waiting` requests in flight (none of
  // which has its reply yet) fails each of them as dropped.
  void failWaiting(Conn& c, std::size_t waiting) {
    const errors::Error why = failure(
        kWs,
        "a message that names no request came while " + std::to_string(waiting) + " were waiting",
        errors::Kind::kTransport);
    for (Waiter* w : waiters_) {
      if (w->conn.get() != &c || w->failure || w->claimed) continue;
      w->failure = why;
      w->wake.notify_all();
    }
  }

  /// The bytes of messages that no id gave to their request that a connection holds at most.
  std::size_t unclaimedByteBudget() const {
    return std::max(settings_.options.maxReplyBytes, kUnclaimedBytesFloor);
  }

  // Under the mutex: the node sends more messages that no request waits for than the requests
  // decode. They are dropped and the connection closes (its requests fail as dropped, to be sent
  // again on a new one), so that a flood cannot grow the process.
  void flooded(Conn& c) {
    for (Waiter* w : waiters_) {
      if (w->conn.get() != &c) continue;
      std::erase_if(w->inbox, [&](const Held& held) {
        release(c, held);
        return held.unclaimed;
      });
    }
    closeLocked(c, failure(kWs,
                           "connection closed: more messages that no request waits for than " +
                               std::to_string(kMaxUnclaimedMessages) + " or " +
                               std::to_string(unclaimedByteBudget()) + " bytes",
                           errors::Kind::kTransport));
  }

  /// Under the mutex: `held` leaves the connection's budget.
  static void release(Conn& c, const Held& held) {
    if (!held.unclaimed) return;
    --c.unclaimedCount;
    c.unclaimedBytes -= held.message.size();
  }

  /// Under the mutex: the request at `place` stops waiting; what it was handed and did not
  /// decode is dropped.
  void leave(std::list<Waiter*>::iterator place) {
    Waiter& w = **place;
    for (const Held& held : w.inbox) release(*w.conn, held);
    w.inbox.clear();
    waiters_.erase(place);
  }

  // A message over the limit: its request fails as too large (every request, when the part that
  // came names none), the others as dropped, and the connection closes.
  void tooLarge(Conn& c) {
    const std::vector<uint64_t> ids = messageIds(textOf(c.buffer));
    const errors::Error big = ioFailure(kWs, websocket::error::message_too_big);
    std::lock_guard lock(mutex_);
    Waiter* owner = nullptr;
    for (Waiter* w : waiters_) {
      if (w->conn.get() == &c && !w->failure && sharesAnId(w->ids, ids)) {
        owner = w;
        break;
      }
    }
    for (Waiter* w : waiters_) {
      if (w->conn.get() != &c || w->failure || (owner != nullptr && w != owner)) continue;
      w->failure = big;
      w->wake.notify_all();
    }
    // The part that came tells a streamed call what its reply held up to the limit (a log
    // window's whole blocks).
    if (owner != nullptr) owner->part = std::exchange(c.buffer, beast::flat_buffer());
    closeLocked(c, failure(kWs, "connection closed after another reply exceeded the limit",
                           errors::Kind::kTransport));
  }

  // A read, write or ping failed, or the pong never came.
  void broken(Conn& c, const errors::Error& why) {
    std::lock_guard lock(mutex_);
    closeLocked(c, why);
  }

  /// Under the mutex: the connection is closed, every request waiting on it fails with `why`,
  /// and its thread ends its operations.
  void closeLocked(Conn& c, const errors::Error& why) {
    if (c.closed) return;
    c.closed = true;
    for (Waiter* w : waiters_) {
      if (w->conn.get() != &c || w->failure) continue;
      w->failure = why;
      w->wake.notify_all();
    }
    asio::post(c.runner.io(), [&c] { c.halt(); });
  }

  std::mutex mutex_;
  std::condition_variable_any openChanged_;
  std::shared_ptr<Conn> conn_;              // the connection, open or closed; null before the first
  bool opening_ = false;                    // a caller is opening it
  uint64_t opens_ = 0;                      // tries to open so far
  std::optional<errors::Error> openError_;  // why the last try failed
  std::list<Waiter*> waiters_;              // the requests waiting, oldest first
};

/// The transport of one client of a pipeline: its requests go out on the shared connection.
class PipelinedTransport final : public Transport {
 public:
  PipelinedTransport(Settings settings, std::shared_ptr<SharedWs> shared)
      : Transport(std::move(settings)), shared_(std::move(shared)) {}

  errors::Result<void> Init() override { return shared_->Connect(settings_.stop); }
  uint64_t TakeIds(std::size_t n) override { return shared_->TakeIds(n); }
  errors::Result<void> RoundTrip(const std::string& request, const Consumer& consume,
                                 const CutConsumer* cut) override {
    return shared_->Exchange(request, consume, cut, settings_.stop);
  }
  // Messages reach a caller whole: nothing of another request's is left on the connection.
  void Close() override {}

 protected:
  errors::Result<void> open() override { return shared_->Connect(settings_.stop); }

 private:
  std::shared_ptr<SharedWs> shared_;
};

}  // namespace

std::unique_ptr<Transport> makePipelinedWsTransport(Settings settings, Pipeline& pipeline) {
  std::lock_guard lock(pipeline.mutex);
  std::shared_ptr<SharedWs> shared = pipeline.connection.lock();
  if (!shared) {
    // The connection outlives the client that made it: it keeps none of that client's own.
    Settings own = settings;
    own.stop = {};
    own.options.observer = {};
    own.options.clock = nullptr;
    own.options.sharedRate = {};
    own.options.pipeline = {};
    if (own.endpoint.Tls()) {
      shared = std::make_shared<SharedWsOver<TlsStream>>(std::move(own));
    } else {
      shared = std::make_shared<SharedWsOver<Wire>>(std::move(own));
    }
    pipeline.connection = shared;
  }
  return std::make_unique<PipelinedTransport>(std::move(settings), std::move(shared));
}

}  // namespace detail
}  // namespace rpc

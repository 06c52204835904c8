#pragma once
// A small HTTP listener for a monitoring window: it serves GET on the paths it is given, each
// answered by a handler of the caller (the service's figures, health and status page), and knows
// nothing of what they hold.
//
// Design notes:
// - Boost stays behind the pimpl; this header does not need it.
// - Handlers run on the listener's own thread, one at a time; what they read must be
//   guarded by the caller (a short lock), so that the caller's threads never wait for a client.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errors/errors.hpp"

namespace metrics {

/// What a handler answers.
struct Response {
  unsigned status = 200;
  std::string contentType;
  /// Further header fields, e.g. {"Content-Security-Policy", "..."}.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

/// Answers a GET of its path (the query string is not passed on). May throw: the client then
/// gets 500 and the listener goes on.
using Handler = std::function<Response()>;

/// Path ("/metrics") -> its handler.
using Routes = std::map<std::string, Handler, std::less<>>;

/// Bounds that keep clients from holding the listener, its memory or its descriptors.
struct ListenerLimits {
  /// A request's line and headers must arrive within this, counted from the accept for the
  /// first request of a connection and from the first byte for a later one.
  std::chrono::milliseconds headerTimeout{3000};
  /// One exchange, from the same start until its response is written.
  std::chrono::milliseconds exchangeTimeout{10000};
  /// How long a connection kept alive after a response waits for its next request.
  std::chrono::milliseconds idleTimeout{5000};
  /// Requests answered on one connection; the response to the last one closes it.
  unsigned maxRequestsPerConnection = 100;
  /// Connections open at once; a new one beyond this closes the one idle longest (with none
  /// idle: one finishing its last response, then one still sending its request, then one being
  /// answered, the longest in that state first).
  size_t maxConnections = 64;
  /// Largest request line and headers accepted; larger ones are answered 431, and a request
  /// announcing a larger body 413.
  size_t maxRequestBytes = 8192;
};

/// A listener on host:port serving GET on each path of its routes (every response with
/// Cache-Control: no-store); other paths 404, other methods 405, and a GET with a body 413 (a
/// body is never read). It runs on its own thread until stopped or destroyed and serves its
/// connections side by side, so a slow, silent or oversized client delays no other: each request
/// has the deadlines and sizes of ListenerLimits, keep-alive is bounded in time and in requests,
/// and the open connections are capped. Errors of a connection never end the listener.
class Listener {
 public:
  /// Binds now. `hostPort` is IPv4:port, [IPv6]:port, localhost:port or :port (every
  /// interface); port 0 picks a free one. An address that does not parse or a port already
  /// taken is an error with a clear text ("metrics listener on 127.0.0.1:9464: address already
  /// in use"). What the handlers use must outlive the listener.
  static errors::Result<std::unique_ptr<Listener>> Start(std::string_view hostPort, Routes routes,
                                                         ListenerLimits limits = {});
  /// Stops the listener (see Stop).
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  /// Where it listens, host:port (IPv6 in brackets; the real port when 0 was asked).
  std::string Address() const;
  /// Stops serving and joins the thread; open connections are dropped. Returns promptly;
  /// calling it again does nothing.
  void Stop();

 private:
  struct Impl;
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace metrics

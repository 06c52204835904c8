#pragma once
// Internal: the connection pool behind a DB.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "lib/errors/errors.hpp"
#include "lib/orm/driver.hpp"

namespace orm::detail {

/// Hands out connections one caller at a time, keeps a bounded number idle for reuse, limits the
/// number open and retires connections past their lifetime or broken by a failure.
class Pool {
 public:
  using Clock = std::chrono::steady_clock;
  using Connector = std::function<errors::Result<std::unique_ptr<Conn>>()>;

  /// A connection lent to one caller; returned to the pool when destroyed.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    ~Lease();
    Conn& operator*() const { return *conn_; }
    Conn* operator->() const { return conn_.get(); }
    /// True when the connection was opened for this lease rather than taken from the idle set.
    bool fresh() const { return fresh_; }

   private:
    friend class Pool;
    Lease(Pool* pool, std::unique_ptr<Conn> conn, Clock::time_point created, bool fresh)
        : pool_(pool), conn_(std::move(conn)), created_(created), fresh_(fresh) {}
    Pool* pool_;
    std::unique_ptr<Conn> conn_;
    Clock::time_point created_;
    bool fresh_;
  };

  explicit Pool(Connector connect) : connect_(std::move(connect)) {}
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  /// A connection: the most recently used idle one, or a new one (`freshOnly`: always new).
  /// Waits while the open limit is reached.
  errors::Result<Lease> Acquire(bool freshOnly = false);
  /// Adds an already open connection to the idle set.
  void AddIdle(std::unique_ptr<Conn> conn);

  void SetMaxIdle(int n);
  void SetMaxOpen(int n);
  void SetMaxLifetime(std::chrono::nanoseconds d);

 private:
  struct Idle {
    std::unique_ptr<Conn> conn;
    Clock::time_point created;
  };
  void release(std::unique_ptr<Conn> conn, Clock::time_point created);
  bool expired(Clock::time_point created, Clock::time_point now) const;
  // Moves idle connections beyond the idle limit into `closing` (closed outside the lock).
  void trimLocked(std::vector<std::unique_ptr<Conn>>& closing);
  // Sets `limit` (maxIdle_ or maxOpen_) to `n`, at least 0, keeps the idle limit within the open
  // limit, and trims the idle connections into `closing`; called with mu_ held.
  void setLimitLocked(int& limit, int n, std::vector<std::unique_ptr<Conn>>& closing);

  Connector connect_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<Idle> idle_;
  int open_ = 0;  // idle + lent + being opened
  int maxIdle_ = 2;
  int maxOpen_ = 0;
  std::chrono::nanoseconds maxLifetime_{0};
};

}  // namespace orm::detail

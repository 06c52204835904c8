/*
 * Lends each connection to one Lease and takes it back through release, which parks it at the back
 * of idle_ or closes it. Acquire checks the shared count open_ against maxOpen_ and waits on
 * freed_, so code that retires a connection also lowers open_ under mu_. Retired connections
 * collect in local closing vectors and are destroyed after the lock is let go. A Lease keeps a raw
 * pointer to its pool, so the pool must outlive it.
 */
#include "lib/orm/pool.hpp"

namespace orm::detail {

Pool::Lease::Lease(Lease&& other) noexcept
    : pool_(other.pool_),
      conn_(std::move(other.conn_)),
      created_(other.created_),
      fresh_(other.fresh_) {
  other.pool_ = nullptr;
}

Pool::Lease& Pool::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // The connection held so far goes back first, or overwriting conn_ would close it while open_
    // still counted it.
    if (pool_ != nullptr && conn_) pool_->release(std::move(conn_), created_);
    pool_ = other.pool_;
    conn_ = std::move(other.conn_);
    created_ = other.created_;
    fresh_ = other.fresh_;
    other.pool_ = nullptr;
  }
  return *this;
}

Pool::Lease::~Lease() {
  if (pool_ != nullptr && conn_) pool_->release(std::move(conn_), created_);
}

Pool::~Pool() {
  std::vector<Idle> idle;
  {
    std::lock_guard lock(mu_);
    idle.swap(idle_);
  }
}

bool Pool::expired(Clock::time_point created, Clock::time_point now) const {
  // A lifetime of zero or less means connections never expire.
  return maxLifetime_.count() > 0 && now - created >= maxLifetime_;
}

void Pool::trimLocked(std::vector<std::unique_ptr<Conn>>& closing) {
  // The oldest idle connections go first.
  while (static_cast<int>(idle_.size()) > maxIdle_) {
    closing.push_back(std::move(idle_.front().conn));
    idle_.erase(idle_.begin());
    --open_;
  }
}

errors::Result<Pool::Lease> Pool::Acquire(bool freshOnly) {
  std::vector<std::unique_ptr<Conn>> closing;
  std::unique_lock lock(mu_);
  for (;;) {
    const auto now = Clock::now();
    // With maxOpen_ 2, two open and one of them idle, open_ drops to 1 and the next pass breaks
    // out to connect.
    if (freshOnly && !idle_.empty() && maxOpen_ > 0 && open_ >= maxOpen_) {
      // Make room for the new connection by closing the oldest idle one.
      closing.push_back(std::move(idle_.front().conn));
      idle_.erase(idle_.begin());
      --open_;
      continue;
    }
    if (!freshOnly && !idle_.empty()) {
      Idle last = std::move(idle_.back());
      idle_.pop_back();
      if (expired(last.created, now) || last.conn->Broken()) {
        closing.push_back(std::move(last.conn));
        --open_;
        continue;
      }
      return Lease(this, std::move(last.conn), last.created, false);
    }
    if (maxOpen_ <= 0 || open_ < maxOpen_) break;
    freed_.wait(lock);
  }
  // The slot is claimed before unlocking, so other callers cannot pass the limit while connect_
  // runs without the lock.
  ++open_;
  lock.unlock();
  closing.clear();
  auto conn = connect_();
  if (!conn) {
    lock.lock();
    --open_;
    lock.unlock();
    freed_.notify_one();
    return std::unexpected(conn.error());
  }
  return Lease(this, std::move(*conn), Clock::now(), true);
}

void Pool::AddIdle(std::unique_ptr<Conn> conn) {
  {
    std::lock_guard lock(mu_);
    ++open_;
  }
  release(std::move(conn), Clock::now());
}

void Pool::release(std::unique_ptr<Conn> conn, Clock::time_point created) {
  std::vector<std::unique_ptr<Conn>> closing;
  {
    std::lock_guard lock(mu_);
    if (conn->Broken() || expired(created, Clock::now()) ||
        static_cast<int>(idle_.size()) >= maxIdle_) {
      closing.push_back(std::move(conn));
      --open_;
    } else {
      idle_.push_back(Idle{std::move(conn), created});
    }
  }
  freed_.notify_one();
}

void Pool::setLimitLocked(int& limit, int n, std::vector<std::unique_ptr<Conn>>& closing) {
  limit = n < 0 ? 0 : n;
  // SetMaxOpen(1) with maxIdle_ at 2 lowers maxIdle_ to 1; raising the open limit later does not
  // bring it back.
  if (maxOpen_ > 0 && maxIdle_ > maxOpen_) maxIdle_ = maxOpen_;
  trimLocked(closing);
}

void Pool::SetMaxIdle(int n) {
  std::vector<std::unique_ptr<Conn>> closing;
  std::lock_guard lock(mu_);
  setLimitLocked(maxIdle_, n, closing);
}

void Pool::SetMaxOpen(int n) {
  std::vector<std::unique_ptr<Conn>> closing;
  {
    std::lock_guard lock(mu_);
    setLimitLocked(maxOpen_, n, closing);
  }
  // A higher limit may admit several waiters at once, so all of them recheck.
  freed_.notify_all();
}

void Pool::SetMaxLifetime(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  maxLifetime_ = d;
}

}  // namespace orm::detail

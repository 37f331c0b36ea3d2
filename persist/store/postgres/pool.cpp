#include "persist/store/postgres/pool.hpp"

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

namespace orvim::persist::store::postgres {

namespace {

// The sessions this thread holds as owner, per pool: what a nested checkout
// on the same thread is handed back.
struct Held {
  const PgPool* pool;
  std::shared_ptr<PgConnection> conn;
};
thread_local std::vector<Held> t_held;

std::shared_ptr<PgConnection> held_by_this_thread(const PgPool* pool) {
  for (const Held& h : t_held) {
    if (h.pool == pool) return h.conn;
  }
  return nullptr;
}

void forget_held(const PgPool* pool, const PgConnection* conn) {
  std::erase_if(t_held, [&](const Held& h) { return h.pool == pool && h.conn.get() == conn; });
}

}  // namespace

PooledClient::PooledClient(PooledClient&& other) noexcept
    : pool_(std::move(other.pool_)), conn_(std::move(other.conn_)), nested_(other.nested_) {}

PooledClient::~PooledClient() {
  if (!pool_ || !conn_ || nested_) return;
  forget_held(pool_.get(), conn_.get());
  pool_->give_back(std::move(conn_));
}

std::shared_ptr<PgPool> PgPool::create(std::string conninfo, PoolOptions options) {
  return create_with([conninfo = std::move(conninfo)] { return PgConnection::connect(conninfo); }, options);
}

std::shared_ptr<PgPool> PgPool::create_with(Connector connect, PoolOptions options) {
  if (options.max_size == 0) options.max_size = 1;
  return std::shared_ptr<PgPool>(new PgPool(std::move(connect), options));
}

std::size_t PgPool::open_count() const {
  std::lock_guard l(mu_);
  return open_;
}

Result<PooledClient, std::string> PgPool::get() {
  if (auto mine = held_by_this_thread(this)) return PooledClient(shared_from_this(), std::move(mine), true);

  std::shared_ptr<PgConnection> conn;
  // The server's refusal of a new session during this checkout: while
  // sessions of this pool are leased, one of them coming back serves this
  // caller as well as a new one would. A server whose connection slots are
  // fewer than the pool's size (max_connections, a role's or a database's
  // limit, other clients) refuses the sessions past them; failing the
  // callers beyond those slots would fail some calls forever under steady
  // concurrency, while the pool holds working sessions that come back
  // within milliseconds.
  std::optional<std::string> refused;
  std::uint64_t lost_seen = 0;  // lost_ when the server refused
  std::unique_lock l(mu_);
  const auto deadline = std::chrono::steady_clock::now() + options_.wait_timeout;
  for (;;) {
    while (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      if (c->probe()) {
        conn = std::move(c);
        break;
      }
      --open_;  // a dead session: dropped, its slot freed
      ++lost_;
    }
    if (conn) break;
    if (open_ < options_.max_size && !refused) {
      ++open_;
      l.unlock();
      auto made = connect_();
      l.lock();
      if (made) {
        conn = std::make_shared<PgConnection>(std::move(*made));
        break;
      }
      --open_;
      // Every waiter looks again: one waiting for a slot may take the one
      // this attempt held, and one the server refused may find that nothing
      // of the pool is out any more.
      returned_.notify_all();
      // Nothing of this pool is out to come back (a server that is down
      // or refuses everyone): the caller learns at once.
      if (open_ == 0) return unexpected(std::move(made.error().message));
      refused = std::move(made.error().message);
      lost_seen = lost_;
      continue;
    }
    const bool timed_out = returned_.wait_until(l, deadline) == std::cv_status::timeout;
    if (!idle_.empty()) continue;
    if (refused) {
      // A session of this pool went meanwhile: its slot on the server may
      // be free again, so a new session is tried once more. Otherwise only
      // a session coming back serves: wait on while any is out.
      if (lost_ != lost_seen && open_ < options_.max_size) {
        refused.reset();
        continue;
      }
      if (open_ == 0 || timed_out) return unexpected(std::move(*refused));
      continue;
    }
    if (timed_out && open_ >= options_.max_size) {
      return unexpected("timed out waiting for a free connection after " +
                        std::to_string(options_.wait_timeout.count()) + " ms");
    }
  }
  l.unlock();
  t_held.push_back(Held{this, conn});
  return PooledClient(shared_from_this(), std::move(conn), false);
}

void PgPool::give_back(std::shared_ptr<PgConnection> conn) {
  {
    std::lock_guard l(mu_);
    // A session left inside a transaction (its holder failed between begin
    // and rollback) or cut off is closed, never handed to the next caller.
    if (conn->healthy()) {
      idle_.push_back(std::move(conn));
    } else {
      --open_;
      ++lost_;
    }
  }
  returned_.notify_one();
  // `conn`, when not kept, closes here, outside the lock.
}

Result<PooledClient, stream::FountainStoreError> pg_acquire_client(
    PgPool& pool, const std::function<void(std::chrono::milliseconds)>& sleep) {
  std::string last;
  for (int attempt = 1; attempt <= kAcquireAttempts; ++attempt) {
    auto c = pool.get();
    if (c) return std::move(*c);
    last = std::move(c.error());
    if (attempt < kAcquireAttempts) {
      const std::chrono::milliseconds pause(50 * attempt);
      if (sleep) {
        sleep(pause);
      } else {
        std::this_thread::sleep_for(pause);
      }
    }
  }
  return unexpected(stream::FountainStoreError::backend("pool get (after " + std::to_string(kAcquireAttempts) +
                                                        " attempts): " + last));
}

Result<PgTransaction, PgError> PgTransaction::begin(PgConnection& conn) {
  if (conn.in_transaction()) return PgTransaction(&conn, false);
  if (auto s = conn.exec_script("START TRANSACTION"); !s) return unexpected(std::move(s.error()));
  return PgTransaction(&conn, true);
}

PgTransaction::~PgTransaction() {
  if (conn_ != nullptr && owner_) (void)conn_->exec_script("ROLLBACK");
}

Result<void, PgError> PgTransaction::commit() {
  PgConnection* c = std::exchange(conn_, nullptr);
  if (c == nullptr || !owner_) return {};
  return c->exec_script("COMMIT");
}

}  // namespace orvim::persist::store::postgres

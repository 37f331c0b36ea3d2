// The bounded pool of Postgres sessions shared by every store operation.
//
// At most `max_size` sessions exist at once. `get` hands out, in this order:
//   1. the session this thread already holds from this pool, if any: an
//      operation that holds a client and runs nested operations (admission
//      reading keys and attestations while a write holds its client) gets the
//      same session back, so it never waits on itself and a pool of size n
//      serves n such callers without deadlock; the nested lease neither
//      returns the session nor ends its transaction;
//   2. an idle session that is still up (one whose server went away is
//      dropped and replaced);
//   3. a new session while fewer than `max_size` exist;
//   4. otherwise the first session returned within `wait_timeout`, or the
//      failure "timed out waiting for a free connection after {} ms".
// When the server refuses a new session (its connection slots are taken)
// while sessions of this pool are leased, the caller waits for one of them
// as in 4, and fails with the server's refusal when none comes back within
// `wait_timeout`; with no session of the pool out, the refusal is returned
// at once.
// A session comes back when its lease is dropped; one that is broken or left
// inside a transaction is closed instead of being reused.
//
// `pg_acquire_client` adds the store's retries: up to 4 attempts, sleeping
// 50, 100 and 150 ms after the first three failures, then the store error
// "pool get (after 4 attempts): {pool text}".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "persist/store/postgres/client.hpp"
#include "persist/stream/fountain_error.hpp"

namespace orvim::persist::store::postgres {

inline constexpr std::size_t kDefaultPoolSize = 16;
inline constexpr int kAcquireAttempts = 4;

struct PoolOptions {
  std::size_t max_size = kDefaultPoolSize;
  std::chrono::milliseconds wait_timeout{5000};
};

class PgPool;

// A leased session. Move-only; dropping it returns the session (owner) or
// does nothing (nested lease).
class PooledClient {
 public:
  PooledClient(PooledClient&& other) noexcept;
  PooledClient& operator=(PooledClient&&) = delete;
  PooledClient(const PooledClient&) = delete;
  ~PooledClient();

  PgConnection& operator*() const { return *conn_; }
  PgConnection* operator->() const { return conn_.get(); }
  bool nested() const { return nested_; }

 private:
  friend class PgPool;
  PooledClient(std::shared_ptr<PgPool> pool, std::shared_ptr<PgConnection> conn, bool nested)
      : pool_(std::move(pool)), conn_(std::move(conn)), nested_(nested) {}
  std::shared_ptr<PgPool> pool_;
  std::shared_ptr<PgConnection> conn_;
  bool nested_ = false;
};

class PgPool : public std::enable_shared_from_this<PgPool> {
 public:
  using Connector = std::function<Result<PgConnection, PgError>()>;

  static std::shared_ptr<PgPool> create(std::string conninfo, PoolOptions options = {});
  // A pool over any session source (tests).
  static std::shared_ptr<PgPool> create_with(Connector connect, PoolOptions options = {});

  // One checkout attempt (see the file comment); the failure is the pool's text.
  Result<PooledClient, std::string> get();

  // connect_outside: a new session from the pool's own source that the pool
  // neither counts nor takes back, for a holder that keeps one session for
  // its whole life (a session-level advisory lock). Closed when dropped.
  Result<PgConnection, PgError> connect_outside() const { return connect_(); }

  std::size_t max_size() const { return options_.max_size; }
  // Sessions that exist now (leased or idle).
  std::size_t open_count() const;

 private:
  friend class PooledClient;
  PgPool(Connector connect, PoolOptions options) : connect_(std::move(connect)), options_(options) {}
  void give_back(std::shared_ptr<PgConnection> conn);

  Connector connect_;
  PoolOptions options_;
  mutable std::mutex mu_;
  std::condition_variable returned_;
  std::vector<std::shared_ptr<PgConnection>> idle_;  // guarded by mu_
  std::size_t open_ = 0;                             // guarded by mu_: leased + idle + being opened
  std::uint64_t lost_ = 0;                           // guarded by mu_: sessions dropped as dead, ever
};

// The checkout of the store operations (see the file comment). `sleep` is a
// seam for tests; empty sleeps the calling thread.
Result<PooledClient, stream::FountainStoreError> pg_acquire_client(
    PgPool& pool, const std::function<void(std::chrono::milliseconds)>& sleep = {});

// A transaction on a leased session: "START TRANSACTION" (server default
// isolation) at begin, "COMMIT" at commit, "ROLLBACK" when dropped before
// committing. On a session that is already inside a transaction (a nested
// operation on its caller's session) begin, commit and rollback do nothing:
// the outermost holder decides.
class PgTransaction {
 public:
  static Result<PgTransaction, PgError> begin(PgConnection& conn);
  PgTransaction(PgTransaction&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)), owner_(o.owner_) {}
  PgTransaction& operator=(PgTransaction&&) = delete;
  ~PgTransaction();
  Result<void, PgError> commit();

 private:
  PgTransaction(PgConnection* c, bool owner) : conn_(c), owner_(owner) {}
  PgConnection* conn_;
  bool owner_;
};

}  // namespace orvim::persist::store::postgres

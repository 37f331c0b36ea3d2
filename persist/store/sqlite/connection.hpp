// The SQLite connection of the store: one handle, a prepared-statement cache,
// transactions, and the mutex that makes it the store's only way in.
//
// Threading. A connection is opened with SQLITE_OPEN_NOMUTEX, so SQLite
// itself does not serialise calls on it. `GuardedConnection` is the one guard:
// every use goes through `lock()`, which blocks without time limit. A lock
// holder that leaves a transaction open (an operation that failed half-way)
// has it rolled back when the lock is released, so the next holder always
// starts outside any transaction.
//
// Transactions. `begin()` runs "BEGIN DEFERRED" and returns a guard.
// `commit()` runs "COMMIT"; if that fails, or if the connection is still
// inside a transaction afterwards, it runs "ROLLBACK" (ignoring the
// rollback's own failure) and reports the first failure. A guard destroyed
// without a successful commit rolls back.
//
// Statement cache. `prepare_cached(sql)` hands out a statement compiled once
// per distinct SQL text and kept (least recently used first out) while the
// cache has room. A statement lent out stays in the cache, marked in use, and
// is never evicted while lent; a second request for the same text meanwhile
// gets a statement of its own, finalized when its handle goes. The handle
// returns the statement, reset (once, only if it stepped) and with its
// bindings cleared, when it goes out of scope. Handles must not outlive the
// connection. Borrowing a cached statement allocates nothing.
//
// Group commit. `write_grouped(fn)` runs a write that several threads may
// submit at once: the first caller to find no write in progress becomes the
// group's leader, takes every write queued so far (its own included), and
// runs them back to back under one lock and one transaction, then commits
// once and hands each caller its own result. The others wait and return
// with their result; one queued after the group was taken leads the next
// group as soon as the leader is done, so the connection goes from one
// group to the next without waiting for a caller to come back. Rules:
//  1. a write that fails stores nothing: the transaction is rolled back and
//     the group's other writes run again, in order, without it (so a write
//     may be called more than once, and must start from scratch each time,
//     with no effect outside the connection but its result);
//  2. a write's effects are visible to the writes after it in the same
//     group, exactly as if they had run one after another in that order;
//  3. a commit that fails fails every write of the group not failed before.
// Writes run on the leader's thread, so `fn` must not depend on running on
// its caller's thread, and must not lock this connection itself.
//
// Files. Every connection opens through the private-file VFS: a database file
// the open creates is created 0600, and SQLite gives its -wal, -shm and
// -journal files the same mode (see private_files.hpp). An existing database
// open to other users is reported once per file with a warning.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <condition_variable>
#include <vector>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/error.hpp"
#include "persist/store/sqlite/error.hpp"
#include "persist/store/sqlite/statement.hpp"

struct sqlite3;
struct sqlite3_file;

namespace orvim::persist::store::sqlite {

inline constexpr std::size_t kDefaultStatementCacheCapacity = 128;
inline constexpr int kBusyTimeoutMs = 30000;

class Connection;
class WalCheckpointer;
struct WalCheckpointOptions;

namespace detail {
class StatementCache;
struct CacheEntry;
}

// A statement borrowed from the connection's cache.
class CachedStatement {
 public:
  CachedStatement(CachedStatement&& other) noexcept
      : cache_(std::exchange(other.cache_, nullptr)),
        entry_(std::exchange(other.entry_, nullptr)),
        lent_(std::exchange(other.lent_, nullptr)),
        own_(std::move(other.own_)) {}
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  ~CachedStatement();

  Statement& operator*() { return lent_ != nullptr ? *lent_ : own_; }
  Statement* operator->() { return lent_ != nullptr ? lent_ : &own_; }

 private:
  friend class Connection;
  // A statement lent by the cache.
  CachedStatement(detail::StatementCache* cache, detail::CacheEntry* entry, Statement* lent)
      : cache_(cache), entry_(entry), lent_(lent), own_(nullptr) {}
  // A statement the cache does not keep (a twin of a lent one, or no room).
  explicit CachedStatement(Statement own) : cache_(nullptr), entry_(nullptr), lent_(nullptr), own_(std::move(own)) {}

  detail::StatementCache* cache_;  // null for an own statement
  detail::CacheEntry* entry_;      // the cache's entry of a lent statement
  Statement* lent_;                // the statement inside `entry_`
  Statement own_;
};

class Transaction;

class Connection {
 public:
  // Opens `filename` (a path, ":memory:" or a "file:" URI) read-write,
  // creating it (mode 0600) if absent, with URI names enabled and without
  // SQLite's own mutex. No pragma is applied yet (see `apply_pragmas`).
  // The first open in the process runs the SQLite set-up of library.hpp.
  static Result<Connection, SqliteError> open(
      const std::string& filename,
      std::size_t statement_cache_capacity = kDefaultStatementCacheCapacity);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs, in this order: "PRAGMA foreign_keys = ON;",
  // "PRAGMA journal_mode = WAL;", "PRAGMA synchronous = NORMAL;",
  // "PRAGMA busy_timeout = 30000;". Stops at the first failure.
  Result<void, SqliteError> apply_pragmas();

  // Runs one or more ';'-separated statements, discarding rows.
  Result<void, SqliteError> execute_batch(std::string_view sql);

  // Prepares, binds `args` to ?1.. and runs one statement through the cache;
  // returns the number of rows changed. Texts and blobs are borrowed, not
  // copied: `args` outlive the whole call, and the statement's bindings are
  // cleared before it returns to the cache.
  template <class... Args>
  Result<std::int64_t, SqliteError> execute(std::string_view sql, const Args&... args) {
    auto stmt = prepare_cached(sql);
    if (!stmt) return unexpected(std::move(stmt.error()));
    if (auto bound = (*stmt)->bind_all_borrowed(args...); !bound) return unexpected(std::move(bound.error()));
    return (*stmt)->execute();
  }

  // Compiles one statement outside the cache. Text after the first
  // statement is an error (it would otherwise be silently ignored).
  Result<Statement, SqliteError> prepare(std::string_view sql);
  Result<CachedStatement, SqliteError> prepare_cached(std::string_view sql);
  std::size_t cached_statement_count() const;

  // Starts a deferred transaction.
  Result<Transaction, SqliteError> begin();
  // Starts a transaction that holds the database's write lock from the
  // start ("BEGIN IMMEDIATE"), waiting for another writer up to the busy
  // timeout: what it reads cannot change before it commits.
  Result<Transaction, SqliteError> begin_immediate();
  // True when the connection is inside a transaction (not autocommit).
  bool in_transaction() const;
  // Runs "ROLLBACK" when inside a transaction; the rollback's failure is ignored.
  void rollback_if_in_transaction();

  std::int64_t last_insert_rowid() const;
  sqlite3* handle() const { return db_; }

  // The header of the write-ahead log's index as it stands: every commit,
  // by any connection in any process, rewrites it, so two marks taken
  // apart are equal only when nothing was committed between them. Taken
  // from the shared memory SQLite maps for the index, without a read
  // transaction or a file lock. None when the index is not mapped or is
  // being rewritten; call it only on a connection in WAL mode (on any other
  // it would create the index's file).
  using WalCommitMark = std::array<std::uint8_t, 48>;
  std::optional<WalCommitMark> wal_commit_mark() const;

 private:
  Connection(sqlite3* db, std::size_t capacity);
  SqliteError last_error() const;
  void close();

  sqlite3* db_ = nullptr;
  sqlite3_file* main_file_ = nullptr;  // the main database's, for wal_commit_mark
  // Heap-held so cached handles keep a stable pointer when the connection moves.
  std::unique_ptr<detail::StatementCache> cache_;
};

class Transaction {
 public:
  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() { rollback(); }

  // "COMMIT"; on failure rolls back and returns the commit's failure.
  Result<void, SqliteError> commit();
  // "ROLLBACK" if still open; idempotent.
  void rollback();

 private:
  friend class Connection;
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

// Exclusive access to a guarded connection for as long as this object lives.
class LockedConnection {
 public:
  LockedConnection(std::unique_lock<std::mutex> lock, Connection* conn)
      : lock_(std::move(lock)), conn_(conn) {}
  LockedConnection(LockedConnection&&) noexcept = default;
  LockedConnection& operator=(LockedConnection&&) = delete;
  ~LockedConnection();

  Connection& operator*() { return *conn_; }
  Connection* operator->() { return conn_; }

 private:
  std::unique_lock<std::mutex> lock_;
  Connection* conn_;
};

// The store's one connection behind its mutex. Shared by reference counting
// (std::shared_ptr) between every user of the store.
class GuardedConnection {
 public:
  explicit GuardedConnection(Connection conn);
  GuardedConnection(const GuardedConnection&) = delete;
  GuardedConnection& operator=(const GuardedConnection&) = delete;
  // Stops the checkpointer (final checkpoint, thread joined) before the
  // connection closes.
  ~GuardedConnection();

  // Blocks until the connection is free; never times out.
  LockedConnection lock() { return LockedConnection(std::unique_lock<std::mutex>(mutex_), &conn_); }

  // For a read that runs as one statement outside any transaction (the
  // directory lookups of an ingest): on a file database in WAL mode, a
  // second connection to the same file behind a mutex of its own, so the
  // read does not wait for a write holding `lock()` (it sees the last
  // committed state, as a read taken just before that write would); for an
  // in-memory database, one not in WAL mode, or when that connection does
  // not open, `lock()` itself. The second connection opens on first use.
  // Its statements must be reset before the lock goes, so that no snapshot
  // outlives the read (an open one would hold checkpoints back).
  LockedConnection lock_for_read();

  // Moves the write-ahead log's checkpoints off this connection onto a
  // background thread with a connection of its own (checkpointer.hpp).
  // For a file database in WAL mode; otherwise, or when already started,
  // it fails and changes nothing ("checkpointer already running"). Takes
  // the connection's lock for the call.
  Result<void, SqliteError> start_wal_checkpointer(const WalCheckpointOptions& options);
  Result<void, SqliteError> start_wal_checkpointer();
  // Runs `write` with the writes other threads submit meanwhile, in one
  // transaction (see "Group commit" above). Returns `write`'s failure, or
  // the commit's; by then `write` has been called, once or (when another
  // write of its group failed) more, on this thread or another.
  using GroupedWrite = std::function<Result<void, SqliteError>(Connection&)>;
  Result<void, SqliteError> write_grouped(const GroupedWrite& write);

  // The running checkpointer, or null. Stop it only without holding the
  // lock: its thread takes the lock for RESTART passes.
  WalCheckpointer* wal_checkpointer() const { return checkpointer_.get(); }

 private:
  struct GroupSlot;
  void open_reader();

  std::mutex mutex_;
  Connection conn_;
  // The read connection of `lock_for_read` (null: reads use `lock()`), and
  // the file it opens (empty: none).
  std::string reader_file_;
  std::once_flag reader_once_;
  std::mutex reader_mutex_;
  std::unique_ptr<Connection> reader_;
  // The writes waiting for a group, and whether a leader is running one.
  std::mutex group_mutex_;
  std::condition_variable group_cv_;
  std::vector<GroupSlot*> group_queue_;  // guarded by group_mutex_
  bool group_leader_ = false;            // guarded by group_mutex_
  // Declared after the connection, so it goes first.
  std::unique_ptr<WalCheckpointer> checkpointer_;
};

}  // namespace orvim::persist::store::sqlite

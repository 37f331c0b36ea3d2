#include "persist/store/sqlite/connection.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <sqlite3.h>

#include "persist/store/sqlite/checkpointer.hpp"
#include "persist/store/sqlite/library.hpp"
#include "persist/store/sqlite/private_files.hpp"

namespace orvim::persist::store::sqlite {

namespace detail {

struct CacheEntry {
  std::string sql;
  Statement stmt;
  bool in_use = false;
  std::list<CacheEntry>::iterator self;  // this entry's place in the recency list
};

// Least-recently-used cache of prepared statements keyed by SQL text. Lent
// statements stay in their entries (marked in use), so lending and returning
// move no statement and allocate nothing; only a miss allocates an entry.
class StatementCache {
 public:
  explicit StatementCache(std::size_t capacity) : capacity_(capacity) {}
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  std::size_t capacity() const { return capacity_; }
  std::size_t size() const { return entries_.size(); }

  // The entry for `sql`, lent or not; null when absent.
  CacheEntry* find(std::string_view sql) {
    auto it = index_.find(sql);
    return it == index_.end() ? nullptr : &*it->second;
  }

  // Adds `stmt` for `sql` (absent from the cache), already marked in use.
  CacheEntry* insert_lent(std::string_view sql, Statement stmt) {
    entries_.push_front(CacheEntry{std::string(sql), std::move(stmt), true, {}});
    CacheEntry& entry = entries_.front();
    entry.self = entries_.begin();
    index_.emplace(entry.sql, entry.self);  // the key views the entry's own text
    evict_overflow();
    return &entry;
  }

  // Takes back a lent entry as the most recently used.
  void give_back(CacheEntry* entry) {
    entry->in_use = false;
    entries_.splice(entries_.begin(), entries_, entry->self);
    evict_overflow();
  }

 private:
  // Drops the least recently used entries not lent out until the cache fits
  // (lent ones may keep it over capacity until they return).
  void evict_overflow() {
    for (auto it = entries_.end(); entries_.size() > capacity_ && it != entries_.begin();) {
      --it;
      if (it->in_use) continue;
      index_.erase(it->sql);
      it = entries_.erase(it);
    }
  }

  std::size_t capacity_;
  std::list<CacheEntry> entries_;  // most recently returned first
  std::unordered_map<std::string_view, std::list<CacheEntry>::iterator> index_;
};

}  // namespace detail

CachedStatement::~CachedStatement() {
  if (lent_ == nullptr) return;  // an own statement is simply finalized
  // One reset per use: only a statement that stepped and was not reset yet
  // (execute() resets) needs it. Clearing drops any borrowed parameter.
  if (lent_->needs_reset()) lent_->reset();
  lent_->clear_bindings();
  cache_->give_back(entry_);
}

Connection::Connection(sqlite3* db, std::size_t capacity)
    : db_(db), cache_(std::make_unique<detail::StatementCache>(capacity)) {
  // The main database's file object belongs to its pager, which lives as
  // long as the handle: asked for once, it serves every wal_commit_mark.
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &main_file_) != SQLITE_OK) main_file_ = nullptr;
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      main_file_(std::exchange(other.main_file_, nullptr)),
      cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    main_file_ = std::exchange(other.main_file_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  cache_.reset();  // statements are finalized before the handle closes
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  main_file_ = nullptr;
}

Result<Connection, SqliteError> Connection::open(const std::string& filename,
                                                 std::size_t statement_cache_capacity) {
  const SqliteLibrary& library = sqlite_library();
  // Without the private-file VFS a new database would be created readable by
  // everyone the umask allows; refuse rather than do that.
  if (library.private_vfs == nullptr) {
    return unexpected(SqliteError{SQLITE_ERROR, "private-file VFS unavailable"});
  }
  sqlite3* db = nullptr;
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(filename.c_str(), &db, flags, library.private_vfs);
  if (rc != SQLITE_OK) {
    SqliteError error{rc, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
    if (db != nullptr) error.code = sqlite3_extended_errcode(db);
    sqlite3_close_v2(db);
    return unexpected(std::move(error));
  }
  sqlite3_extended_result_codes(db, 1);
  // Waiting for a lock starts with the handle, not with the busy_timeout
  // pragma: the switch to WAL before it needs the file to itself, and a
  // second process opening a new file at the same moment would otherwise
  // get "database is locked" at once.
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  warn_if_readable_by_others(db);
  return Connection(db, statement_cache_capacity);
}

SqliteError Connection::last_error() const {
  return last_sqlite_error(db_);
}

Result<void, SqliteError> Connection::apply_pragmas() {
  static constexpr std::string_view kPragmas[] = {
      "PRAGMA foreign_keys = ON;",
      "PRAGMA journal_mode = WAL;",
      "PRAGMA synchronous = NORMAL;",
      "PRAGMA busy_timeout = 30000;",
  };
  // Some lock waits inside the switch to WAL (a second process opening the
  // new file at the same moment, or recovering its log) report "database is
  // locked" without calling the busy handler; such a pragma is tried again
  // for as long as the busy timeout would have waited.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (std::string_view pragma : kPragmas) {
    for (;;) {
      auto done = execute_batch(pragma);
      if (done) break;
      if (!done.error().is_busy() || std::chrono::steady_clock::now() >= deadline) return done;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return {};
}

Result<void, SqliteError> Connection::execute_batch(std::string_view sql) {
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    SqliteError error = last_sqlite_error(db_, message != nullptr ? message : sqlite3_errstr(rc));
    sqlite3_free(message);
    return unexpected(std::move(error));
  }
  return {};
}

Result<Statement, SqliteError> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return unexpected(last_error());
  Statement owned(stmt);
  if (stmt == nullptr) return unexpected(SqliteError{SQLITE_MISUSE, "empty statement"});
  // Anything but whitespace and comments after the statement is refused:
  // SQLite would silently ignore it.
  const char* end = sql.data() + sql.size();
  if (tail != nullptr && tail < end) {
    sqlite3_stmt* extra = nullptr;
    const int extra_rc =
        sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &extra, nullptr);
    const bool more = extra_rc != SQLITE_OK || extra != nullptr;
    sqlite3_finalize(extra);
    if (more) return unexpected(SqliteError{SQLITE_MISUSE, "more than one statement in one prepare"});
  }
  return owned;
}

Result<CachedStatement, SqliteError> Connection::prepare_cached(std::string_view sql) {
  detail::CacheEntry* entry = cache_->find(sql);
  if (entry != nullptr && !entry->in_use) {
    entry->in_use = true;
    return CachedStatement(cache_.get(), entry, &entry->stmt);
  }
  auto stmt = prepare(sql);
  if (!stmt) return unexpected(std::move(stmt.error()));
  if (entry != nullptr || cache_->capacity() == 0) return CachedStatement(std::move(*stmt));  // a twin
  entry = cache_->insert_lent(sql, std::move(*stmt));
  return CachedStatement(cache_.get(), entry, &entry->stmt);
}

std::size_t Connection::cached_statement_count() const { return cache_ ? cache_->size() : 0; }

Result<Transaction, SqliteError> Connection::begin() {
  if (auto begun = execute_batch("BEGIN DEFERRED"); !begun) return unexpected(std::move(begun.error()));
  return Transaction(this);
}

Result<Transaction, SqliteError> Connection::begin_immediate() {
  if (auto begun = execute_batch("BEGIN IMMEDIATE"); !begun) return unexpected(std::move(begun.error()));
  return Transaction(this);
}

bool Connection::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

std::optional<Connection::WalCommitMark> Connection::wal_commit_mark() const {
  // The index's first page (SQLite maps it in pages of 32 KiB) opens with
  // two copies of its header; a writer stores the second copy, then the
  // first, and readers take the first, then the second: equal copies are
  // one whole header. Byte 12 is nonzero once the header is set up.
  constexpr int kIndexPage = 32768;
  constexpr std::size_t kHeader = std::tuple_size_v<WalCommitMark>;
  sqlite3_file* file = main_file_;
  if (db_ == nullptr || file == nullptr || file->pMethods == nullptr || file->pMethods->iVersion < 2 ||
      file->pMethods->xShmMap == nullptr) {
    return std::nullopt;
  }
  void volatile* region = nullptr;
  if (file->pMethods->xShmMap(file, 0, kIndexPage, 0, &region) != SQLITE_OK || region == nullptr) {
    return std::nullopt;
  }
  const auto* index = static_cast<const volatile std::uint8_t*>(region);
  WalCommitMark first{}, second{};
  for (std::size_t i = 0; i < kHeader; ++i) first[i] = index[i];
  std::atomic_thread_fence(std::memory_order_acquire);
  for (std::size_t i = 0; i < kHeader; ++i) second[i] = index[kHeader + i];
  if (first != second || first[12] == 0) return std::nullopt;
  return first;
}

void Connection::rollback_if_in_transaction() {
  if (in_transaction()) (void)execute_batch("ROLLBACK");
}

std::int64_t Connection::last_insert_rowid() const {
  return static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_));
}

Result<void, SqliteError> Transaction::commit() {
  Connection* conn = std::exchange(conn_, nullptr);
  if (conn == nullptr) return unexpected(SqliteError{SQLITE_MISUSE, "transaction already finished"});
  auto committed = conn->execute_batch("COMMIT");
  if (!committed) {
    conn->rollback_if_in_transaction();
    return committed;
  }
  if (conn->in_transaction()) {
    // A COMMIT that leaves the connection inside a transaction did not end it.
    conn->rollback_if_in_transaction();
    return unexpected(SqliteError{SQLITE_ERROR, "connection still inside a transaction after COMMIT"});
  }
  return {};
}

void Transaction::rollback() {
  Connection* conn = std::exchange(conn_, nullptr);
  if (conn != nullptr) conn->rollback_if_in_transaction();
}

GuardedConnection::~GuardedConnection() { checkpointer_.reset(); }

GuardedConnection::GuardedConnection(Connection conn) : conn_(std::move(conn)) {
  // Taken now, while this object is the connection's only user: opening
  // the read connection later must not wait for the lock a write holds.
  sqlite3* db = conn_.handle();
  const char* name = db != nullptr ? sqlite3_db_filename(db, "main") : nullptr;
  // Only a file database in WAL mode lets a second connection read while
  // the first writes; otherwise reads keep to the lock.
  if (name == nullptr || *name == '\0') return;
  if (auto wal = journal_mode_is_wal(db); wal && *wal) reader_file_ = name;
}

void GuardedConnection::open_reader() {
  if (reader_file_.empty()) return;
  auto opened = Connection::open(reader_file_, 16);
  if (!opened) return;
  // A read meets a lock only while the log starts over or recovers.
  if (!opened->execute_batch("PRAGMA busy_timeout = " + std::to_string(kBusyTimeoutMs))) return;
  // Reading the mode also opens the log; a connection that does not see WAL
  // here would read through the rollback journal's locks.
  if (auto wal = journal_mode_is_wal(opened->handle()); !wal || !*wal) return;
  reader_ = std::make_unique<Connection>(std::move(*opened));
}

LockedConnection GuardedConnection::lock_for_read() {
  std::call_once(reader_once_, [this] { open_reader(); });
  if (!reader_) return lock();
  return LockedConnection(std::unique_lock<std::mutex>(reader_mutex_), reader_.get());
}

struct GuardedConnection::GroupSlot {
  const GroupedWrite* write = nullptr;
  std::optional<Result<void, SqliteError>> result;  // set under group_mutex_
};

Result<void, SqliteError> GuardedConnection::write_grouped(const GroupedWrite& write) {
  GroupSlot mine{&write, std::nullopt};
  std::unique_lock g(group_mutex_);
  group_queue_.push_back(&mine);
  group_cv_.wait(g, [&] { return mine.result.has_value() || !group_leader_; });
  if (mine.result) return std::move(*mine.result);
  // Leader: take everything queued so far (this write is among it).
  group_leader_ = true;
  std::vector<GroupSlot*> group;
  group.swap(group_queue_);
  g.unlock();

  std::vector<std::optional<Result<void, SqliteError>>> results(group.size());
  // A write that throws (out of memory) must not leave the others waiting
  // for a leader that has gone: the group is rolled back and every write
  // not yet settled fails.
  try {
    auto locked = lock();
    Connection& c = *locked;
    // A write that fails takes the transaction down with it and is left
    // out; the others run again from the start in a fresh one (no
    // savepoints: their sub-journal would copy every page the group
    // touches twice). Each pass settles at least one write.
    for (;;) {
      auto tx = c.begin();
      if (!tx) {
        for (auto& r : results) {
          if (!r) r = unexpected(tx.error());
        }
        break;
      }
      bool failed = false;
      for (std::size_t i = 0; i < group.size() && !failed; ++i) {
        if (results[i]) continue;  // failed in an earlier pass
        auto ran = (*group[i]->write)(c);
        if (!ran) {
          results[i] = std::move(ran);
          failed = true;
        }
      }
      if (failed) {
        tx->rollback();
        continue;
      }
      auto committed = tx->commit();
      for (auto& r : results) {
        if (!r) r = committed ? Result<void, SqliteError>{} : Result<void, SqliteError>(unexpected(committed.error()));
      }
      break;
    }
  } catch (...) {
    for (auto& r : results) {
      if (!r) r = unexpected(SqliteError{SQLITE_NOMEM, "grouped write abandoned: exception"});
    }
  }

  g.lock();
  for (std::size_t i = 0; i < group.size(); ++i) group[i]->result = std::move(results[i]);
  group_leader_ = false;
  g.unlock();
  group_cv_.notify_all();
  return std::move(*mine.result);
}

Result<void, SqliteError> GuardedConnection::start_wal_checkpointer() {
  return start_wal_checkpointer(WalCheckpointOptions{});
}

Result<void, SqliteError> GuardedConnection::start_wal_checkpointer(const WalCheckpointOptions& options) {
  std::lock_guard l(mutex_);
  if (checkpointer_) return unexpected(SqliteError{SQLITE_MISUSE, "checkpointer already running"});
  auto started = WalCheckpointer::start(conn_, &mutex_, options);
  if (!started) return unexpected(std::move(started.error()));
  checkpointer_ = std::move(*started);
  return {};
}

LockedConnection::~LockedConnection() {
  // An operation that failed between BEGIN and COMMIT must not leave its
  // transaction to the next holder of the lock.
  if (lock_.owns_lock() && conn_ != nullptr) conn_->rollback_if_in_transaction();
}

}  // namespace orvim::persist::store::sqlite

#include "persist/store/sqlite/connection.hpp"

#include <sqlite3.h>

namespace orvim::persist::store::sqlite {

namespace detail {

// Least-recently-used cache of prepared statements keyed by SQL text. Only
// statements that are not in use sit here; a borrowed one is out of the cache
// until its handle returns it.
class StatementCache {
 public:
  explicit StatementCache(std::size_t capacity) : capacity_(capacity) {}

  std::optional<Statement> take(const std::string& sql) {
    auto it = index_.find(sql);
    if (it == index_.end()) return std::nullopt;
    Statement stmt = std::move(it->second->second);
    entries_.erase(it->second);
    index_.erase(it);
    return stmt;
  }

  void put(std::string sql, Statement stmt) {
    if (capacity_ == 0 || index_.contains(sql)) return;  // a twin is already cached
    entries_.emplace_front(std::move(sql), std::move(stmt));
    index_.emplace(entries_.front().first, entries_.begin());
    while (entries_.size() > capacity_) {
      index_.erase(entries_.back().first);
      entries_.pop_back();
    }
  }

  std::size_t size() const { return entries_.size(); }

 private:
  using Entries = std::list<std::pair<std::string, Statement>>;
  std::size_t capacity_;
  Entries entries_;  // most recently returned first
  std::unordered_map<std::string, Entries::iterator> index_;
};

}  // namespace detail

CachedStatement::~CachedStatement() {
  if (cache_ == nullptr || stmt_.handle() == nullptr) return;
  stmt_.reset();
  stmt_.clear_bindings();
  cache_->put(std::move(sql_), std::move(stmt_));
}

Connection::Connection(sqlite3* db, std::size_t capacity)
    : db_(db), cache_(std::make_unique<detail::StatementCache>(capacity)) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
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
}

Result<Connection, SqliteError> Connection::open(const std::string& filename,
                                                 std::size_t statement_cache_capacity) {
  sqlite3* db = nullptr;
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(filename.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    SqliteError error{rc, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
    if (db != nullptr) error.code = sqlite3_extended_errcode(db);
    sqlite3_close_v2(db);
    return unexpected(std::move(error));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db, statement_cache_capacity);
}

SqliteError Connection::last_error() const {
  return SqliteError{sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)};
}

Result<void, SqliteError> Connection::apply_pragmas() {
  static constexpr std::string_view kPragmas[] = {
      "PRAGMA foreign_keys = ON;",
      "PRAGMA journal_mode = WAL;",
      "PRAGMA synchronous = NORMAL;",
      "PRAGMA busy_timeout = 30000;",
  };
  for (std::string_view pragma : kPragmas) {
    if (auto done = execute_batch(pragma); !done) return done;
  }
  return {};
}

Result<void, SqliteError> Connection::execute_batch(std::string_view sql) {
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    SqliteError error{sqlite3_extended_errcode(db_), message != nullptr ? message : sqlite3_errstr(rc)};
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
  std::string key(sql);
  if (auto cached = cache_->take(key)) {
    return CachedStatement(cache_.get(), std::move(key), std::move(*cached));
  }
  auto stmt = prepare(sql);
  if (!stmt) return unexpected(std::move(stmt.error()));
  return CachedStatement(cache_.get(), std::move(key), std::move(*stmt));
}

std::size_t Connection::cached_statement_count() const { return cache_ ? cache_->size() : 0; }

Result<Transaction, SqliteError> Connection::begin() {
  if (auto begun = execute_batch("BEGIN DEFERRED"); !begun) return unexpected(std::move(begun.error()));
  return Transaction(this);
}

bool Connection::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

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

LockedConnection::~LockedConnection() {
  // An operation that failed between BEGIN and COMMIT must not leave its
  // transaction to the next holder of the lock.
  if (lock_.owns_lock() && conn_ != nullptr) conn_->rollback_if_in_transaction();
}

}  // namespace orvim::persist::store::sqlite

#include "persist/store/sqlite/checkpointer.hpp"

#include <pthread.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string_view>
#include <utility>

namespace orvim::persist::store::sqlite {

namespace {

// A RESTART pass holds the write lock while it waits for readers of older
// snapshots, so writers wait with it: it waits briefly, and after a pass
// that had to give up (a long reader in another process) the next one comes
// no sooner than kRestartBackoff later, bounding the stall it can cause.
constexpr int kRestartBusyTimeoutMs = 250;
constexpr auto kRestartBackoff = std::chrono::seconds(10);

}  // namespace

Result<bool, SqliteError> journal_mode_is_wal(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA main.journal_mode", -1, &stmt, nullptr) != SQLITE_OK) {
    return unexpected(SqliteError{sqlite3_extended_errcode(db), sqlite3_errmsg(db)});
  }
  bool wal = false;
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    wal = text != nullptr && std::string_view(text) == "wal";
  }
  sqlite3_finalize(stmt);
  return wal;
}

Result<std::unique_ptr<WalCheckpointer>, SqliteError> WalCheckpointer::start(Connection& writer,
                                                                              std::mutex* writer_mutex,
                                                                              WalCheckpointOptions options) {
  if (options.wake_pages < 1 || options.restart_pages < options.wake_pages ||
      options.writer_fallback_pages < options.restart_pages) {
    return unexpected(SqliteError{SQLITE_MISUSE, "bad checkpoint bounds"});
  }
  sqlite3* db = writer.handle();
  const char* file = db != nullptr ? sqlite3_db_filename(db, "main") : nullptr;
  if (file == nullptr || *file == '\0') return unexpected(SqliteError{SQLITE_MISUSE, "not a file database"});
  auto wal = journal_mode_is_wal(db);
  if (!wal) return unexpected(std::move(wal.error()));
  if (!*wal) return unexpected(SqliteError{SQLITE_MISUSE, "journal mode is not wal"});
  // The database file's own path: a URI's parameters (mode=memory aside,
  // excluded above) concern the writer's open, not the file.
  auto own = Connection::open(file, 4);
  if (!own) return unexpected(std::move(own.error()));
  if (auto set = own->execute_batch("PRAGMA busy_timeout = " + std::to_string(kRestartBusyTimeoutMs)); !set) {
    return unexpected(std::move(set.error()));
  }
  // A connection that has not read the database yet has not opened its log
  // either, and its checkpoints would silently do nothing.
  auto own_wal = journal_mode_is_wal(own->handle());
  if (!own_wal) return unexpected(std::move(own_wal.error()));
  if (!*own_wal) return unexpected(SqliteError{SQLITE_MISUSE, "journal mode is not wal"});
  std::unique_ptr<WalCheckpointer> self(
      new WalCheckpointer(db, writer_mutex, std::make_unique<Connection>(std::move(*own)), options));
  self->thread_ = std::make_unique<std::thread>([raw = self.get()] { raw->run(); });
  sqlite3_wal_hook(db, &WalCheckpointer::on_commit, self.get());
  return self;
}

WalCheckpointer::WalCheckpointer(sqlite3* writer, std::mutex* writer_mutex, std::unique_ptr<Connection> own,
                                 WalCheckpointOptions options)
    : writer_(writer),
      writer_mutex_(writer_mutex),
      own_(std::move(own)),
      options_(options),
      pid_(static_cast<long>(::getpid())) {}

WalCheckpointer::~WalCheckpointer() { stop(); }

void WalCheckpointer::stop() {
  if (!thread_) return;
  sqlite3_wal_hook(writer_, nullptr, nullptr);
  if (static_cast<long>(::getpid()) != pid_) {
    // A forked child: the thread and the connection's locks are the
    // parent's. Touch neither.
    (void)thread_.release();
    (void)own_.release();
    return;
  }
  stopping_.store(true, std::memory_order_release);
  wanted_.store(1, std::memory_order_release);
  wanted_.notify_one();
  thread_->join();
  thread_.reset();
}

WalCheckpointCounts WalCheckpointer::counts() const {
  return WalCheckpointCounts{passive_.load(std::memory_order_relaxed), restart_.load(std::memory_order_relaxed),
                             writer_passes_.load(std::memory_order_relaxed)};
}

int WalCheckpointer::on_commit(void* self, sqlite3* db, const char* schema, int pages) {
  auto* c = static_cast<WalCheckpointer*>(self);
  if (pages >= c->options_.writer_fallback_pages) {
    // The thread has fallen far behind: copy on the writer, as SQLite's own
    // automatic checkpoint would. Its failure (busy) leaves the log as is.
    c->writer_passes_.fetch_add(1, std::memory_order_relaxed);
    (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
  }
  if (pages >= c->options_.wake_pages && c->wanted_.load(std::memory_order_relaxed) == 0) {
    c->wanted_.store(1, std::memory_order_release);
    c->wanted_.notify_one();
  }
  return SQLITE_OK;
}

void WalCheckpointer::checkpoint(int mode) {
  int log = 0;
  int copied = 0;
  const int rc = sqlite3_wal_checkpoint_v2(own_->handle(), "main", mode, &log, &copied);
  if (mode == SQLITE_CHECKPOINT_PASSIVE) {
    if (rc == SQLITE_OK && log >= 0) passive_.fetch_add(1, std::memory_order_relaxed);
    // A log this long has not started over for a long while: the writer
    // keeps appending faster than passive passes copy. Make it start over.
    if (rc == SQLITE_OK && log >= options_.restart_pages && std::chrono::steady_clock::now() >= next_restart_) {
      // Between two of the writer's operations: a writer that never pauses
      // would otherwise never let the log start over. What is left to copy
      // is what came since this pass.
      std::unique_lock<std::mutex> hold_writer;
      if (writer_mutex_ != nullptr) hold_writer = std::unique_lock<std::mutex>(*writer_mutex_);
      checkpoint(SQLITE_CHECKPOINT_RESTART);
    }
  } else {
    if (rc == SQLITE_OK && log >= 0) restart_.fetch_add(1, std::memory_order_relaxed);
    if (rc != SQLITE_OK) next_restart_ = std::chrono::steady_clock::now() + kRestartBackoff;
  }
}

void WalCheckpointer::run() {
  ::pthread_setname_np(::pthread_self(), "orvim-wal-ckpt");
  for (;;) {
    wanted_.wait(0, std::memory_order_acquire);
    wanted_.store(0, std::memory_order_release);
    // Read before the pass, so that the last pass starts after `stop`.
    const bool last = stopping_.load(std::memory_order_acquire);
    checkpoint(SQLITE_CHECKPOINT_PASSIVE);
    if (last) break;
  }
}

}  // namespace orvim::persist::store::sqlite

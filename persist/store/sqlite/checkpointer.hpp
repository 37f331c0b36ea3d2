// Background checkpoints of a file database's write-ahead log.
//
// Why. In WAL mode every commit appends pages to the -wal file; SQLite's
// automatic checkpoint then copies them into the database file and syncs it
// on the committing thread, inside the caller's write, once the log passes
// 1000 pages. On the store's one writer connection that copy and its fsync
// stall every caller queued on the connection's mutex. The checkpointer
// moves that work to a thread of its own with a second connection to the
// same file, so commits only append to the log.
//
// How.
//  - A WAL hook on the writer sees the log's length after each commit. At
//    `wake_pages` it wakes the checkpointer thread (an atomic store and a
//    futex wake, no lock: the writer never waits for the checkpointer).
//  - The thread runs a PASSIVE checkpoint, which never blocks the writer
//    nor waits for it; once every frame is copied the writer starts the log
//    over on its next commit, so the file stays short.
//  - The log starts over only when a write begins with every frame copied.
//    A writer that never pauses (callers queued on the store's mutex) never
//    gives a passive pass that moment, so once the log has grown to
//    `restart_pages` the thread takes the writer's mutex between two
//    operations and runs a RESTART checkpoint: it copies what came since its
//    last pass and starts the log over, a short stall instead of an
//    unbounded file. It waits at most 250 ms for readers of older snapshots
//    in other processes; when it has to give up, the next RESTART comes no
//    sooner than 10 s later, so a long reader elsewhere cannot keep the
//    writer stalled.
//  - Safety net: should the thread fall behind anyway, the writer itself
//    checkpoints (PASSIVE) once the log reaches `writer_fallback_pages`,
//    exactly as SQLite's own automatic checkpoint does at its default 1000
//    pages. This replaces `wal_autocheckpoint` on the writer (the hook and
//    the automatic checkpoint share one slot in SQLite) with a raised bound.
//
// Durability is unchanged: commits are synced as the writer's `synchronous`
// setting says, and a checkpoint syncs the log before it copies it, as the
// automatic one does.
//
// Stopping (`stop`, or destruction): the hook is detached, the thread runs
// one final PASSIVE checkpoint, is joined, and its connection closed. In a
// forked child the thread does not exist: nothing is joined or closed there
// (the handles are abandoned, as SQLite requires for connections that cross
// fork).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "persist/store/sqlite/connection.hpp"
#include "persist/store/sqlite/error.hpp"

struct sqlite3;

namespace orvim::persist::store::sqlite {

// Whether the main database of `db` is in WAL mode.
Result<bool, SqliteError> journal_mode_is_wal(sqlite3* db);

// The RESTART bound is high because each RESTART stalls the writer for a
// copy and a sync: a log written by back-to-back trace batches (some 750
// pages each) reached 4000 pages every five or six batches, and the stalls
// cost the writer some 3 ms per batch; at 16000 pages (64 MiB of 4 KiB
// pages) they come four times less often, for a log still bounded.
struct WalCheckpointOptions {
  int wake_pages = 1000;
  int restart_pages = 16000;
  int writer_fallback_pages = 64000;
};

struct WalCheckpointCounts {
  std::uint64_t passive = 0;  // background passes that ran to their end
  std::uint64_t restart = 0;  // background RESTART passes that started the log over
  std::uint64_t writer = 0;   // safety-net passes the writer ran itself
};

class WalCheckpointer {
 public:
  // Starts checkpointing for `writer`, a connection in WAL mode on a file
  // database, which must outlive this object and must not be in use by
  // another thread during the call. `writer_mutex` (may be null) is the
  // mutex every user of `writer` holds; the thread holds it for RESTART
  // passes. Fails (nothing started, the writer
  // unchanged) for an in-memory or temporary database ("not a file
  // database"), a journal mode other than WAL ("journal mode is not wal"),
  // bad options ("bad checkpoint bounds"), or when the second connection
  // does not open.
  static Result<std::unique_ptr<WalCheckpointer>, SqliteError> start(Connection& writer, std::mutex* writer_mutex,
                                                                     WalCheckpointOptions options = {});

  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;
  ~WalCheckpointer();

  // Detaches the hook, runs the final checkpoint and joins the thread.
  // Idempotent. The writer must not be in use by another thread, and the
  // caller must not hold `writer_mutex` (the thread may be waiting for it).
  void stop();

  // Passes run so far.
  WalCheckpointCounts counts() const;

 private:
  WalCheckpointer(sqlite3* writer, std::mutex* writer_mutex, std::unique_ptr<Connection> own,
                  WalCheckpointOptions options);
  static int on_commit(void* self, sqlite3* db, const char* schema, int pages);
  void run();
  void checkpoint(int mode);

  sqlite3* writer_;
  std::mutex* writer_mutex_;
  std::unique_ptr<Connection> own_;  // the checkpointer's connection, used by its thread only
  const WalCheckpointOptions options_;
  const long pid_;
  // 0: idle; 1: a pass is asked for; the thread waits on it (futex).
  std::atomic<std::uint32_t> wanted_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> passive_{0};
  std::atomic<std::uint64_t> restart_{0};
  std::atomic<std::uint64_t> writer_passes_{0};
  std::chrono::steady_clock::time_point next_restart_{};  // the thread's own
  std::unique_ptr<std::thread> thread_;
};

}  // namespace orvim::persist::store::sqlite

// One running edge per identity and per outbound queue.
//
// Two edges started on the same files do not fail on their own: they run
// side by side and quietly break each other's promises. Two receivers on one
// identity both answer for its destination and keep separate views of its
// `.delivered` record, so a durable message is handed over twice; two senders
// announce one destination from two places and lose each other's links, so
// queued messages stall. The guard makes the second start fail at once,
// naming the files and the process that holds them.
//
// What is locked, and why those two things:
//
//   | guard          | SQLite / file                               | Postgres                          |
//   |----------------|---------------------------------------------|-----------------------------------|
//   | identity       | flock on `<identity_path>.lock`             | the same file lock                |
//   | outbound queue | flock on `<db>.edge-<key id>.lock`          | session advisory lock on a key    |
//   |                | (none for an in-memory database)            | derived from the key id           |
//
//   1. The identity lock covers everything named after the identity path:
//      the transport identity, its `.delivered` record, the Reticulum
//      storage beside it. It is always exclusive: no arrangement lets two
//      edges share an identity file (each process of a shared instance has
//      its own, hence its own destination on the shared node).
//   2. The queue lock is per database and per sender key id, not per
//      database alone: the queue of a sender is its rows, the awaiting rows
//      its delivery thread re-sends and the receipts addressed to its key.
//      Edges with other keys on the same database (several agents on one
//      Postgres database, the processes of a shared instance) are other
//      senders and stay allowed, as before.
//   3. Processes of one shared instance share the database by design and may
//      run under one key (workers of one agent): in that mode the queue lock
//      is taken shared, so they coexist with each other, while a standalone
//      edge (exclusive) and a shared-instance group still refuse each other.
//
// Lock files are created 0600; after locking, the holder writes its process
// id into the file (exclusive: the file is its pid alone; shared: one line
// appended per holder), so a refusal can name the holder. The kernel drops
// a flock when its holder dies, and the server drops a session's advisory
// lock when the session ends: a crash never blocks the next start, and a
// stale pid left in a file is never read while nobody holds the lock.
// The other way round, the server may end the session of a running edge (an
// idle-session timeout, pg_terminate_backend, a restart): the lock's session
// is exempt from the idle timeouts, and a watcher takes the lock again on a
// new session as soon as the old one has ended.
// A flock belongs to its open file, so a second edge in the same process is
// refused as well.
//
// The locks belong to the process that took them. A forked child shares its
// parent's open files, and with them the flocks and the Postgres session: a
// child that outlived its parent (multiprocessing forks its workers) would
// go on holding the edge's files for a process that is gone, and a child
// that let go of its copy would release its parent's locks. So a fork
// closes the child's copies at once (an atfork handler), and a guard
// released in a child touches nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "persist/engine/backend.hpp"

namespace orvim::edge {

enum class InstanceLockErrorKind : std::uint8_t {
  InUse,    // another process holds the identity or the queue
  Io,       // the lock file could not be made or locked
  Backend,  // the Postgres session for the queue lock failed
};

struct InstanceLockError {
  InstanceLockErrorKind kind = InstanceLockErrorKind::Io;
  std::string message;
  std::vector<std::int64_t> holder_pids;  // InUse: the holders named in the message (may be empty)

  // "edge_files_in_use", "instance_lock_io", "instance_lock_backend".
  std::string_view code() const;
};

enum class InstanceLockMode : std::uint8_t { Exclusive, Shared };

// A flock held on a lock file with this process's id written into it.
// Released by the destructor (and by the kernel when the process dies).
class InstanceFileLock {
 public:
  // acquire: opens (creating 0600) `lock_path` and takes the lock without
  // waiting. `what` names the guarded thing for the refusal ("<what> is held
  // by process 1234"). Failure: InUse naming the live holders recorded in
  // the file, or Io with the system's text.
  static Result<InstanceFileLock, InstanceLockError> acquire(const std::filesystem::path& lock_path,
                                                             InstanceLockMode mode, std::string_view what);

  InstanceFileLock(InstanceFileLock&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), owner_(std::exchange(other.owner_, -1)) {}
  InstanceFileLock& operator=(InstanceFileLock&&) = delete;
  InstanceFileLock(const InstanceFileLock&) = delete;
  InstanceFileLock& operator=(const InstanceFileLock&) = delete;
  ~InstanceFileLock();

 private:
  InstanceFileLock(int fd, std::int64_t owner) : fd_(fd), owner_(owner) {}
  int fd_ = -1;
  std::int64_t owner_ = -1;  // the process that took the lock
};

// The process ids recorded in a lock file, live ones first; empty when the
// file names none. Exposed for tests and for the refusal text.
std::vector<std::int64_t> recorded_lock_holders(const std::filesystem::path& lock_path);

// The guard of one edge: its locks, held for the edge's life.
class EdgeInstanceGuard {
 public:
  virtual ~EdgeInstanceGuard() = default;
};

struct EdgeInstanceRequest {
  std::string identity_path;  // as given to the edge
  std::string key_id;         // the edge's federation key id (the queue's sender)
  bool shared_instance = false;
  persist::engine::BackendDispatch backend;
};

// take_edge_instance_guard: the identity lock, then the queue lock. Blocks on
// the database (the SQLite connection's mutex, a Postgres connect): call it
// without the interpreter. On failure nothing stays held.
Result<std::unique_ptr<EdgeInstanceGuard>, InstanceLockError> take_edge_instance_guard(
    const EdgeInstanceRequest& request);

}  // namespace orvim::edge

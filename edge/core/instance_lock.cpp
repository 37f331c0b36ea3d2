// One running edge per identity and per outbound queue (see instance_lock.hpp).
#include "edge/core/instance_lock.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/bytes.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "orvim-crypto/hash.hpp"
#include "persist/store/postgres/backend.hpp"
#include "persist/store/postgres/client.hpp"
#include "persist/store/postgres/pool.hpp"

namespace orvim::edge {
namespace {

namespace fs = std::filesystem;
namespace pg = persist::store::postgres;

constexpr std::string_view kIdentityAdvice =
    "one edge per identity and database: stop that process, or give this edge an identity_path of its own";
constexpr std::string_view kQueueAdvice =
    "one edge per identity and database: stop that process, or start this edge on a database of its own "
    "(only the processes of one shared instance, local_instance_name, share a queue)";

// A holder writes its pid just after it locks: a refusal that finds no pid
// yet looks again for this long before it names nobody.
constexpr auto kHolderWriteGrace = std::chrono::milliseconds(200);

// Lock files hold one pid per holder; anything past this is not ours.
constexpr std::size_t kMaxLockFileBytes = 64 * 1024;

// --- descriptors a forked child must not keep ----------------------------

// The lock files and Postgres sessions this process holds. A fork closes the
// child's copies before the child runs anything: the locks stay with the
// parent alone and end with it. The mutex is held across the fork (taken in
// the prepare handler), so no lock is half taken or half registered then.
struct ForkClosed {
  std::mutex mu;
  std::vector<int> fds;
};

ForkClosed& fork_closed() {
  static auto* f = new ForkClosed;  // never destroyed: the handlers outlive statics
  return *f;
}

void before_fork() { fork_closed().mu.lock(); }
void after_fork_in_parent() { fork_closed().mu.unlock(); }
void after_fork_in_child() {
  ForkClosed& f = fork_closed();
  for (int fd : f.fds) ::close(fd);
  f.fds.clear();
  f.mu.unlock();
}

// The registry's lock, with the fork handlers installed first.
std::unique_lock<std::mutex> lock_fork_closed() {
  static std::once_flag once;
  std::call_once(once, [] { ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); });
  return std::unique_lock(fork_closed().mu);
}

void forget_fork_closed(const std::unique_lock<std::mutex>&, int fd) {
  auto& fds = fork_closed().fds;
  fds.erase(std::remove(fds.begin(), fds.end(), fd), fds.end());
}

bool alive(std::int64_t pid) {
  if (pid <= 0 || pid > INT32_MAX) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// "process 1234", "processes 12, 34"; this process is marked as such (an
// earlier Edge object of this process still alive is the likely cause).
std::string holders_text(const std::vector<std::int64_t>& pids) {
  if (pids.empty()) return "another process";
  std::vector<std::string> named;
  for (std::int64_t p : pids) named.push_back(p == ::getpid() ? fmt::format("{} (this process)", p) : std::to_string(p));
  return fmt::format("{} {}", pids.size() == 1 ? "process" : "processes", fmt::join(named, ", "));
}

std::string system_text(int e) { return std::strerror(e); }

// The key id as it appears in a file name: key ids are lower-case letters,
// digits and hyphens; anything else is replaced so no key id can name a
// path outside the database's folder.
std::string file_safe(std::string_view key_id) {
  std::string out;
  for (char c : key_id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    out.push_back(ok ? c : '_');
  }
  if (out.empty() || out.front() == '.') out.insert(out.begin(), '_');
  return out;
}

// The database file behind a SQLite back end, none for an in-memory one.
std::optional<fs::path> sqlite_file(persist::engine::SqliteBackend& backend) {
  if (backend.in_memory()) return std::nullopt;
  auto conn = backend.lock();
  const char* name = ::sqlite3_db_filename(conn->handle(), "main");
  if (name == nullptr || *name == '\0') return std::nullopt;
  return fs::path(name);
}

// --- the Postgres queue lock ----------------------------------------------

// What a session announces about itself, so that a refused start can name
// the process behind the holding session: "orvim-edge pid=<pid> host=<host>".
std::string host_name() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "unknown";
  return host;
}

std::string application_name() { return fmt::format("orvim-edge pid={} host={}", ::getpid(), host_name()); }

struct PgHolder {
  std::int64_t backend_pid = 0;
  std::optional<std::int64_t> pid;  // from its application name, when it is an edge's
  std::string host;
  std::string address;
};

std::optional<PgHolder> parse_holder(const pg::PgRow& row) {
  auto backend = row.i64("backend");
  auto app = row.text("app");
  auto addr = row.text("addr");
  if (!backend || !app || !addr) return std::nullopt;
  PgHolder h;
  h.backend_pid = *backend;
  h.address = *addr;
  constexpr std::string_view kPrefix = "orvim-edge pid=";
  std::string_view a = *app;
  if (a.starts_with(kPrefix)) {
    a.remove_prefix(kPrefix.size());
    const auto space = a.find(' ');
    const std::string_view digits = a.substr(0, space);
    std::int64_t v = 0;
    bool ok = !digits.empty() && digits.size() < 12;
    for (char c : digits) {
      if (c < '0' || c > '9') ok = false;
      v = v * 10 + (c - '0');
    }
    if (ok) h.pid = v;
    if (space != std::string_view::npos && a.substr(space + 1).starts_with("host=")) {
      h.host = std::string(a.substr(space + 1 + 5));
    }
  }
  return h;
}

std::string pg_holders_text(const std::vector<PgHolder>& holders) {
  if (holders.empty()) return "another process";
  std::vector<std::string> parts;
  for (const auto& h : holders) {
    if (h.pid) {
      // The server keeps 63 bytes of an application name: a long host name arrives cut.
      const bool mine = *h.pid == ::getpid() && !h.host.empty() && host_name().starts_with(h.host);
      parts.push_back(fmt::format("process {}{} (Postgres backend {})", *h.pid,
                                  mine ? " (this process)" : h.host.empty() ? "" : " on " + h.host, h.backend_pid));
    } else {
      parts.push_back(fmt::format("another process (Postgres backend {}{})", h.backend_pid,
                                  h.address.empty() ? "" : ", client " + h.address));
    }
  }
  return fmt::format("{}", fmt::join(parts, ", "));
}

// The advisory-lock key of a sender's queue on Postgres: 64 bits of a
// digest, so that no other user of advisory locks on the database (the
// engine's migration lock, say) meets it by accident.
std::int64_t postgres_queue_lock_key(std::string_view key_id) {
  std::string material = "orvim-edge/outbound-queue/v1";
  material.push_back('\0');
  material.append(key_id);
  const auto digest = crypto::sha256(as_bytes(material));
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | digest[static_cast<std::size_t>(i)];
  return static_cast<std::int64_t>(v);
}

InstanceLockError pg_failure(std::string_view step, const pg::PgError& e) {
  return {InstanceLockErrorKind::Backend, fmt::format("edge queue lock: {}: {}", step, e.message), {}};
}

// A session outside the engine's pool that holds the queue's advisory lock
// for as long as it stays open.
Result<pg::PgConnection, InstanceLockError> lock_postgres_queue(pg::PgPool& pool, const std::string& key_id,
                                                                InstanceLockMode mode) {
  auto conn = pool.connect_outside();
  if (!conn) return unexpected(pg_failure("postgres connect", conn.error()));
  if (auto set = conn->exec("SELECT set_config('application_name', $1, false)",
                            {pg::PgParam::text(application_name())});
      !set) {
    return unexpected(pg_failure("set application_name", set.error()));
  }
  // This session sits idle for the edge's whole life, and a server set to end
  // idle sessions (idle_session_timeout, which servers before 14 lack, hence
  // the lookup in pg_settings) would end it within seconds, and the lock with
  // it. The pool's sessions may time out: they are replaced on their next use.
  if (auto set = conn->exec_script(
          "SELECT set_config(name, '0', false) FROM pg_settings "
          "WHERE name IN ('idle_session_timeout', 'idle_in_transaction_session_timeout')");
      !set) {
    return unexpected(pg_failure("keep the lock session open", set.error()));
  }
  const std::int64_t key = postgres_queue_lock_key(key_id);
  const char* take = mode == InstanceLockMode::Shared ? "SELECT pg_try_advisory_lock_shared($1::int8) AS ok"
                                                      : "SELECT pg_try_advisory_lock($1::int8) AS ok";
  auto got = conn->exec(take, {pg::PgParam::i64(key)});
  if (!got) return unexpected(pg_failure("pg_try_advisory_lock", got.error()));
  auto ok = got->rows() == 1 ? got->row(0).boolean("ok") : Result<bool, std::string>(unexpected(std::string("no row")));
  if (!ok) return unexpected(InstanceLockError{InstanceLockErrorKind::Backend, "edge queue lock: " + ok.error(), {}});
  if (*ok) {
    if (const int fd = conn->socket_fd(); fd >= 0) {
      auto held = lock_fork_closed();
      fork_closed().fds.push_back(fd);
    }
    return std::move(*conn);
  }

  // Refused: name the sessions that hold the key. A bigint advisory key
  // shows in pg_locks split into its high (classid) and low (objid) halves.
  std::vector<PgHolder> holders;
  std::string database;
  auto rows = conn->exec(
      "SELECT l.pid::int8 AS backend, coalesce(a.application_name, '')::text AS app, "
      "coalesce(host(a.client_addr), '')::text AS addr "
      "FROM pg_locks l LEFT JOIN pg_stat_activity a ON a.pid = l.pid "
      "WHERE l.locktype = 'advisory' AND l.granted AND l.objsubid = 1 "
      "AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database()) "
      "AND l.classid::int8 = (($1::int8 >> 32) & 4294967295) AND l.objid::int8 = ($1::int8 & 4294967295) "
      "AND l.pid <> pg_backend_pid() ORDER BY l.pid",
      {pg::PgParam::i64(key)});
  if (rows) {
    for (int i = 0; i < rows->rows(); ++i) {
      if (auto h = parse_holder(rows->row(i))) holders.push_back(std::move(*h));
    }
  }
  if (auto db = conn->exec("SELECT current_database()::text AS db"); db && db->rows() == 1) {
    if (auto t = db->row(0).text("db")) database = *t;
  }
  InstanceLockError e{InstanceLockErrorKind::InUse,
                      fmt::format("edge files in use: the outbound queue of {} in Postgres database {} is held by {}; {}",
                                  key_id, database.empty() ? "(unknown)" : database, pg_holders_text(holders),
                                  kQueueAdvice),
                      {}};
  for (const auto& h : holders) {
    if (h.pid) e.holder_pids.push_back(*h.pid);
  }
  return unexpected(std::move(e));
}

// How often the holder of the queue's advisory lock looks at its session.
// Looking is a poll of the socket (an ended session has its goodbye or its
// closed socket waiting there), so it costs no round trip.
constexpr auto kQueueLockWatch = std::chrono::seconds(1);

// The queue's advisory lock on Postgres, held for the edge's life. The lock
// lives exactly as long as its session, and the server may end that session
// under a running edge: an administrator's pg_terminate_backend, a restart,
// a connection limit reached by a proxy. The lock is gone then, and a second
// edge on the same queue would start and reset this edge's claimed rows. So
// a watcher looks at the session every kQueueLockWatch and, once it has
// ended, opens a new one and takes the lock again (retrying while the server
// is away). Should another edge take the lock in that gap, the watcher says
// so at error level: nothing here can take it back.
class PostgresQueueLock {
 public:
  PostgresQueueLock(std::shared_ptr<persist::store::postgres::PostgresBackend> backend, std::string key_id,
                    InstanceLockMode mode, pg::PgConnection session)
      : backend_(std::move(backend)), key_id_(std::move(key_id)), mode_(mode), session_(std::move(session)) {
    watcher_ = std::thread([this] { watch(); });
  }
  PostgresQueueLock(const PostgresQueueLock&) = delete;
  PostgresQueueLock& operator=(const PostgresQueueLock&) = delete;

  ~PostgresQueueLock() {
    if (::getpid() != owner_) {
      // A forked child: the watcher thread is the parent's alone (joining
      // it here would wait forever), and its copy of the session (its socket
      // closed at the fork) must say no goodbye that would end the parent's.
      new std::thread(std::move(watcher_));  // never joined, never destroyed
      if (session_) session_->abandon();
      return;
    }
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    watcher_.join();
    if (session_) {
      auto held = lock_fork_closed();
      forget_fork_closed(held, session_->socket_fd());
    }
  }

 private:
  void watch() {
    bool lost = false;  // reported once per loss, not at every retry
    std::unique_lock l(mu_);
    for (;;) {
      wake_.wait_for(l, kQueueLockWatch, [this] { return stop_; });
      if (stop_) return;
      if (session_ && session_->probe()) continue;
      if (session_) {
        log::emit(log::Level::Warn, kLogTarget,
                  "edge queue lock: the Postgres session holding the outbound queue's lock ended; taking it again",
                  {log::field("key_id", key_id_)});
        auto held = lock_fork_closed();
        forget_fork_closed(held, session_->socket_fd());
        session_.reset();  // closes its socket
      }
      // Connecting waits on the server: not under the lock the destructor
      // takes to stop the watcher.
      l.unlock();
      auto again = lock_postgres_queue(backend_->pool(), key_id_, mode_);
      l.lock();
      if (again) {
        session_.emplace(std::move(*again));
        log::emit(log::Level::Warn, kLogTarget, "edge queue lock: taken again", {log::field("key_id", key_id_)});
        lost = false;
      } else if (!lost) {
        lost = true;
        const bool taken = again.error().kind == InstanceLockErrorKind::InUse;
        log::emit(taken ? log::Level::Error : log::Level::Warn, kLogTarget,
                  taken ? "edge queue lock: another edge took the outbound queue while this edge's session was gone"
                        : "edge queue lock: not taken again yet; retrying every second",
                  {log::field("key_id", key_id_), log::field("error", again.error().message)});
      }
    }
  }

  static constexpr std::string_view kLogTarget = "orvim_edge::instance_lock";
  std::shared_ptr<persist::store::postgres::PostgresBackend> backend_;
  std::string key_id_;
  InstanceLockMode mode_;
  pid_t owner_ = ::getpid();
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;                       // guarded by mu_
  std::optional<pg::PgConnection> session_;  // guarded by mu_; none while the server is away
  std::thread watcher_;
};

class Guard final : public EdgeInstanceGuard {
 public:
  // Released in reverse order: the queue first, the identity last.
  std::optional<InstanceFileLock> identity;
  std::optional<InstanceFileLock> queue_file;
  std::unique_ptr<PostgresQueueLock> queue_session;
};

}  // namespace

std::string_view InstanceLockError::code() const {
  switch (kind) {
    case InstanceLockErrorKind::InUse:
      return "edge_files_in_use";
    case InstanceLockErrorKind::Io:
      return "instance_lock_io";
    case InstanceLockErrorKind::Backend:
      return "instance_lock_backend";
  }
  return "instance_lock_io";
}

std::vector<std::int64_t> recorded_lock_holders(const fs::path& lock_path) {
  auto bytes = read_file(lock_path, kMaxLockFileBytes);
  if (!bytes) return {};
  std::vector<std::int64_t> recorded;
  std::int64_t v = 0;
  int digits = 0;
  const auto flush = [&] {
    if (digits > 0 && digits < 12 && std::find(recorded.begin(), recorded.end(), v) == recorded.end()) {
      recorded.push_back(v);
    }
    v = 0;
    digits = 0;
  };
  for (std::uint8_t c : *bytes) {
    if (c >= '0' && c <= '9') {
      v = v * 10 + (c - '0');
      ++digits;
    } else {
      flush();
    }
  }
  flush();
  std::vector<std::int64_t> live;
  std::copy_if(recorded.begin(), recorded.end(), std::back_inserter(live), alive);
  // A holder in another pid namespace (a container sharing the folder)
  // looks dead from here; its recorded pid still says more than nothing.
  return live.empty() ? recorded : live;
}

Result<InstanceFileLock, InstanceLockError> InstanceFileLock::acquire(const fs::path& lock_path,
                                                                      InstanceLockMode mode, std::string_view what) {
  // Opened, locked and registered with no fork in between: a child forked
  // in the middle would keep a lock that its registry entry does not close.
  auto forks = lock_fork_closed();
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int e = errno;
    return unexpected(InstanceLockError{InstanceLockErrorKind::Io,
                                        fmt::format("edge lock file {}: {}", lock_path.string(), system_text(e)), {}});
  }
  InstanceFileLock held(fd, ::getpid());
  const int op = (mode == InstanceLockMode::Shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  int rc = 0;
  while ((rc = ::flock(fd, op)) != 0 && errno == EINTR) {
  }
  if (rc == 0) fork_closed().fds.push_back(fd);
  forks.unlock();
  if (rc != 0) {
    const int e = errno;
    if (e != EWOULDBLOCK) {
      return unexpected(InstanceLockError{
          InstanceLockErrorKind::Io, fmt::format("lock {}: {}", lock_path.string(), system_text(e)), {}});
    }
    std::vector<std::int64_t> pids = recorded_lock_holders(lock_path);
    const auto until = std::chrono::steady_clock::now() + kHolderWriteGrace;
    while (pids.empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      pids = recorded_lock_holders(lock_path);
    }
    return unexpected(InstanceLockError{
        InstanceLockErrorKind::InUse,
        fmt::format("edge files in use: {} is held by {} (lock file {})", what, holders_text(pids), lock_path.string()),
        std::move(pids)});
  }
  // The mode is fixed whatever the umask or an earlier creator left.
  (void)::fchmod(fd, 0600);
  // An exclusive holder is the only one: the file becomes its pid alone. A
  // shared holder adds its line beside the others' (O_APPEND: one write of
  // a short line is not interleaved with another).
  if (mode == InstanceLockMode::Exclusive && ::ftruncate(fd, 0) != 0) {
    const int e = errno;
    return unexpected(InstanceLockError{InstanceLockErrorKind::Io,
                                        fmt::format("truncate {}: {}", lock_path.string(), system_text(e)), {}});
  }
  const std::string line = fmt::format("{}\n", ::getpid());
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    const int e = errno;
    return unexpected(InstanceLockError{InstanceLockErrorKind::Io,
                                        fmt::format("write {}: {}", lock_path.string(), system_text(e)), {}});
  }
  return held;
}

InstanceFileLock::~InstanceFileLock() {
  if (fd_ < 0) return;
  auto forks = lock_fork_closed();
  // In a forked child the descriptor was closed at the fork (its number may
  // name another file by now), and unlocking would unlock the parent's lock.
  if (::getpid() != owner_) return;
  forget_fork_closed(forks, fd_);
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

Result<std::unique_ptr<EdgeInstanceGuard>, InstanceLockError> take_edge_instance_guard(
    const EdgeInstanceRequest& request) {
  auto guard = std::make_unique<Guard>();

  // The identity. Its folder is made as the transport would make it, so the
  // lock can sit beside a first start's identity.
  const fs::path identity(request.identity_path);
  if (const fs::path dir = identity.parent_path(); !dir.empty()) {
    if (auto made = create_directory(dir, 0700, true); !made) {
      return unexpected(InstanceLockError{InstanceLockErrorKind::Io,
                                          fmt::format("edge lock folder {}: {}", dir.string(), made.error().system_text),
                                          {}});
    }
  }
  auto id_lock = InstanceFileLock::acquire(
      fs::path(request.identity_path + ".lock"), InstanceLockMode::Exclusive,
      fmt::format("{} (the identity and its .delivered record)", request.identity_path));
  if (!id_lock) {
    if (id_lock.error().kind == InstanceLockErrorKind::InUse) id_lock.error().message += fmt::format("; {}", kIdentityAdvice);
    return unexpected(std::move(id_lock.error()));
  }
  guard->identity.emplace(std::move(*id_lock));

  // The outbound queue of this sender.
  const InstanceLockMode mode = request.shared_instance ? InstanceLockMode::Shared : InstanceLockMode::Exclusive;
  const auto& backend = request.backend;
  if (backend.kind == persist::engine::BackendKind::Sqlite) {
    if (!backend.sqlite) return std::unique_ptr<EdgeInstanceGuard>(std::move(guard));
    const auto db = sqlite_file(*backend.sqlite);
    if (!db) return std::unique_ptr<EdgeInstanceGuard>(std::move(guard));  // in memory: this process's alone
    fs::path lock_path = *db;
    lock_path += ".edge-" + file_safe(request.key_id) + ".lock";
    auto q = InstanceFileLock::acquire(
        lock_path, mode, fmt::format("the outbound queue of {} in {}", request.key_id, db->string()));
    if (!q) {
      if (q.error().kind == InstanceLockErrorKind::InUse) q.error().message += fmt::format("; {}", kQueueAdvice);
      return unexpected(std::move(q.error()));
    }
    guard->queue_file.emplace(std::move(*q));
  } else if (backend.postgres) {
    auto session = lock_postgres_queue(backend.postgres->pool(), request.key_id, mode);
    if (!session) return unexpected(std::move(session.error()));
    guard->queue_session =
        std::make_unique<PostgresQueueLock>(backend.postgres, request.key_id, mode, std::move(*session));
  }
  return std::unique_ptr<EdgeInstanceGuard>(std::move(guard));
}

}  // namespace orvim::edge

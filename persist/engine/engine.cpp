// Construction, the process-wide slot, close/reset, the fork check, and the
// background tasks of the engine.
#include "persist/engine/engine.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "base/codec.hpp"
#include "base/log.hpp"
#include "orvim-crypto/key_id.hpp"
#include "persist/blob/content_kem.hpp"
#include "persist/blob/eviction.hpp"
#include "persist/engine/dsn.hpp"
#include "persist/engine/emit.hpp"
#include "orvim-keyring/signer.hpp"
#include "persist/engine/local_signer.hpp"
#include "persist/engine/local_signer_adapter.hpp"
#include "persist/engine/runtime_asio.hpp"
#include "persist/federation/directory.hpp"
#include "persist/keys/pqc_completion.hpp"
#include "persist/store/postgres/directory.hpp"
#include "persist/store/sqlite/directory/sqlite_directory.hpp"
#include "persist/store/sqlite/open.hpp"

namespace orvim::persist::engine {
namespace {
// Builds the engine a process shares, hands out handles to it and shuts it down. Opening holds the
// slot mutex while it either returns a handle to the live cell or assembles a new one from
// runtime, back end, signers, settings and background loops. Handles share the cell, so closing
// through one shows in the others through its flag. The loops hold the pieces they use, not the
// cell, and end when their stop signal fires. Parts that are replaced later have their own lock or
// slot; the rest is set during construction and then read without locking.
constexpr std::string_view kTarget = "orvim_persist::engine";

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

// A background loop together with the signal that ends it. Dropping the slot without firing the
// signal would lose the means to stop the loop.
struct TaskSlot {
  TaskHandle task;
  std::shared_ptr<ShutdownSignal> stop;
};
}  // namespace

// The state shared by the handles of one engine. Its mutexes are separate so that, for example,
// reading the disk monitor never waits for a change of the sweeper.
struct EngineCell {
  // Declared first so it is destroyed last: the workers are joined after
  // everything the tasks might still touch has been released by them.
  std::shared_ptr<Runtime> runtime;
  std::string fingerprint;
  // The process that built the cell; `check` compares it with the current one to detect use after
  // a fork.
  std::uint32_t pid = 0;
  // Atomic because handles test it without holding the slot mutex. In this code it goes from false
  // to true and never back.
  std::atomic<bool> closed{false};
  BackendDispatch backend;
  std::shared_ptr<store::sqlite::directory::SqliteDirectory> sqlite_directory;
  DirectoryRef directory;
  std::string signing_key_id;
  std::shared_ptr<keyring::HardwareSigner> keyring_signer;
  // The signer behind the node's derived key id. It is either `keyring_signer` itself or an
  // adapter over `local_signer`, as decided in `build_engine`.
  std::shared_ptr<keyring::HardwareSigner> engine_signer;
  std::shared_ptr<LocalSigner> local_signer;
  SweepPass sweep_pass;
  ContentKemSource content_kem;
  std::chrono::milliseconds min_sweep_interval{1000};

  mutable std::mutex consumers_mu;
  std::set<std::string> consumers;  // guarded by consumers_mu; registering a name again changes nothing

  mutable std::shared_mutex config_mu;
  // Readers copy the settings out under the shared lock; setters build a changed copy and swap the
  // pointer under the exclusive one.
  std::shared_ptr<const ReplicationConfig> config;  // guarded by config_mu; replaced, never mutated

  mutable std::mutex sweeper_mu;
  std::optional<TaskSlot> sweeper;  // guarded by sweeper_mu

  mutable std::mutex monitor_mu;
  std::shared_ptr<DiskPressure> monitor;  // guarded by monitor_mu

  mutable std::mutex poller_mu;
  std::optional<TaskSlot> poller;  // guarded by poller_mu

  mutable std::mutex family_mu;
  std::function<bool(std::string_view)> family_check;  // guarded by family_mu

  blob::MatcherSlot matcher;  // the perceptual-hash matcher; empty unless a program installs one

  ~EngineCell() {
    // Whatever path dropped the engine, its loops stop before the runtime
    // they run on is torn down.
    stop_tasks();
  }

  // Takes each slot out under its mutex and fires the signal after unlocking. A second call finds
  // the slots empty and does nothing, so close, reset and the destructor may each call it. It
  // signals the loops but does not wait for them here.
  void stop_tasks() {
    std::optional<TaskSlot> s, p;
    {
      std::lock_guard l(sweeper_mu);
      s.swap(sweeper);
    }
    if (s && s->stop) s->stop->fire();
    {
      std::lock_guard l(poller_mu);
      p.swap(poller);
    }
    if (p && p->stop) p->stop->fire();
  }
};

namespace {

// The mutex and the slot are local statics, created on first use, so an engine opened from another
// file's static initializer still finds them ready.
std::mutex& slot_mu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<EngineCell>& slot() {
  static std::shared_ptr<EngineCell> cell;  // guarded by slot_mu()
  return cell;
}

// The parameters are taken by value because the coroutine runs on after its starter has returned.
// `config` is fixed for the life of the loop, so a new budget needs a new loop, which
// `set_storage_budget_bytes` starts.
asio::awaitable<void> sweeper_loop(BackendDispatch backend, DirectoryRef directory, std::shared_ptr<LocalSigner> local,
                                   ReplicationConfig config, SweepPass pass, std::shared_ptr<ShutdownSignal> stop,
                                   std::chrono::milliseconds interval) {
  for (;;) {
    // Awaited as a statement: GCC 12 miscompiles co_await in a loop condition.
    const bool fired = co_await wait_or_fired(*stop, interval);
    if (fired) break;
    // With no pass installed the loop just keeps waiting and can still be stopped.
    if (!pass) continue;
    auto evicted = pass(backend, directory, config, local);
    // A failed pass is logged and the loop goes on, so the next interval tries again. A pass that
    // evicted nothing leaves no log line.
    if (!evicted) {
      ORVIM_LOG(Warn, kTarget, "eviction sweep pass failed", field("error", evicted.error()));
    } else if (*evicted > 0) {
      ORVIM_LOG(Info, kTarget, "eviction sweep pass evicted rows", field("evicted", *evicted));
    }
  }
}

// Starts the sweeper for `config` unless its budget is unbounded; returns the
// slot to keep (nullopt when nothing was started).
std::optional<TaskSlot> spawn_eviction_sweeper(EngineCell& cell, const ReplicationConfig& config) {
  // With an unbounded budget there is no limit to evict towards, so no loop is needed.
  if (config.storage_budget_bytes == kUnboundedBudget) return std::nullopt;
  auto stop = std::make_shared<ShutdownSignal>();
  // The cell's minimum wins over a shorter setting: with a minimum of 1000 ms, a configured 200 ms
  // becomes 1000 ms and 5 s stays 5 s.
  const auto interval = std::max<std::chrono::milliseconds>(config.sweep_interval, cell.min_sweep_interval);
  // The loop gets copies of the cell's parts and not the cell. A reference to the cell would keep
  // it alive and so prevent the destructor that fires the stop signal.
  auto task = spawn_coro(*cell.runtime,
                         sweeper_loop(cell.backend, cell.directory, cell.local_signer, config, cell.sweep_pass, stop,
                                      interval),
                         "eviction sweeper");
  return TaskSlot{std::move(task), std::move(stop)};
}

// Keeps the difference between a caller's mistake and a failing back end when a signer error
// becomes an engine error.
EngineError local_signer_failure(const LocalSignerError& e) {
  ORVIM_LOG(Warn, kTarget, "local signer error", field("error", e.message));
  return e.is_invalid_argument() ? EngineError::invalid_argument(e.message) : EngineError::backend(e.message);
}

std::string cwd_or_empty() {
  std::error_code ec;
  // The overload with an error code does not throw for a missing or unreadable working directory;
  // the caller gets an empty string.
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

// Opens the SQLite store `dsn` names and its directory into `cell`.
Result<void, EngineError> open_sqlite_backend(EngineCell& cell, const Dsn& dsn) {
  const bool in_memory = dsn.kind == DsnKind::SqliteMemory;
  // `parse_dsn` leaves the path empty for the in-memory form, so SQLite's own name for it is
  // supplied here.
  auto opened = store::sqlite::open_sqlite_store(in_memory ? std::string(":memory:") : dsn.path, in_memory);
  if (!opened) return unexpected(EngineError::backend(opened.error().message));
  cell.backend = BackendDispatch{BackendKind::Sqlite,
                                 std::make_shared<SqliteBackend>(std::move(opened->connection), in_memory), nullptr};
  // An in-memory database has no write-ahead log file to checkpoint.
  if (!in_memory) {
    // Checkpoints leave the write path; without the checkpointer SQLite's
    // own automatic checkpoint keeps the log short instead.
    if (auto started = cell.backend.sqlite->connection()->start_wal_checkpointer(); !started) {
      ORVIM_LOG(Warn, kTarget, "wal checkpointer not started", field("error", started.error().message));
    }
  }
  // The directory shares the store's connection. The cell keeps it twice, as its concrete type for
  // SQLite callers and through the general interface for code that serves both back ends; both
  // point to one object.
  cell.sqlite_directory = store::sqlite::directory::SqliteDirectory::create(cell.backend.sqlite->connection());
  cell.directory = cell.sqlite_directory;
  return {};
}

// Migrates the Postgres database `dsn` names, opens its pool and its
// directory into `cell`. The failure texts carry no password.
Result<void, EngineError> open_postgres_backend(EngineCell& cell, const std::string& dsn, const EngineOptions& o) {
  store::postgres::PoolOptions pool;
  // Sized to the work: every worker may hold a session for a write while as
  // many callers run their own statements, so a pool smaller than twice the
  // workers would make writers queue for sessions instead of for the server.
  pool.max_size = o.postgres_pool_size != 0
                      ? o.postgres_pool_size
                      : std::max(store::postgres::kDefaultPoolSize, 2 * (cell.runtime ? cell.runtime->worker_count() : 0));
  auto opened = store::postgres::open_postgres_store(dsn, pool);
  if (!opened) return unexpected(EngineError::backend(opened.error().message));
  (void)store::sqlite::write_migration_timing_log(opened->migrations);
  // The backend record fills just one of its two pointers; here the SQLite one is null, and
  // `sqlite_directory` also stays null.
  cell.backend = BackendDispatch{BackendKind::Postgres, nullptr, opened->backend};
  cell.directory = store::postgres::PostgresDirectory::create(opened->backend);
  return {};
}

// Builds a new engine (steps after the attach decision). Runs with the slot
// mutex held.
// This node's own federation key id: the local signer's derived id, else
// the constructor's signing key id.
std::string own_key_id(const EngineCell& cell) {
  return cell.local_signer ? cell.local_signer->derived_key_id() : cell.signing_key_id;
}

// Whether `holder` is this node or of its family (Engine::is_local_or_family_holder).
bool local_or_family(const EngineCell& cell, std::string_view holder) {
  // The node's own key is settled first, without a lock or a directory query.
  if (holder == own_key_id(cell)) return true;
  std::function<bool(std::string_view)> check;
  {
    std::lock_guard l(cell.family_mu);
    // The check is copied so that it runs unlocked: the default one queries the directory, and
    // holding the mutex meanwhile would block anyone replacing it.
    check = cell.family_check;
  }
  return check ? check(holder) : false;
}

// The family-holder check an engine starts with: `holder` is an active
// member of a family that this node itself is an active member of. A
// directory failure answers no (the content is then treated as proxied,
// the cautious side under disk pressure).
std::function<bool(std::string_view)> directory_family_check(std::weak_ptr<EngineCell> weak) {
  // The returned function is stored in the very cell it refers to. A strong pointer would form a
  // cycle and the cell would never be destroyed.
  return [weak = std::move(weak)](std::string_view holder) {
    auto cell = weak.lock();
    if (!cell || !cell->directory) return false;
    auto families = cell->directory->list_families_for_member_active(own_key_id(*cell));
    if (!families) return false;
    for (const auto& f : *families) {
      auto members = cell->directory->active_family_members(f.family_key_id);
      // A family whose members cannot be read is skipped, so another family can still give a yes.
      if (!members) continue;
      for (const auto& m : *members) {
        if (m.key_id == holder) return true;
      }
    }
    return false;
  };
}

// Assembles the cell in order of dependency. An early return drops the last reference to the cell,
// whose destructor stops the loops already started, so a refused construction needs no cleanup of
// its own.
Result<std::shared_ptr<EngineCell>, EngineError> build_engine(EngineOptions& o, std::string fingerprint) {
  const EnvLookup env = o.env ? o.env : process_env();

  // Created first, because the Postgres pool size depends on its worker count and the loops below
  // run on it.
  auto rt = Runtime::create(o.worker_threads);
  if (!rt) return unexpected(EngineError::backend(std::string(kRuntimeName) + " runtime: " + rt.error()));

  auto cell = std::make_shared<EngineCell>();
  cell->runtime = std::move(*rt);
  cell->fingerprint = std::move(fingerprint);
  cell->pid = current_pid();
  cell->signing_key_id = o.signing_key_id;
  // Empty options fall back to the built-in implementations, which lets tests supply their own.
  cell->sweep_pass = o.sweep_pass ? o.sweep_pass : blob::sweep_pass();
  cell->content_kem = o.content_kem ? o.content_kem : blob::content_kem_source();
  cell->min_sweep_interval = o.min_sweep_interval;

  // Back end.
  auto dsn = parse_dsn(o.dsn);
  if (!dsn) return unexpected(std::move(dsn.error()));
  // For Postgres `path` holds the whole DSN, for SQLite only the file name.
  auto opened = dsn->kind == DsnKind::Postgres ? open_postgres_backend(*cell, dsn->path, o)
                                               : open_sqlite_backend(*cell, *dsn);
  if (!opened) return unexpected(std::move(opened.error()));
  // Family content is known from the directory's families; a program may
  // install another check (set_family_holder_check).
  cell->family_check = directory_family_check(cell);

  // Keyring signer, under the bootstrap lock.
  auto signer = init_keyring_signer_with_retry(o.signing_key_id,
                                               o.keyring_factory ? o.keyring_factory : default_keyring_factory(),
                                               data_dir(env), o.bootstrap_lock_wait, o.retry_sleep);
  if (!signer) return unexpected(std::move(signer.error()));
  cell->keyring_signer = std::move(*signer);
  ORVIM_LOG(Info, kSignerReportTarget, "orvim-persist: signer initialised", field("signing_key_id", o.signing_key_id),
            field("hardware_backed", true), field("variant", "hardware"));
  // A factory may yield no signer at all; the engine still opens, and `sign` and `public_key_b64`
  // then return errors.
  if (cell->keyring_signer) {
    // What counts is that the environment variable is set, not what it contains.
    report_signer_storage(o.signing_key_id, *cell->keyring_signer, env(kEnvKeyringPathOk).has_value());
    report_missing_signing_key(o.signing_key_id, *cell->keyring_signer);
  }

  // Local signing identity.
  if (o.local_key_id.has_value() != o.local_key_path.has_value()) {
    return unexpected(EngineError::invalid_argument("local_key_id and local_key_path must both be provided or both omitted"));
  }
  // The post-quantum half only extends a classical local key, so it is refused alone instead of
  // being silently ignored.
  if (!o.local_key_id && (o.local_pqc_key_id || o.local_pqc_key_path)) {
    return unexpected(EngineError::invalid_argument("local_pqc_key_* requires local_key_id + local_key_path"));
  }
  if (o.local_key_id) {
    auto local = LocalSigner::from_key_files(*o.local_key_id, *o.local_key_path, o.local_pqc_key_id, o.local_pqc_key_path);
    if (!local) return unexpected(local_signer_failure(local.error()));
    cell->local_signer = std::move(*local);
  }
  // The engine's own signer: the keyring signer when it is Ed25519,
  // otherwise the local signer (when loaded) through the adapter.
  cell->engine_signer = cell->keyring_signer;
  // With a keyring key of another algorithm and no local signer, the keyring signer stays in
  // place, and `local_derived_key_id` later refuses it by its key length.
  if (cell->keyring_signer && cell->keyring_signer->algorithm() != crypto::ClassicalAlgorithm::Ed25519 &&
      cell->local_signer) {
    cell->engine_signer = std::make_shared<LocalSignerAdapter>(cell->local_signer);
  }

  // Cache mode and eviction settings.
  auto cache = resolve_cache_setting(env, o.cache);
  if (!cache) return unexpected(std::move(cache.error()));
  const ReplicationConfig config = replication_config_for(*cache);
  cell->config = std::make_shared<const ReplicationConfig>(config);

  if (o.replication_sweeper_enabled) {
    // Started before the lock is taken. If a later step refuses the construction, the cell's
    // destructor finds the loop in its slot and stops it.
    auto s = spawn_eviction_sweeper(*cell, config);
    std::lock_guard l(cell->sweeper_mu);
    cell->sweeper = std::move(s);
  }

  // Disk pressure.
  if (o.disk_pressure_refusal) return unexpected(EngineError::invalid_argument(*o.disk_pressure_refusal));
  auto disk = resolve_disk_pressure(env, o.disk_pressure, o.current_dir.empty() ? cwd_or_empty() : o.current_dir);
  if (!disk) return unexpected(std::move(disk.error()));
  // Without disk settings no monitor is made, and `disk_pressure_state` reports the no-monitor
  // snapshot.
  if (*disk) {
    auto source = o.free_bytes ? o.free_bytes : statvfs_source();
    auto monitor = std::make_shared<DiskPressure>((*disk)->monitor_path, (*disk)->thresholds, std::move(source));
    // The poller waits a full interval before its first read. Without this call the engine would
    // report the normal tier until then, even on a full disk.
    monitor->refresh();
    // Local content for the disk-pressure gates is what the engine counts
    // as this node's or its family's; the test holds the cell weakly, as
    // the monitor may outlive the engine in a caller's hands.
    monitor->set_local_holder_test([weak = std::weak_ptr<EngineCell>(cell)](std::string_view k) {
      auto c = weak.lock();
      return c && local_or_family(*c, k);
    });
    auto stop = std::make_shared<ShutdownSignal>();
    // The poller shares ownership of the monitor and the signal, so both stay valid until its loop
    // has ended.
    auto task = spawn_disk_pressure_poller(*cell->runtime, monitor, stop, (*disk)->poll_interval, o.min_disk_poll_interval);
    {
      std::lock_guard l(cell->monitor_mu);
      cell->monitor = std::move(monitor);
    }
    std::lock_guard l(cell->poller_mu);
    cell->poller = TaskSlot{std::move(task), std::move(stop)};
  }

  // One-shot post-quantum back-fill, detached: nobody waits for it. Started
  // last, once nothing can fail any more, so a refused construction never
  // leaves a back-fill writing to a store nobody holds.
  if (o.pqc_sweep_on_init && cell->local_signer && cell->local_signer->pqc()) {
    // The task owns copies of what it uses and takes no pointer to the cell, so it does not extend
    // the engine's life.
    cell->runtime->spawn([sweep = o.pqc_sweep ? o.pqc_sweep : keys::pqc_sweep_task(), backend = cell->backend,
                          directory = cell->directory,
                          local = std::shared_ptr<const LocalSigner>(cell->local_signer)] {
      sweep(backend, directory, local);
    });
  }
  return cell;
}

}  // namespace

// The text that decides whether a second open means the same engine. The zero bytes keep fields
// apart: without them, DSN "a" with key "bsk=c" and DSN "ask=b" with key "c" would both read
// "dsn=ask=bsk=c". An absent local id counts the same as an empty one.
std::string engine_fingerprint(const EngineOptions& o) {
  std::string fp;
  fp += "dsn=" + o.dsn;
  fp += '\0';
  fp += "sk=" + o.signing_key_id;
  fp += '\0';
  fp += "lk=" + o.local_key_id.value_or("");
  fp += '\0';
  fp += "lpk=" + o.local_pqc_key_id.value_or("");
  return fp;
}

// The slot mutex is held for the whole build, so of two threads opening at once one builds and the
// other then attaches to the result or gets the mismatch error. `built_here` tells the caller
// which of the two happened.
Result<Engine, EngineError> Engine::open(EngineOptions options, bool* built_here) {
  if (built_here != nullptr) *built_here = false;
  // An empty key id would name no key at all, and only the first signature
  // would say so ("Key not found: "), far from the mistake.
  if (options.signing_key_id.empty()) {
    return unexpected(EngineError::invalid_argument(std::string(kEmptySigningKeyIdText)));
  }
  std::string fp = engine_fingerprint(options);
  std::shared_ptr<EngineCell> replaced;  // a closed cell leaving the slot; released after unlock
  std::unique_lock l(slot_mu());
  // A closed cell that is still in the slot counts as an empty slot, so a process can open again
  // after closing.
  if (auto& cur = slot(); cur && !cur->closed.load(std::memory_order_acquire)) {
    // Attaching uses the running engine as it is; the options outside the fingerprint have no
    // effect on it.
    if (cur->fingerprint == fp) return Engine(cur);
    return unexpected(EngineError{EngineErrorKind::ConfigMismatch, std::string(kEngineConfigMismatchText)});
  }
  auto built = build_engine(options, std::move(fp));
  if (!built) {
    l.unlock();
    return unexpected(std::move(built.error()));
  }
  // The slot changes only after a successful build, so a failed one leaves it as it was.
  replaced = std::exchange(slot(), *built);
  l.unlock();
  // Dropping the old cell may run its whole teardown, including the joining of its workers, and
  // that must not happen while other threads wait for the slot.
  replaced.reset();
  if (built_here != nullptr) *built_here = true;
  return Engine(std::move(*built));
}

// Empties the slot without asking the registered consumers. Handles still held elsewhere stay
// valid as objects, but their `check` reports the engine as closed.
void Engine::reset_engine() {
  std::shared_ptr<EngineCell> taken;
  {
    std::lock_guard l(slot_mu());
    taken = std::exchange(slot(), nullptr);
    // The flag is set before the tasks are stopped, so a budget change running at the same time
    // cannot start a new sweeper that nobody stops.
    if (taken) taken->closed.store(true, std::memory_order_seq_cst);
  }
  if (taken) taken->stop_tasks();
  // `taken` goes here, outside the mutex; the last reference tears down.
}

Result<void, EngineError> Engine::check() const {
  if (cell_->closed.load(std::memory_order_acquire)) {
    return unexpected(EngineError{EngineErrorKind::Closed, std::string(kEngineClosedText)});
  }
  const auto now = current_pid();
  // A fork copies only the calling thread, so the child has the cell but none of its worker
  // threads, and work handed to the runtime would never run. An engine built in pid 100 and used
  // in pid 101 is refused here.
  if (now != cell_->pid) {
    return unexpected(EngineError{
        EngineErrorKind::UsedAcrossFork,
        "engine was constructed in pid " + std::to_string(cell_->pid) + " but used in pid " + std::to_string(now) +
            " — a " + std::string(kRuntimeName) +
            " runtime does not survive fork(); construct the Engine after all forking is done, or set the process "
            "multiprocessing start method to 'spawn'"});
  }
  return {};
}

bool Engine::is_closed() const { return cell_->closed.load(std::memory_order_acquire); }

Result<Engine, EngineError> Engine::engine_handle() const {
  if (auto c = check(); !c) return unexpected(std::move(c.error()));
  return Engine(cell_);
}

Result<void, EngineError> Engine::close(bool force) {
  {
    // The mutex covers both the test and the setting of the flag, so no consumer can register
    // between them.
    std::lock_guard l(cell_->consumers_mu);
    if (!force && !cell_->consumers.empty()) {
      std::string names;
      for (const auto& name : cell_->consumers) {  // std::set: byte-wise sorted
        if (!names.empty()) names += ", ";
        names += name;
      }
      return unexpected(EngineError::backend("close() refused — " + std::to_string(cell_->consumers.size()) +
                                             " consumer(s) still registered: [" + names +
                                             "]. Each adapter must deregister_consumer() on teardown, or pass "
                                             "force=True to close anyway."));
    }
    cell_->closed.store(true, std::memory_order_seq_cst);
  }
  // Declared outside the block so that the slot's reference is released after the mutex. This
  // handle still holds the cell, and teardown waits for the last holder.
  std::shared_ptr<EngineCell> released;
  {
    std::lock_guard l(slot_mu());
    // The slot may already be empty or hold a newer engine, for instance after a reset; closing an
    // old handle must leave that one alone.
    if (slot() == cell_) {
      cell_->stop_tasks();
      released = std::exchange(slot(), nullptr);
    }
  }
  return {};
}

void Engine::register_consumer(std::string name) {
  std::lock_guard l(cell_->consumers_mu);
  cell_->consumers.insert(std::move(name));
}

// Returns false for a name that was not registered, so a repeated call does no harm.
bool Engine::deregister_consumer(const std::string& name) {
  std::lock_guard l(cell_->consumers_mu);
  return cell_->consumers.erase(name) > 0;
}

std::size_t Engine::consumer_count() const {
  std::lock_guard l(cell_->consumers_mu);
  return cell_->consumers.size();
}

// These getters return references into the cell, which hold as long as some handle keeps it alive.
// They need no lock, since the members are not replaced after construction.
const std::shared_ptr<Runtime>& Engine::runtime() const { return cell_->runtime; }
const BackendDispatch& Engine::backend() const { return cell_->backend; }
const DirectoryRef& Engine::directory() const { return cell_->directory; }
const std::shared_ptr<store::sqlite::directory::SqliteDirectory>& Engine::sqlite_directory() const {
  return cell_->sqlite_directory;
}
const std::string& Engine::signing_key_id() const { return cell_->signing_key_id; }
const std::shared_ptr<keyring::HardwareSigner>& Engine::keyring_signer() const { return cell_->keyring_signer; }
const std::shared_ptr<keyring::HardwareSigner>& Engine::engine_signer() const { return cell_->engine_signer; }
const std::shared_ptr<LocalSigner>& Engine::local_signer() const { return cell_->local_signer; }

std::shared_ptr<keyring::HardwareSigner> Engine::select_signer_for_key_id(std::string_view key_id) const {
  // Compared with the local signer's own `key_id()`, not with its derived id. Other ids get the
  // keyring signer, which may be null.
  if (cell_->local_signer && cell_->local_signer->key_id() == key_id) {
    return std::make_shared<LocalSignerAdapter>(cell_->local_signer);
  }
  return cell_->keyring_signer;
}
std::uint32_t Engine::constructed_pid() const { return cell_->pid; }
AsyncExecutor Engine::executor() const { return make_async_executor(cell_->runtime); }

Result<std::string, EngineError> Engine::public_key_b64() const {
  if (!cell_->keyring_signer) return unexpected(EngineError::backend("public_key: no keyring signer"));
  auto pk = cell_->keyring_signer->public_key();
  if (!pk) {
    // A missing key gets its own report in addition to the returned error, because it points to
    // the setup and not to a passing fault.
    if (pk.error().kind == keyring::KeyringErrorKind::KeyNotFound)
      report_missing_signing_key(cell_->signing_key_id, *cell_->keyring_signer);
    return unexpected(EngineError::backend("public_key: " + pk.error().message()));
  }
  return base64_encode(*pk);
}

Result<Bytes, EngineError> Engine::sign(ByteSpan message) const {
  if (!cell_->keyring_signer) return unexpected(EngineError::backend("sign: no keyring signer"));
  // Uses the keyring signer even when `engine_signer` is the local adapter; signatures by the
  // local identity come from `sign_hybrid_local`.
  auto sig = cell_->keyring_signer->sign(message);
  if (!sig) {
    if (sig.error().kind == keyring::KeyringErrorKind::KeyNotFound)
      report_missing_signing_key(cell_->signing_key_id, *cell_->keyring_signer);
    return unexpected(EngineError::backend("sign: " + sig.error().message()));
  }
  return std::move(*sig);
}

Result<HybridSignature, LocalSignerError> Engine::sign_hybrid_local(ByteSpan message) const {
  if (!cell_->local_signer) return unexpected(LocalSignerError::no_local_signer());
  return cell_->local_signer->sign_hybrid(message);
}

Result<std::string, LocalSignerError> Engine::local_derived_key_id() const {
  // Uses the signer chosen at construction, so a keyring key that is not Ed25519 gives way to the
  // local key when one is loaded.
  const auto& signer = cell_->engine_signer;
  if (!signer) {
    return unexpected(
        LocalSignerError::classical_sign("local_derived_key_id: hardware public_key read failed: no signer"));
  }
  auto pk = signer->public_key();
  if (!pk) {
    return unexpected(LocalSignerError::classical_sign("local_derived_key_id: hardware public_key read failed: " +
                                                       pk.error().message()));
  }
  // The length is checked before deriving, because an id made from another kind of key would look
  // valid. A P-256 point, for example, takes 33 or 65 bytes.
  if (pk->size() != 32) {
    return unexpected(LocalSignerError::classical_sign(
        "local_derived_key_id: signer public_key is " + std::to_string(pk->size()) +
        " bytes, not a 32-byte Ed25519 key — the engine's federation signing identity must be Ed25519 (got a "
        "non-Ed25519 signer; pass an Ed25519 local_key_id/local_key_path)"));
  }
  return crypto::derive_key_id(signer->key_alias(), *pk);
}

std::optional<std::string> Engine::pqc_public_key_base64() const {
  if (!cell_->local_signer) return std::nullopt;
  // No local signer and a local signer without a post-quantum key look the same to the caller:
  // both give no value.
  auto pk = cell_->local_signer->pqc_public_key();
  if (!pk) return std::nullopt;
  return base64_encode(*pk);
}

bool Engine::is_local_or_family_holder(std::string_view holder_key_id) const {
  return local_or_family(*cell_, holder_key_id);
}

void Engine::set_family_holder_check(std::function<bool(std::string_view)> check) {
  std::lock_guard l(cell_->family_mu);
  // Replaces the directory-based default. An empty function is allowed and leaves only the node's
  // own key counting as local.
  cell_->family_check = std::move(check);
}

Result<std::string, federation::FederationError> Engine::emit_attestation(
    const federation::EmitAttestationInput& input) const {
  // The raw pointer may be null; the emit code tests it and returns the no-signer error.
  return engine::emit_attestation(*cell_->directory, cell_->local_signer.get(), input);
}

Result<std::string, federation::FederationError> Engine::emit_delegation(std::string_view delegate_key_id,
                                                                         const std::vector<std::string>& scope,
                                                                         bool sub_delegation) const {
  return engine::emit_delegation(*cell_->directory, cell_->local_signer.get(), delegate_key_id, scope, sub_delegation);
}

Result<std::string, federation::FederationError> Engine::emit_withdraws(std::string_view attestation_id,
                                                                        std::string_view attested_key_id) const {
  return engine::emit_withdraws(*cell_->directory, cell_->local_signer.get(), attestation_id, attested_key_id);
}

Result<LocalIdentityAggregate, AggregateError> Engine::local_identity_aggregate(
    const std::optional<std::string>& transport_x25519_b64,
    const std::optional<std::string>& transport_ed25519_b64) const {
  if (!cell_->local_signer) return unexpected(AggregateError{true, LocalSignerError::no_local_signer().message});
  // Passed as a function, like the clock below, so the builder decides if and when the content key
  // is loaded. It captures `this`, so it must not outlive this handle.
  const ContentKemLoader load = [this] { return cell_->content_kem(cell_->backend); };
  return build_local_identity_aggregate(*cell_->local_signer, load, transport_x25519_b64, transport_ed25519_b64,
                                        [] { return utc_now().unix_millis(); });
}

Result<std::uint64_t, blob::BlobError> Engine::sweep_evictions_once() const {
  if (!cell_->sweep_pass) return std::uint64_t{0};
  // Runs on the calling thread with the settings of this moment, while the background loop keeps
  // those it was started with. It also works when no loop is running.
  auto r = cell_->sweep_pass(cell_->backend, cell_->directory, replication_config(), cell_->local_signer);
  if (!r) return unexpected(blob::BlobError::backend(std::move(r.error())));
  return *r;
}

Result<std::uint64_t, blob::BlobError> Engine::cache_usage_bytes() const { return blob::cache_usage_bytes(cell_->backend); }

ReplicationConfig Engine::replication_config() const {
  std::shared_lock l(cell_->config_mu);
  // A copy, so the caller has a consistent set of values even if a setter runs right afterwards.
  return *cell_->config;
}

void Engine::set_trust_threshold(double threshold) {
  // NaN passes unchanged; everything else is clamped to [0, 1].
  if (threshold < 0.0) threshold = 0.0;
  // For example, 1.7 is stored as 1.0 and -0.2 as 0.0.
  if (threshold > 1.0) threshold = 1.0;
  // Locked across copy, change and swap, so two setters running together cannot lose each other's
  // field.
  std::unique_lock l(cell_->config_mu);
  auto next = std::make_shared<ReplicationConfig>(*cell_->config);
  next->trust_threshold = threshold;
  cell_->config = std::move(next);
}

void Engine::set_storage_budget_bytes(std::uint64_t budget) {
  ReplicationConfig config;
  {
    std::unique_lock l(cell_->config_mu);
    auto next = std::make_shared<ReplicationConfig>(*cell_->config);
    next->storage_budget_bytes = budget;
    // Copied out so that the settings lock is free again before the sweeper lock is taken; the two
    // are never held together here.
    config = *next;
    cell_->config = std::move(next);
  }
  std::optional<TaskSlot> old;
  {
    std::lock_guard l(cell_->sweeper_mu);
    old.swap(cell_->sweeper);
    // Tested under the sweeper mutex because close and reset set the flag before they empty this
    // slot. Either the flag is seen here and nothing starts, or the later `stop_tasks` finds the
    // new loop. An unbounded budget leaves the slot empty, which turns sweeping off.
    if (!cell_->closed.load(std::memory_order_acquire)) cell_->sweeper = spawn_eviction_sweeper(*cell_, config);
  }
  // The old loop is told to stop after its successor is in place, and a pass it has already begun
  // may still finish.
  if (old && old->stop) old->stop->fire();
}

std::uint64_t Engine::cache_budget_bytes() const {
  std::shared_lock l(cell_->config_mu);
  return cell_->config->storage_budget_bytes;
}

bool Engine::eviction_sweeper_running() const {
  std::lock_guard l(cell_->sweeper_mu);
  // A slot can outlast its loop, so the task itself is asked as well.
  return cell_->sweeper.has_value() && !cell_->sweeper->task.is_finished();
}

TaskHandle Engine::eviction_sweeper_task() const {
  std::lock_guard l(cell_->sweeper_mu);
  // An empty handle stands for no sweeper. The one returned refers to the present loop and does
  // not follow a later budget change.
  return cell_->sweeper ? cell_->sweeper->task : TaskHandle{};
}

TaskHandle Engine::disk_poller_task() const {
  std::lock_guard l(cell_->poller_mu);
  return cell_->poller ? cell_->poller->task : TaskHandle{};
}

DiskPressureSnapshot Engine::disk_pressure_state() const {
  std::lock_guard l(cell_->monitor_mu);
  // Returns the last stored reading and does not touch the file system, so it is cheap enough to
  // ask before each write.
  return cell_->monitor ? cell_->monitor->current() : kNoMonitorSnapshot;
}

std::shared_ptr<DiskPressure> Engine::disk_pressure_monitor() const {
  std::lock_guard l(cell_->monitor_mu);
  // Shared ownership lets the caller keep the monitor after the engine is gone; its local-holder
  // test then answers false.
  return cell_->monitor;
}

std::shared_ptr<blob::PerceptualHashMatcher> Engine::perceptual_hash_matcher() const { return cell_->matcher.get(); }

void Engine::set_perceptual_hash_matcher(std::shared_ptr<blob::PerceptualHashMatcher> matcher) {
  cell_->matcher.set(std::move(matcher));
}

}  // namespace orvim::persist::engine

// The process-wide persistence engine and its handles.
//
// A process hosts one engine, kept in a slot guarded by one process-wide
// mutex. Its identity is the fingerprint
//   "dsn=" dsn NUL "sk=" signing_key_id NUL "lk=" local_key_id NUL "lpk=" local_pqc_key_id
// (absent values count as empty). `Engine::open`:
//   - slot holds an open engine with the same fingerprint: another handle on
//     it (nothing else of the call takes effect);
//   - slot holds an open engine with another fingerprint: ConfigMismatch;
//   - otherwise builds a new engine, in this order: runtime; back end from
//     the DSN (SQLite opened, pragmas, migrations; or Postgres migrated on a
//     dedicated session under the advisory lock, then its pool) and the
//     federation directory over it; keyring signer under the
//     bootstrap lock with retries; local signer pairing and load (the engine
//     signs with the keyring signer when it is Ed25519, else with the local
//     signer through its adapter); cache setting and eviction settings;
//     eviction sweeper (when enabled and the budget is bounded);
//     disk-pressure monitor and poller (only when a disk variable or the
//     overrides are given); the one-shot post-quantum back-fill (last, once
//     nothing can fail); then installs it in the slot. A failure at any step
//     releases what was built (joining the new runtime) and leaves the slot
//     as it was.
//
// Engine states:   open --close()/reset_engine()--> closed   (never back)
//   `close` refuses while consumers are registered (unless forced), sets the
//   closed flag, fires the sweeper's and the poller's stop signals and
//   empties the slot. The runtime, back end and signers live on until the
//   last handle (or hand-off reference) lets go; then the runtime joins its
//   workers.
//
// Every checked use runs `check`: closed gives Closed, a process other than
// the constructing one (after fork()) gives UsedAcrossFork.
//
// Threads: handles are cheap copies and may be used from any thread. The
// construction mutex is held for the whole construction (back end open and
// signer start included); callers that hold another global lock (such as a
// host interpreter lock) must release it before calling `open`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "persist/blob/error.hpp"
#include "persist/blob/matcher.hpp"
#include "persist/engine/backend.hpp"
#include "persist/engine/bootstrap.hpp"
#include "persist/engine/config.hpp"
#include "persist/engine/disk_pressure.hpp"
#include "persist/engine/engine_error.hpp"
#include "persist/engine/identity_aggregate.hpp"
#include "persist/engine/local_signer.hpp"
#include "persist/engine/runtime.hpp"
#include "persist/trace/ingest.hpp"

namespace orvim::persist::federation {
class FederationDirectory;
struct FederationError;
struct EmitAttestationInput;
}
namespace orvim::persist::store::sqlite::directory {
class SqliteDirectory;
}

namespace orvim::persist::engine {

class LocalSigner;
using DirectoryRef = std::shared_ptr<federation::FederationDirectory>;

// One pass of the eviction sweeper: rows evicted, or the failure text (a
// blob-store back-end detail). The blob store provides the production pass
// (the default of SQLite engines); an engine with no pass runs its sweeper
// loop idle (it only waits for its cadence and stop signal).
using SweepPass = std::function<Result<std::uint64_t, std::string>(
    const BackendDispatch&, const DirectoryRef&, const ReplicationConfig&, const std::shared_ptr<LocalSigner>&)>;

class LocalPqcSigner;

// The one-shot post-quantum back-fill over rows that lack their ML-DSA-65
// signature (the key-completion code provides it, persist/keys). It gets the
// whole local signer, whose post-quantum half is present, because it must
// tell this engine's own rows from other signers'. Runs detached on the
// runtime; its outcome is its own to report.
using PqcSweepTask =
    std::function<void(const BackendDispatch&, const DirectoryRef&, const std::shared_ptr<const LocalSigner>&)>;

struct EngineOptions {
  std::string dsn;
  std::string signing_key_id;
  std::optional<std::string> local_key_id;
  std::optional<std::string> local_key_path;
  std::optional<std::string> local_pqc_key_id;
  std::optional<std::string> local_pqc_key_path;
  bool pqc_sweep_on_init = true;
  bool replication_sweeper_enabled = true;
  CacheArguments cache;
  std::optional<DiskPressureOverrides> disk_pressure;
  // The host's refusal of the `disk_pressure` argument itself (not a
  // mapping, a key that is not text). It is raised where a new engine reads
  // its disk settings: a construction that attaches to the open engine reads
  // none of its settings, so it does not refuse them either.
  std::optional<std::string> disk_pressure_refusal;

  // Seams; the defaults are the production choices.
  EnvLookup env;                              // empty: the process environment
  std::size_t worker_threads = 0;             // 0: one per processor
  KeyringSignerFactory keyring_factory;       // empty: keyring::get_platform_signer
  std::shared_ptr<FreeBytesSource> free_bytes;  // empty: statvfs
  std::chrono::milliseconds bootstrap_lock_wait = kDefaultBootstrapLockWait;
  RetrySleep retry_sleep;                      // empty: sleep the calling thread
  SweepPass sweep_pass;                        // empty: the blob store's pass
  ContentKemSource content_kem;                // empty: the blob store's content identity
  PqcSweepTask pqc_sweep;                      // empty: the directory sweep (persist/keys)
  std::chrono::milliseconds min_disk_poll_interval = kMinDiskPollInterval;
  std::chrono::milliseconds min_sweep_interval = std::chrono::seconds(1);
  std::string current_dir;                     // empty: getcwd()
  std::size_t postgres_pool_size = 0;          // 0: kDefaultPoolSize or twice the workers, the larger
};

// The fingerprint text of the engine identity (see the file comment).
std::string engine_fingerprint(const EngineOptions& o);

struct EngineCell;  // engine.cpp


class Engine {
 public:
  // open: a handle on the process's engine for `options` (see above).
  // `built`, when given, is set to true when this call built the engine and
  // to false when it attached to the engine already open.
  static Result<Engine, EngineError> open(EngineOptions options, bool* built = nullptr);

  // reset_engine: closes and forgets the slot's engine, if any; the engine is
  // torn down (runtime joined) once its last holder lets go, outside the
  // process-wide mutex.
  static void reset_engine();

  // check: nothing, Closed ("engine has been closed — construct a new
  // Engine(...)") or UsedAcrossFork ("engine was constructed in pid {} but
  // used in pid {} — a Boost.Asio runtime does not survive fork(); ...").
  Result<void, EngineError> check() const;
  bool is_closed() const;

  // engine_handle: after `check`, another handle sharing everything.
  Result<Engine, EngineError> engine_handle() const;

  // close: see the file comment. Refusal (Backend): "close() refused — {n}
  // consumer(s) still registered: [{names}]. Each adapter must
  // deregister_consumer() on teardown, or pass force=True to close anyway."
  Result<void, EngineError> close(bool force = false);

  // Consumer registry: names of adapters that must deregister before close.
  // A name is registered once however often it is registered again; one
  // deregistration removes it.
  void register_consumer(std::string name);
  bool deregister_consumer(const std::string& name);
  std::size_t consumer_count() const;

  // Shared parts.
  const std::shared_ptr<Runtime>& runtime() const;
  const BackendDispatch& backend() const;
  // directory: the federation directory over the back end, one object for
  // the engine's life (the SQLite directory on the store's connection, or
  // the Postgres directory on the back end's pool).
  const DirectoryRef& directory() const;
  // sqlite_directory: the same object as its SQLite type (for installing an
  // admission gate or a policy); null on other back ends.
  const std::shared_ptr<store::sqlite::directory::SqliteDirectory>& sqlite_directory() const;
  const std::string& signing_key_id() const;
  const std::shared_ptr<keyring::HardwareSigner>& keyring_signer() const;
  // engine_signer: the keyring signer when it signs Ed25519; otherwise the
  // local signer through the adapter when one is loaded; else the keyring's.
  const std::shared_ptr<keyring::HardwareSigner>& engine_signer() const;
  // select_signer_for_key_id: the signer that answers for `key_id` — the
  // local signer (through the adapter) when its key id equals `key_id` byte
  // for byte, otherwise the keyring signer. Never fails.
  std::shared_ptr<keyring::HardwareSigner> select_signer_for_key_id(std::string_view key_id) const;
  const std::shared_ptr<LocalSigner>& local_signer() const;
  std::uint32_t constructed_pid() const;
  // executor: a task-spawner record holding a new runtime reference (the
  // receiver calls its drop once).
  AsyncExecutor executor() const;

  // Signing with the engine's identities.
  // public_key_b64: the keyring signer's public key, standard base64.
  // Failure (Backend): "public_key: {key store message}".
  Result<std::string, EngineError> public_key_b64() const;
  // sign: the keyring signer's signature over `message`, unchanged.
  // Failure (Backend): "sign: {key store message}".
  Result<Bytes, EngineError> sign(ByteSpan message) const;
  // sign_hybrid_local: Ed25519 then ML-DSA-65 with the local signer;
  // without one, the NoLocalSigner refusal.
  Result<HybridSignature, LocalSignerError> sign_hybrid_local(ByteSpan message) const;
  // local_derived_key_id: the federation key id of the engine signer (its key
  // alias and 32-byte Ed25519 public key). Failures are ClassicalSign errors
  // around "local_derived_key_id: hardware public_key read failed: {}" or
  // "local_derived_key_id: signer public_key is {} bytes, not a 32-byte
  // Ed25519 key — ...".
  Result<std::string, LocalSignerError> local_derived_key_id() const;
  // pqc_public_key_base64: the local ML-DSA-65 public key in standard
  // base64, or nullopt without a local post-quantum half.
  std::optional<std::string> pqc_public_key_base64() const;
  // is_local_or_family_holder: true when `holder_key_id` is this node's key
  // id (the local signer's derived id, else `signing_key_id`), else the
  // installed family-membership check's answer, else false. Never fails.
  // The check an engine starts with accepts an active member of a family
  // this node is itself an active member of (a directory failure: no); the
  // engine also installs this test as its disk-pressure monitor's
  // local-holder test, which the blob gates consult.
  bool is_local_or_family_holder(std::string_view holder_key_id) const;
  void set_family_holder_check(std::function<bool(std::string_view)> check);

  // Emission under the local key through the engine's directory (emit.hpp);
  // the new attestation id, or the step's FederationError.
  Result<std::string, federation::FederationError> emit_attestation(const federation::EmitAttestationInput& input) const;
  Result<std::string, federation::FederationError> emit_delegation(std::string_view delegate_key_id,
                                                                   const std::vector<std::string>& scope,
                                                                   bool sub_delegation) const;
  Result<std::string, federation::FederationError> emit_withdraws(std::string_view attestation_id,
                                                                  std::string_view attested_key_id) const;

  // local_identity_aggregate: the local identity aggregate with the
  // caller's optional transport keys (build_local_identity_aggregate over
  // the engine's content identity and clock). Without a local signer: a
  // local-signer failure with the NoLocalSigner text.
  Result<LocalIdentityAggregate, AggregateError> local_identity_aggregate(
      const std::optional<std::string>& transport_x25519_b64,
      const std::optional<std::string>& transport_ed25519_b64) const;

  // The local blob cache: one eviction pass now with the current
  // configuration (rows evicted; the background loop runs the same pass),
  // and the cache's total size. Failures are blob-store back-end errors.
  Result<std::uint64_t, blob::BlobError> sweep_evictions_once() const;
  Result<std::uint64_t, blob::BlobError> cache_usage_bytes() const;

  // Replication configuration, budget and sweeper.
  ReplicationConfig replication_config() const;
  void set_trust_threshold(double threshold);
  // set_storage_budget_bytes installs the new budget; a bounded budget
  // (re)starts the eviction sweeper, the unbounded one stops it.
  void set_storage_budget_bytes(std::uint64_t budget);
  std::uint64_t cache_budget_bytes() const;
  bool eviction_sweeper_running() const;
  // The current sweeper and poller tasks (invalid handles when none); for
  // monitoring and for waiting on their end after close.
  TaskHandle eviction_sweeper_task() const;
  TaskHandle disk_poller_task() const;

  // Disk pressure: the monitor's last snapshot, or the no-monitor snapshot.
  DiskPressureSnapshot disk_pressure_state() const;
  std::shared_ptr<DiskPressure> disk_pressure_monitor() const;

  // The perceptual-hash matcher slot consulted by signed puts of inline
  // blobs: empty until the embedding program installs a matcher (nothing in
  // Python does); a reader gets a shared handle and calls it unlocked.
  std::shared_ptr<blob::PerceptualHashMatcher> perceptual_hash_matcher() const;
  void set_perceptual_hash_matcher(std::shared_ptr<blob::PerceptualHashMatcher> matcher);

  // The handle's cell; two handles share an engine iff these are equal.
  const EngineCell* cell() const { return cell_.get(); }

 private:
  explicit Engine(std::shared_ptr<EngineCell> cell) : cell_(std::move(cell)) {}
  std::shared_ptr<EngineCell> cell_;
};

}  // namespace orvim::persist::engine

// Capsule names and payload records handed to other native modules of the
// same process. Only the executor record and its table are a stable
// interface across separately built consumers: field order, the 64-bit
// version and the C calling convention are fixed; the other payloads are
// shared declarations between modules of one build.
//
// Consumer contract: check the capsule name with PyCapsule_GetPointer; for
// the executor read the first word of the record, then compare
// `vtable->abi_version` with 1 and refuse on any difference; never free a
// payload; pass tasks only through `spawn`.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "persist/engine/backend.hpp"
#include "persist/engine/local_signer.hpp"
#include "persist/engine/runtime.hpp"
#include "persist/federation/admission.hpp"
#include "persist/federation/directory.hpp"

namespace orvim::keyring {
class HardwareSigner;
}

namespace orvim::py::persist_mod {

inline constexpr const char* kExecutorCapsuleName = "orvim_persist::executor_capsule_v1";
inline constexpr const char* kRuntimeHandleCapsuleName = "orvim_persist::runtime_handle";
inline constexpr const char* kBlobStorageCapsuleName = "orvim_persist::blob_storage";
inline constexpr const char* kOutboundQueueCapsuleName = "orvim_persist::outbound_queue";
inline constexpr const char* kFederationDirectoryCapsuleName = "orvim_persist::federation_directory";
inline constexpr const char* kKeyringSignerCapsuleName = "orvim_persist::keyring_signer";
inline constexpr const char* kLocalSignerCapsuleName = "orvim_persist::local_signer";
inline constexpr const char* kTrustScoringCapsuleName = "orvim_persist::trust_scoring";

extern "C" {
// The capsule's record: its first word points at the engine's executor
// record (data pointer and the version-1 table of spawn and drop, laid out
// as consumers read it: a 64-bit version, then the two functions).
struct ExecutorCapsuleRecord {
  persist::engine::AsyncExecutor* executor;
  char* name_copy;  // always null here
};
}

struct RuntimeHandlePayload {
  std::uint64_t scheduler_kind;  // 1 multi-thread, 0 current-thread
  std::shared_ptr<persist::engine::Runtime> runtime;
};
struct BackendPayload {
  std::uint64_t kind;  // 1 SQLite, 0 Postgres
  std::shared_ptr<persist::engine::SqliteBackend> sqlite;      // kind 1
  std::shared_ptr<persist::store::postgres::PostgresBackend> postgres;  // kind 0
};
struct DirectoryPayload {
  std::shared_ptr<persist::federation::FederationDirectory> directory;
};
struct KeyringSignerHandle {
  std::string key_id;
  std::shared_ptr<keyring::HardwareSigner> hardware;
  std::shared_ptr<const persist::engine::LocalPqcSigner> pqc;  // null without a local PQ half
};
struct LocalSignerPayload {
  std::shared_ptr<persist::engine::LocalSigner> signer;
};
// The installed admission gate: its scorer, threshold and mode, shared.
struct TrustScoringPayload {
  std::shared_ptr<persist::federation::AdmissionGate> gate;
};

}  // namespace orvim::py::persist_mod

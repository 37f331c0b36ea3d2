// Capsule names and payload records handed to other native modules of the
// same process. Only the executor record and its table are a stable
// interface across separately built consumers: field order, the 64-bit
// version and the C calling convention are fixed; the other payloads are
// shared declarations between modules of one build.
//
// Consumer contract: check the capsule name with PyCapsule_GetPointer; read
// the executor capsule's pointer as an AsyncExecutor (data pointer, then
// table), then compare `vtable->abi_version` with 1 and refuse on any
// difference; never free a payload; pass tasks only through `spawn`; copy
// what is kept before letting go of the capsule (the executor record lives
// only as long as its capsule).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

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
// The executor capsule's payload. It begins with the engine's executor
// record itself (data pointer, then the version-1 table of a 64-bit version
// and the two functions), so the capsule pointer is an AsyncExecutor to a
// consumer. The fields behind it are the producer's own: `executor` is the
// heap record `head` was copied from, holding the runtime reference that
// the capsule's destructor drops once (with the capsule gone, nobody reads
// `head` any more); `name_copy` is always null.
struct ExecutorCapsuleRecord {
  ExecutorCapsuleRecord(persist::engine::AsyncExecutor* owned, char* name) : executor(owned), name_copy(name) {
    if (owned != nullptr) head = *owned;
  }

  persist::engine::AsyncExecutor head{nullptr, nullptr};
  persist::engine::AsyncExecutor* executor;
  char* name_copy;
};
}
static_assert(std::is_standard_layout_v<ExecutorCapsuleRecord> && offsetof(ExecutorCapsuleRecord, head) == 0,
              "an executor capsule's pointer must address its AsyncExecutor");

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
// Laid out signer, PQ signer, key id; made from (key id, signer, PQ signer).
struct KeyringSignerHandle {
  KeyringSignerHandle(std::string id, std::shared_ptr<keyring::HardwareSigner> signer,
                      std::shared_ptr<const persist::engine::LocalPqcSigner> pqc_signer)
      : hardware(std::move(signer)), pqc(std::move(pqc_signer)), key_id(std::move(id)) {}

  std::shared_ptr<keyring::HardwareSigner> hardware;
  std::shared_ptr<const persist::engine::LocalPqcSigner> pqc;  // null without a local PQ half
  std::string key_id;
};
struct LocalSignerPayload {
  std::shared_ptr<persist::engine::LocalSigner> signer;
};
// The installed admission gate: its scorer, threshold and mode, shared.
struct TrustScoringPayload {
  std::shared_ptr<persist::federation::AdmissionGate> gate;
};

}  // namespace orvim::py::persist_mod

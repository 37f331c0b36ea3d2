// What the edge takes from the persistence Engine object it is started on:
// the named hand-off capsules, read and checked, and the signing identity
// made from the keyring signer among them.
//
// Handles, in the order they are taken (needed unless marked optional):
//   runtime_handle_capsule        the engine's runtime (shared reference)
//   executor_capsule              the task spawner table; version must be 1
//   federation_directory_capsule  the directory (shared)
//   outbound_queue_capsule        the store back end (kind word + SQLite back end)
//   keyring_signer_capsule        key alias, keyring signer, optional ML-DSA-65 half
//   trust_scoring_capsule         optional; the trust gate of inbound envelopes
//   local_signer_capsule          optional; checked, not used (see build_signing_identity)
// Every failure raises the exception of its step (RuntimeError for an object
// without runtime_handle_capsule or executor_capsule, taken for a persistence
// module too old to offer them, and for a table of another version;
// TypeError for an unusable handle) and releases what was taken so far.
#pragma once

#include "python/binding/binding.hpp"

#include <memory>
#include <string>

#include "edge/core/identity.hpp"
#include "persist/engine/backend.hpp"
#include "persist/engine/local_signer.hpp"
#include "persist/engine/runtime.hpp"
#include "persist/federation/admission.hpp"
#include "persist/federation/directory.hpp"
#include "python/orvim_edge/py_edge.hpp"

namespace orvim::keyring {
class HardwareSigner;
}

namespace orvim::py::edge_mod {

struct HandOff {
  std::shared_ptr<persist::engine::Runtime> runtime;
  SharedSpawner spawner;
  std::shared_ptr<persist::federation::FederationDirectory> directory;
  std::uint64_t backend_kind = 0;  // 1 SQLite, otherwise Postgres
  std::shared_ptr<persist::engine::SqliteBackend> sqlite;                // kind 1
  std::shared_ptr<persist::store::postgres::PostgresBackend> postgres;  // kind 0
  std::string keyring_alias;
  std::shared_ptr<keyring::HardwareSigner> keyring_signer;
  std::shared_ptr<const persist::engine::LocalPqcSigner> pqc;  // null without a post-quantum half
  // The engine's trust gate for inbound envelopes; null when it offers none.
  std::shared_ptr<persist::federation::AdmissionGate> gate;

  // The engine's back end as the stores over it take it.
  persist::engine::BackendDispatch backend() const {
    return {backend_kind == 1 ? persist::engine::BackendKind::Sqlite : persist::engine::BackendKind::Postgres, sqlite,
            postgres};
  }
};

// Takes the needed handles and the trust-scoring gate (steps up to the key
// id derivation). Holds the interpreter.
HandOff take_needed_handles(PyObject* engine);
// Takes the optional local signer (after the key id is derived): an unusable
// one ends the start, a missing one is logged. The edge signs nothing with
// it (see build_signing_identity).
void take_local_signer(PyObject* engine);

// The federation key id: derive_key_id(alias, keyring public key). Reads the
// key on the engine's runtime with the interpreter released. RuntimeError
// "init_edge_runtime: federation pubkey read for derive_key_id failed: {}"
// or the 32-byte message.
std::string derive_federation_key_id(const HandOff& h);

// The edge's signing identity under `key_id`: the keyring signer and its
// post-quantum half. It signs the envelopes and also the announce
// attestation, even when the engine offers a local signer: peers verify the
// attestation against the key their directory holds for `key_id`, and that
// key id is derived from the keyring key, so an attestation signed by a
// different local key would never verify and the edge would never root.
std::shared_ptr<const edge::EdgeIdentity> build_signing_identity(const HandOff& h, const std::string& key_id);

// A spawner over `runtime` that holds its own runtime reference; the last
// owner gives it back.
SharedSpawner make_shared_spawner(std::shared_ptr<persist::engine::Runtime> runtime);

}  // namespace orvim::py::edge_mod

// Post-quantum completion of federation rows: the signing step every
// completer shares, the checked attach, the per-write fill-ins and the sweep.
//
// A row of `federation_keys`, `federation_attestations` or
// `federation_revocations` may be stored with only its Ed25519 scrub
// signature ("hybrid pending"). Completing it adds the ML-DSA-65 half.
//
// Signed message. A hybrid signature is Ed25519 over M and ML-DSA-65 over
// M ‖ Ed25519 signature, where M is what admission verified the classical
// half over when the row entered:
//
//   table          M
//   keys           SHA-256(RFC 8785 bytes of registration_envelope), 32 bytes
//   attestations   RFC 8785 bytes of attestation_envelope
//   revocations    SHA-256(RFC 8785 bytes of revocation_envelope), 32 bytes
//
// So a completed row verifies wherever it is checked: here, in
// `verify_signed_*`, in the rooting walk, and at a peer's admission.
//
// Invariants:
//   1. This engine signs only rows whose signer is its own key: a key row
//      that is self-signed with this engine's Ed25519 key, or an attestation
//      or revocation whose `scrub_key_id` names a key row holding this
//      engine's Ed25519 and ML-DSA-65 public keys. It never attaches its
//      ML-DSA-65 key or signature to another party's row.
//   2. Every attach (sweep, fill-in, host) first verifies the complete hybrid
//      signature against the row's own signer; a half that does not verify is
//      refused and nothing is stored.
//   3. A completed row is never completed again (the store's update is
//      conditional on the row still being pending), and local-tier
//      attestations, which carry no signature, are never completed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "persist/engine/engine.hpp"
#include "persist/engine/local_signer.hpp"
#include "persist/federation/directory.hpp"

namespace orvim::persist::keys {

namespace fed = ::orvim::persist::federation;

enum class PqcTable : std::uint8_t { Keys, Attestations, Revocations };

// scrub_message: M of the table above for `envelope`, or the canonicaliser's
// error text ("jcs (rfc 8785): {}").
Result<Bytes, std::string> scrub_message(PqcTable table, const json::Value& envelope);

// cold_path_pqc_sign: (ML-DSA-65 public key, signature), both standard
// base64, over M ‖ decoded classical signature. Failures, in this order:
// "canonicalize: {}", "classical_sig base64 decode: {}", "sign: {}".
Result<std::pair<std::string, std::string>, std::string> cold_path_pqc_sign(const engine::LocalPqcSigner& signer,
                                                                            PqcTable table,
                                                                            const json::Value& envelope,
                                                                            std::string_view classical_b64);

// The checked attaches: the row must exist ("{table} row {id} does not exist",
// federation_invalid_argument), be a federation-tier row (local-tier
// attestations: federation_invalid_argument), still be pending
// ("... is already PQC-complete", federation_conflict), and the supplied half
// must verify with the row's classical half against the row's signer
// (federation_signature_invalid). Then the store's conditional attach runs.
fed::DirResult<void> attach_key_pqc_checked(fed::FederationDirectory& dir, std::string_view key_id,
                                            std::string_view pubkey_ml_dsa_65_base64,
                                            std::string_view scrub_signature_pqc);
fed::DirResult<void> attach_attestation_pqc_checked(fed::FederationDirectory& dir, std::string_view attestation_id,
                                                    std::string_view scrub_signature_pqc);
fed::DirResult<void> attach_revocation_pqc_checked(fed::FederationDirectory& dir, std::string_view revocation_id,
                                                   std::string_view scrub_signature_pqc);

// is_own_row: whether `local` may complete the row (invariant 1). Directory
// failures answer false.
bool is_own_row(fed::FederationDirectory& dir, const engine::LocalSigner& local, PqcTable table, std::string_view id);

struct TableSweepCounts {
  std::uint64_t scanned = 0;
  std::uint64_t signed_ = 0;
  std::uint64_t failed = 0;
};

struct PqcSweepReport {
  TableSweepCounts keys, attestations, revocations;
  std::uint64_t scanned() const { return keys.scanned + attestations.scanned + revocations.scanned; }
  std::uint64_t signed_() const { return keys.signed_ + attestations.signed_ + revocations.signed_; }
  std::uint64_t failed() const { return keys.failed + attestations.failed + revocations.failed; }
};

// pqc_sweep: keys, attestations, revocations in turn, at most `batch_size`
// pending rows each; rows of other signers are counted as scanned and left
// for their own signer. Never fails: failures are logged and counted. A
// local signer without its post-quantum half, or a batch below one,
// completes nothing.
PqcSweepReport pqc_sweep(fed::FederationDirectory& dir, const engine::LocalSigner& local, std::int64_t batch_size);

// The engine's start-up back-fill: one sweep of 1000 rows per table.
engine::PqcSweepTask pqc_sweep_task();

// cold_path_pqc_fill: the per-write fill-in, run detached on `runtime` after
// a successful write of row `id` when `local` has a post-quantum half and the
// row is its own; failures only log warnings (fields `{id_field}` and
// `error`) and leave the row pending.
void cold_path_pqc_fill(engine::Runtime& runtime, std::shared_ptr<fed::FederationDirectory> dir,
                        std::shared_ptr<const engine::LocalSigner> local, PqcTable table, std::string id,
                        json::Value envelope, std::string classical_b64);

}  // namespace orvim::persist::keys

// Holder attestations of blobs as the SQLite store keeps them, and the signed
// withdraws that cancel a holding.
//
// A holding of blob D by key K is a federation attestation with
//   attesting_key_id = K,
//   attestation_type = "holds_bytes:sha256:" + first 8 lower-case hex digits of D,
//   attestation_envelope = {"kind":"holds_bytes","evidence_refs":[hex(D), ...]}
// where some element of evidence_refs equals the 64-digit lower-case hex of D
// (the 8-digit type alone cannot tell blobs apart). It is withdrawn when an
// attestation of type "withdraws" by the same key K carries
// "references_attestation_id" equal to its id; withdraws by other keys cancel
// nothing.
//
// emit_holding_withdraws, for a holding H, under the local signer:
//   envelope {"kind":"withdraws","references_attestation_id":H.id,
//             "references_attestation_type":H.type};
//   canonical bytes (RFC 8785), hybrid signature, and the record of
//   engine::store_emitted_attestation (attesting = attested = scrub key =
//   the signer's derived key id, tier and cohort "federation", every time
//   field = `now`) through the directory's put_attestation.
// Failures (back-end kind): "withdraws canonicalize: jcs (rfc 8785): {}",
//   "withdraws hybrid-sign: {} — cannot emit a conformant federation-tier
//   withdraws without a hybrid (Ed25519 + ML-DSA-65) signer (CC 5.3.2.4.3.1)",
//   "withdraws put_attestation: {}".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "persist/blob/error.hpp"
#include "persist/engine/local_signer.hpp"
#include "persist/federation/directory.hpp"
#include "persist/store/sqlite/connection.hpp"

namespace orvim::persist::blob {

inline constexpr std::string_view kHoldsBytesTypePrefix = "holds_bytes:sha256:";
inline constexpr std::string_view kWithdrawsType = "withdraws";

// holds_bytes_attestation_type: the holder type of a 32-byte digest.
std::string holds_bytes_attestation_type(ByteSpan digest);

struct Holding {
  std::string attestation_id;
  std::string attestation_type;
};

// live_holdings_by: the holdings of `digest` by `key_id` that the same key
// has not withdrawn, in the database's row order. The caller holds the
// connection lock. Failure: the SQLite text with the statement's context.
Result<std::vector<Holding>, std::string> live_holdings_by(store::sqlite::Connection& conn, ByteSpan digest,
                                                           std::string_view key_id);

// emit_holding_withdraws: the new withdraws attestation's id (see above).
Result<std::string, BlobError> emit_holding_withdraws(federation::FederationDirectory& directory,
                                                      const Holding& holding, const engine::LocalSigner& signer,
                                                      UtcTime now);

}  // namespace orvim::persist::blob

// The announce attestation: the signed statement in the application data of
// every edge announce that binds the announced Reticulum identity and
// destination to the edge's federation key for an epoch.
//
// Application data: the compact JSON of `AnnounceAttestation` (members
// transport_identity_pubkey, federation_key_id,
// federation_pubkey_ed25519_base64, epoch, signature, in that order; keys
// and signature in padded standard base64).
//
// Signed statement (integers unsigned 64-bit big-endian), 90 + n bytes:
//
//   | bytes | content                                              |
//   |-------|------------------------------------------------------|
//   | 34    | kAttestationLabel                                    |
//   | 8     | 32                                                   |
//   | 32    | Ed25519 key of the announced transport identity      |
//   | 8     | n, the length of federation_key_id                   |
//   | n     | federation_key_id, UTF-8                             |
//   | 8     | epoch                                                |
//
// The receiver also checks that the signed transport key is the key of the
// identity whose announce carries the attestation: otherwise anyone could
// copy a peer's attestation into an announce of their own identity and take
// the peer's slot in the announce cache (sends to the peer would then go to
// the copier's destination, and the peer's own announce of the same epoch
// would be ignored as stale). An announce is signed by its identity, so the
// attestation is valid only in announces its signer's node made. The
// claimed federation key is not signed: it only picks the key the directory
// must confirm.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "edge/core/error.hpp"
#include "edge/core/identity.hpp"
#include "edge/core/records.hpp"

namespace orvim::edge::transport::reticulum {

inline constexpr std::string_view kAttestationLabel = "orvim/edge/announce-attestation/v1";
static_assert(kAttestationLabel.size() == 34);

using Key32 = std::array<std::uint8_t, 32>;
using Hash16 = std::array<std::uint8_t, 16>;

Bytes attestation_signing_bytes(const Key32& transport_key, std::string_view federation_key_id, std::uint64_t epoch);

// Signs an attestation with the federation signer of `identity`. Config
// texts: "federation pubkey: {}", "federation Ed25519 pubkey must be 32
// bytes, got {}", "attestation sign: {}". Returns the application data.
Result<std::string, std::string> make_attestation(const EdgeIdentity& identity, const Key32& transport_key,
                                                  std::uint64_t epoch);

struct ReadAttestation {
  AnnounceAttestation record;
  Key32 transport_key{};
  std::array<std::uint8_t, 64> signature{};
};

// Decode one fixed-length base64 member of a parsed attestation:
// `transport_identity_pubkey` (32 bytes) and `signature` (64 bytes).
// FieldDecode naming the member, with "{member}: base64: {decoder message}"
// or "{member}: expected {N} bytes, got {n}" in `text`.
Result<Key32, AttestationVerifyError> decode_transport_key(const AnnounceAttestation& a);
Result<std::array<std::uint8_t, 64>, AttestationVerifyError> decode_signature(const AnnounceAttestation& a);

// Reads announce application data: the JSON form (Parse with the reader's
// message), then the transport key and then the signature, as above. Never
// reads past `app_data`. Rooting does not use it: there the directory walk
// comes between the JSON and the two members (see judge_announce).
Result<ReadAttestation, AttestationVerifyError> read_attestation(ByteSpan app_data);

// Checks the signature under `federation_key`:
// SignatureInvalid when it does not verify (with "ed25519 verify: {}" in
// `text` for a key the verifier refuses).
Result<void, AttestationVerifyError> verify_attestation(const ReadAttestation& a, const Key32& federation_key);

}  // namespace orvim::edge::transport::reticulum

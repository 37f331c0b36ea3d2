// The rooting walk: from a key, follow the signer named by each
// registration (`scrub_key_id`) up to a self-signed key, check every link's
// signature against the key that signed it, and turn the outcome into a
// typed verdict. A peer's claim "key id K has public key P" is believed only
// when the directory holds K with exactly P and K's chain ends at a steward
// bootstrap whose links all verify.
//
// Invariants:
//   1. A chain holds at most 64 links; the depth test precedes the cycle test,
//      and both precede each lookup. A self-signed key ends the chain.
//   2. `root_binding` never fails: directory faults become verdicts.
//   3. A key that is revoked (a stored revocation in effect at the time of
//      the check) or outside its validity period roots nothing, wherever it
//      stands on the chain: trust must not survive the revocation of the key
//      it flows through.
//   4. Under the strict policy a link without its post-quantum half does not
//      verify, so a classical-only chain is not confirmed.
//   5. With pinned stewards, a chain ending at any other self-signed steward
//      is not rooted (anyone can self-sign a key called a steward).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/time.hpp"
#include "persist/federation/directory.hpp"

namespace orvim::persist::federation {

inline constexpr std::uint32_t kMaxProvenanceDepth = 64;

struct ProvenanceLink {
  std::string key_id;
  std::string pubkey_ed25519_base64;
  std::optional<std::string> pubkey_ml_dsa_65_base64;
  std::string identity_type;
  std::string identity_ref;
  std::string original_content_hash;
  std::string scrub_signature_classical;
  std::optional<std::string> scrub_signature_pqc;
  std::string scrub_key_id;
  std::string scrub_timestamp;
  bool is_self_signed = false;
  // Validity period of the key (not part of the JSON form).
  UtcTime valid_from;
  std::optional<UtcTime> valid_until;

  static ProvenanceLink from_key_record(const KeyRecord& r);
  json::Value to_json_value() const;
};

struct ProvenanceChain {
  std::string key_id;
  std::vector<ProvenanceLink> chain;
  bool terminates_at_steward_bootstrap = false;
  json::Value to_json_value() const;
};

enum class RootingReason : std::uint8_t {
  UnknownKeyId,
  PubkeyMismatch,
  BrokenProvenanceLink,
  UnsignedProvenanceLink,
  NotRootedAtSteward,
  CycleDetected,
  OverDepth,
  DirectoryError,
  KeyRevoked,
  KeyExpired,
};

struct RootingRejection {
  RootingReason reason{};
  std::string key_id;
  std::string claimed_pubkey_ed25519_base64;    // PubkeyMismatch
  std::string directory_pubkey_ed25519_base64;  // PubkeyMismatch
  std::string missing_parent_key_id;            // BrokenProvenanceLink
  std::string signed_by_key_id;                 // UnsignedProvenanceLink
  std::string detail;                           // UnsignedProvenanceLink, DirectoryError, KeyRevoked, KeyExpired
  std::string identity_type;                    // NotRootedAtSteward
  std::uint32_t max_depth = 0;                  // OverDepth

  // "unknown_key_id", ... "key_revoked", "key_expired".
  std::string_view reason_text() const;
  // "rooting_" followed by the reason.
  std::string kind() const;
  json::Value to_json_value() const;  // the rejected verdict's JSON form
};

struct RootingVerdict {
  std::variant<ProvenanceChain, RootingRejection> value;
  bool confirmed() const { return value.index() == 0; }
  const ProvenanceChain& chain() const { return std::get<0>(value); }
  const RootingRejection& rejection() const { return std::get<1>(value); }
  json::Value to_json_value() const;
};

struct RootingPolicy {
  // Links must carry and verify both signature halves.
  bool require_hybrid = false;
  // The instant of the revocation and validity checks; now when absent.
  std::optional<UtcTime> at;
  // When not empty, only these steward bootstrap keys root anything: a
  // self-signed "steward" registration proves only that its maker holds the
  // key, so a node that has pinned its stewards should accept no other.
  std::vector<std::string> trusted_stewards;
};

Result<ProvenanceChain, RootingRejection> provenance_chain(FederationDirectory& dir, std::string_view key_id);
Result<void, RootingRejection> verify_provenance_links(const ProvenanceChain& chain, bool require_hybrid = false);
RootingVerdict root_binding(FederationDirectory& dir, std::string_view key_id,
                            std::string_view claimed_pubkey_ed25519_base64, const RootingPolicy& policy = {});

// Why a key may not sign or root at `at`: its revocation or its validity
// period, as a text; nothing when it is usable. Directory errors pass through.
struct KeyUnusable {
  RootingReason reason{};  // KeyRevoked or KeyExpired
  std::string detail;
};
DirResult<std::optional<KeyUnusable>> key_unusable_at(FederationDirectory& dir, const KeyRecord& key, UtcTime at);
// The same judgement over the key's revocations already read with it.
std::optional<KeyUnusable> key_unusable_given(const KeyRecord& key, const std::vector<Revocation>& revocations,
                                              UtcTime at);

// Whether `revoking_key_id` may revoke `revoked_key_id`: the key itself, or a
// key on its provenance chain. An unregistered revoked key is
// `InvalidArgument` (the foreign-key text of a revocation insert), a failed
// read `Backend`, anyone else `SignatureInvalid`.
DirResult<void> check_revocation_authority(FederationDirectory& dir, std::string_view revoking_key_id,
                                           std::string_view revoked_key_id);

// Whether a revocation's signer may speak for it: the revoked, revoking and
// scrub keys are registered (an unregistered one is the foreign-key
// `InvalidArgument` of a revocation insert, judged first), the signer is the
// revoker, its signature holds (`verify`, the back end's check of the
// envelope against the signer's record), and the revoker has authority over
// the revoked key.
DirResult<void> check_revocation_signer(FederationDirectory& dir, const Revocation& rev,
                                        const std::function<DirResult<void>(const KeyRecord&)>& verify);

}  // namespace orvim::persist::federation

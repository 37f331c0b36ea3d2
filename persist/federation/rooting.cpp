// The rooting walk; see rooting.hpp.
#include "persist/federation/rooting.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "base/codec.hpp"
#include "persist/federation/records/common.hpp"
#include "persist/verify/hybrid_verify.hpp"

namespace orvim::persist::federation {

namespace {

std::string time_plus_zero(UtcTime t) { return format_rfc3339(t, FracDigits::Auto, UtcSuffix::PlusZero); }

// Sets just the reason and the key id. The caller fills in the other members that
// RootingRejection::to_json_value writes for that reason, such as max_depth or detail.
RootingRejection reject(RootingReason reason, std::string key_id = {}) {
  RootingRejection r;
  r.reason = reason;
  r.key_id = std::move(key_id);
  return r;
}

// The validity window is half open: a key is usable at exactly valid_from and no longer at exactly
// valid_until. With a window from 10:00 to 12:00, 10:00 passes and 12:00 is refused. Without
// valid_until there is no upper end.
std::optional<KeyUnusable> out_of_validity(std::string_view key_id, UtcTime valid_from,
                                           const std::optional<UtcTime>& valid_until, UtcTime at) {
  // A key that is not valid yet also carries the reason KeyExpired; the detail text is what tells
  // the two cases apart.
  if (at < valid_from) {
    return std::optional<KeyUnusable>(KeyUnusable{RootingReason::KeyExpired,
                                                  "key " + std::string(key_id) + " is not valid before " +
                                                      time_plus_zero(valid_from)});
  }
  if (valid_until && !(at < *valid_until)) {
    return std::optional<KeyUnusable>(KeyUnusable{RootingReason::KeyExpired,
                                                  "key " + std::string(key_id) + " expired at " +
                                                      time_plus_zero(*valid_until)});
  }
  return std::nullopt;
}

// The list must already be that of the key in question, because the revoked_key_id of the entries
// is not compared. The first entry in effect is the one reported, which need not be the earliest
// by time.
std::optional<KeyUnusable> revoked_at(std::string_view key_id, const std::vector<Revocation>& revs, UtcTime at) {
  for (const auto& r : revs) {
    // A revocation counts from the very instant of effective_at; one dated later than the given
    // time is passed over.
    if (!(at < r.effective_at)) {
      return KeyUnusable{RootingReason::KeyRevoked, "key " + std::string(key_id) + " revoked by " + r.revocation_id +
                                                        " effective " + time_plus_zero(r.effective_at)};
    }
  }
  return std::nullopt;
}

// The result has three states: an error means the revocations could not be read, an empty optional
// means the key is usable, and a value says why it is not. Callers must test the error before the
// optional.
DirResult<std::optional<KeyUnusable>> unusable(FederationDirectory& dir, std::string_view key_id, UtcTime valid_from,
                                               const std::optional<UtcTime>& valid_until, UtcTime at) {
  // Validity is tested first because it needs no directory read. A key that is both expired and
  // revoked is therefore reported as expired.
  if (auto out = out_of_validity(key_id, valid_from, valid_until, at)) return out;
  auto revs = dir.revocations_for(key_id);
  if (!revs) return unexpected(revs.error());
  return revoked_at(key_id, *revs, at);
}

}  // namespace

// Copies what the later checks need, so that verify_provenance_links can work without the
// directory. The timestamp becomes text here, while the validity bounds stay times because
// root_binding compares them.
ProvenanceLink ProvenanceLink::from_key_record(const KeyRecord& r) {
  ProvenanceLink l;
  l.key_id = r.key_id;
  l.pubkey_ed25519_base64 = r.pubkey_ed25519_base64;
  l.pubkey_ml_dsa_65_base64 = r.pubkey_ml_dsa_65_base64;
  l.identity_type = r.identity_type;
  l.identity_ref = r.identity_ref;
  l.original_content_hash = r.original_content_hash;
  l.scrub_signature_classical = r.scrub_signature_classical;
  l.scrub_signature_pqc = r.scrub_signature_pqc;
  l.scrub_key_id = r.scrub_key_id;
  l.scrub_timestamp = time_plus_zero(r.scrub_timestamp);
  // A key that signed its own record is the end of the walk in provenance_chain.
  l.is_self_signed = r.scrub_key_id == r.key_id;
  l.valid_from = r.valid_from;
  l.valid_until = r.valid_until;
  return l;
}

// valid_from and valid_until are not written; they serve the time check in root_binding.
json::Value ProvenanceLink::to_json_value() const {
  ObjectWriter w;
  w.put("key_id", key_id)
      .put("pubkey_ed25519_base64", pubkey_ed25519_base64)
      .put("pubkey_ml_dsa_65_base64", pubkey_ml_dsa_65_base64)
      .put("identity_type", identity_type)
      .put("identity_ref", identity_ref)
      .put("original_content_hash", original_content_hash)
      .put("scrub_signature_classical", scrub_signature_classical)
      .put("scrub_signature_pqc", scrub_signature_pqc)
      .put("scrub_key_id", scrub_key_id)
      .put("scrub_timestamp", scrub_timestamp)
      .put("is_self_signed", is_self_signed);
  return w.take();
}

json::Value ProvenanceChain::to_json_value() const {
  json::Array links;
  for (const auto& l : chain) links.push_back(l.to_json_value());
  ObjectWriter w;
  w.put("key_id", key_id).put("chain", json::Value::array(std::move(links)));
  w.put("terminates_at_steward_bootstrap", terminates_at_steward_bootstrap);
  return w.take();
}

// These words are part of the JSON output and, behind the prefix "rooting_", of kind(); KeyRevoked
// gives "key_revoked" and "rooting_key_revoked".
std::string_view RootingRejection::reason_text() const {
  switch (reason) {
    case RootingReason::UnknownKeyId: return "unknown_key_id";
    case RootingReason::PubkeyMismatch: return "pubkey_mismatch";
    case RootingReason::BrokenProvenanceLink: return "broken_provenance_link";
    case RootingReason::UnsignedProvenanceLink: return "unsigned_provenance_link";
    case RootingReason::NotRootedAtSteward: return "not_rooted_at_steward";
    case RootingReason::CycleDetected: return "cycle_detected";
    case RootingReason::OverDepth: return "over_depth";
    case RootingReason::DirectoryError: return "directory_error";
    case RootingReason::KeyRevoked: return "key_revoked";
    case RootingReason::KeyExpired: return "key_expired";
  }
  // Reached just for a value outside the enumerators, since each of them returns above.
  return "directory_error";
}

std::string RootingRejection::kind() const { return "rooting_" + std::string(reason_text()); }

// Each reason writes its own set of members, so a member set on the rejection but not listed under
// its reason does not appear. A new reason needs a case here and in reason_text.
json::Value RootingRejection::to_json_value() const {
  ObjectWriter w;
  w.put("verdict", "rejected").put("reason", reason_text());
  switch (reason) {
    case RootingReason::UnknownKeyId:
    case RootingReason::CycleDetected: w.put("key_id", key_id); break;
    case RootingReason::PubkeyMismatch:
      w.put("key_id", key_id)
          .put("claimed_pubkey_ed25519_base64", claimed_pubkey_ed25519_base64)
          .put("directory_pubkey_ed25519_base64", directory_pubkey_ed25519_base64);
      break;
    case RootingReason::BrokenProvenanceLink:
      w.put("key_id", key_id).put("missing_parent_key_id", missing_parent_key_id);
      break;
    case RootingReason::UnsignedProvenanceLink:
      w.put("key_id", key_id).put("signed_by_key_id", signed_by_key_id).put("detail", detail);
      break;
    case RootingReason::NotRootedAtSteward: w.put("key_id", key_id).put("identity_type", identity_type); break;
    case RootingReason::OverDepth: w.put("max_depth", max_depth); break;
    case RootingReason::DirectoryError: w.put("detail", detail); break;
    case RootingReason::KeyRevoked:
    case RootingReason::KeyExpired: w.put("key_id", key_id).put("detail", detail); break;
  }
  return w.take();
}

json::Value RootingVerdict::to_json_value() const {
  if (!confirmed()) return rejection().to_json_value();
  ObjectWriter w;
  w.put("verdict", "confirmed").put("chain", chain().to_json_value());
  return w.take();
}

// Follows scrub_key_id from the given key to its signer, and on until a self-signed record ends
// the walk. The chain runs from the asked key to the root. Signatures, validity and revocations
// are not looked at here; root_binding adds those checks.
Result<ProvenanceChain, RootingRejection> provenance_chain(FederationDirectory& dir, std::string_view key_id) {
  ProvenanceChain out;
  out.key_id = std::string(key_id);
  std::string current(key_id);
  std::set<std::string> visited;
  while (true) {
    // The limit is tested before the next lookup. If it were 3, a chain whose third link is
    // self-signed would be returned, while a third link naming another signer would be refused
    // without reading a fourth record. A loop at least as long as the limit is also reported as
    // OverDepth.
    if (out.chain.size() >= kMaxProvenanceDepth) {
      auto r = reject(RootingReason::OverDepth);
      r.max_depth = kMaxProvenanceDepth;
      return unexpected(std::move(r));
    }
    // Without this test a loop would run until the depth limit. For A signed by B, B by C and C by
    // B, the second arrival at B is refused with B as the key id.
    if (!visited.insert(current).second) return unexpected(reject(RootingReason::CycleDetected, current));
    auto rec = dir.lookup_public_key(current);
    if (!rec) {
      auto r = reject(RootingReason::DirectoryError);
      r.detail = rec.error().message;
      return unexpected(std::move(r));
    }
    // The lookup succeeded but holds no record. For the first key that means the key is unknown;
    // further on, the last link found names a signer that is absent. If A is signed by a missing
    // B, key_id is A and missing_parent_key_id is B.
    if (!*rec) {
      if (out.chain.empty()) return unexpected(reject(RootingReason::UnknownKeyId, current));
      auto r = reject(RootingReason::BrokenProvenanceLink, out.chain.back().key_id);
      r.missing_parent_key_id = current;
      return unexpected(std::move(r));
    }
    out.chain.push_back(ProvenanceLink::from_key_record(**rec));
    const auto& link = out.chain.back();
    if (link.is_self_signed) {
      // A self-signed root of another identity type still yields a successful result, with this
      // flag false. Callers that need a steward root must test the flag, as root_binding does.
      out.terminates_at_steward_bootstrap = link.identity_type == "steward";
      return out;
    }
    // The signer's id is copied into current, because the reference to the link does not outlive
    // the next push_back.
    current = link.scrub_key_id;
  }
}

// Checks each link's signature with the public keys of the link that its scrub_key_id names, using
// just the chain itself. The self-signed root finds itself in the index and is checked with its
// own key. An empty chain has nothing to fail and passes.
Result<void, RootingRejection> verify_provenance_links(const ProvenanceChain& chain, bool require_hybrid) {
  std::unordered_map<std::string, const ProvenanceLink*> index;
  // The index holds pointers into the caller's chain and is valid as long as that vector is
  // unchanged. If a key id occurs twice, emplace keeps the first link.
  for (const auto& l : chain.chain) index.emplace(l.key_id, &l);
  for (const auto& l : chain.chain) {
    auto it = index.find(l.scrub_key_id);
    if (it == index.end()) {
      auto r = reject(RootingReason::BrokenProvenanceLink, l.key_id);
      r.missing_parent_key_id = l.scrub_key_id;
      return unexpected(std::move(r));
    }
    const ProvenanceLink& signer = *it->second;
    auto unsigned_link = [&](std::string detail) {
      auto r = reject(RootingReason::UnsignedProvenanceLink, l.key_id);
      r.signed_by_key_id = l.scrub_key_id;
      r.detail = std::move(detail);
      return unexpected(std::move(r));
    };
    // The signed message is the raw digest, not its hex text, so it is decoded first; a hash that
    // does not decode is reported as an unsigned link.
    auto digest = hex_decode(l.original_content_hash);
    if (!digest) return unsigned_link("original_content_hash hex decode: " + digest.error().message);
    // The post-quantum signature comes from the link and the post-quantum key from its signer.
    // Either may be absent, and the policy chosen below decides how verify_hybrid treats that.
    std::optional<std::string_view> sig_pqc, key_pqc;
    if (l.scrub_signature_pqc) sig_pqc = *l.scrub_signature_pqc;
    if (signer.pubkey_ml_dsa_65_base64) key_pqc = *signer.pubkey_ml_dsa_65_base64;
    const auto policy = require_hybrid ? verify::HybridPolicy::strict() : verify::HybridPolicy::ed25519_fallback();
    auto ok = verify::verify_hybrid(*digest, l.scrub_signature_classical, sig_pqc, signer.pubkey_ed25519_base64,
                                    key_pqc, policy);
    if (!ok) return unsigned_link(std::string(ok.error().code()));
  }
  return {};
}

DirResult<std::optional<KeyUnusable>> key_unusable_at(FederationDirectory& dir, const KeyRecord& key, UtcTime at) {
  return unusable(dir, key.key_id, key.valid_from, key.valid_until, at);
}

// For callers that already hold the key's revocations. It applies the same tests in the same order
// as key_unusable_at, so both agree when given the same rows.
std::optional<KeyUnusable> key_unusable_given(const KeyRecord& key, const std::vector<Revocation>& revocations,
                                              UtcTime at) {
  if (auto out = out_of_validity(key.key_id, key.valid_from, key.valid_until, at)) return out;
  return revoked_at(key.key_id, revocations, at);
}

// A key may be revoked by itself or by a key above it on its provenance chain. With a leaf signed
// by M and M signed by root R, both M and R may revoke the leaf, but the leaf may not revoke M. A
// walk that ends in a loop, a missing signer or excess depth leads to the refusal at the end.
DirResult<void> check_revocation_authority(FederationDirectory& dir, std::string_view revoking_key_id,
                                           std::string_view revoked_key_id) {
  // Returns before any directory read, so whether the key is registered has to be settled by the
  // caller; check_revocation_signer does so first.
  if (revoking_key_id == revoked_key_id) return {};
  auto chain = provenance_chain(dir, revoked_key_id);
  if (!chain) {
    // A key the directory never registered cannot be revoked: the row's
    // reference to it is what is wrong, as the insert would report.
    if (chain.error().reason == RootingReason::UnknownKeyId) {
      return unexpected(FederationError::invalid_argument("FK constraint violated on revocation insert: revoked key " +
                                                          std::string(revoked_key_id) + " is not registered"));
    }
    // A failed read is no finding about the revoker's authority.
    if (chain.error().reason == RootingReason::DirectoryError)
      return unexpected(FederationError::backend("revocation authority lookup", chain.error().detail));
  } else {
    for (const auto& link : chain->chain)
      if (link.key_id != revoked_key_id && link.key_id == revoking_key_id) return {};
  }
  return unexpected(FederationError::signature_invalid("revoking key " + std::string(revoking_key_id) +
                                                       " may not revoke " + std::string(revoked_key_id) +
                                                       ": it is neither the key nor on its provenance chain"));
}

// The checks run from the claimed key to the chain, its root, its signatures and finally the
// time-bound state of its links. The first failure becomes the verdict, so this order decides
// which reason a caller sees when several apply.
RootingVerdict root_binding(FederationDirectory& dir, std::string_view key_id,
                            std::string_view claimed_pubkey_ed25519_base64, const RootingPolicy& policy) {
  auto rec = dir.lookup_public_key(key_id);
  if (!rec) {
    auto r = reject(RootingReason::DirectoryError);
    r.detail = rec.error().message;
    return {std::move(r)};
  }
  if (!*rec) return {reject(RootingReason::UnknownKeyId, std::string(key_id))};
  // The base64 texts are compared as they stand, so another encoding of the same key bytes counts
  // as a mismatch.
  if ((*rec)->pubkey_ed25519_base64 != claimed_pubkey_ed25519_base64) {
    auto r = reject(RootingReason::PubkeyMismatch, std::string(key_id));
    r.claimed_pubkey_ed25519_base64 = std::string(claimed_pubkey_ed25519_base64);
    r.directory_pubkey_ed25519_base64 = (*rec)->pubkey_ed25519_base64;
    return {std::move(r)};
  }
  auto chain = provenance_chain(dir, key_id);
  if (!chain) return {std::move(chain.error())};
  const auto& last = chain->chain.back();
  // An empty trusted_stewards list accepts whichever steward the chain ends at; otherwise the
  // root's key id must be in the list. The chain has at least one link here, since
  // provenance_chain returns success after adding the root.
  const bool pinned_ok =
      policy.trusted_stewards.empty() ||
      std::find(policy.trusted_stewards.begin(), policy.trusted_stewards.end(), last.key_id) !=
          policy.trusted_stewards.end();
  // The rejection names the root, not the asked key. A steward missing from the list is rejected
  // with the same reason, so identity_type may well read "steward" in it.
  if (!chain->terminates_at_steward_bootstrap || !pinned_ok) {
    auto r = reject(RootingReason::NotRootedAtSteward, last.key_id);
    r.identity_type = last.identity_type;
    return {std::move(r)};
  }
  if (auto ok = verify_provenance_links(*chain, policy.require_hybrid); !ok) return {std::move(ok.error())};
  // Taken once, so that all links are judged at the same instant even when the policy gives no
  // time.
  const UtcTime at = policy.at.value_or(utc_now());
  // Signers are held to the same test as the asked key: an expired or revoked root rejects a leaf
  // that is itself still valid. The rejection carries the id of the link at fault.
  for (const auto& link : chain->chain) {
    auto bad = unusable(dir, link.key_id, link.valid_from, link.valid_until, at);
    if (!bad) {
      auto r = reject(RootingReason::DirectoryError);
      r.detail = bad.error().message;
      return {std::move(r)};
    }
    if (*bad) {
      auto r = reject((*bad)->reason, link.key_id);
      r.detail = std::move((*bad)->detail);
      return {std::move(r)};
    }
  }
  return {std::move(*chain)};
}

// Registration of the three named keys is settled first, then that signer and revoker are the same
// key, then the signature through the callback, and last the right to revoke. The first failure is
// returned.
DirResult<void> check_revocation_signer(FederationDirectory& dir, const Revocation& rev,
                                        const std::function<DirResult<void>(const KeyRecord&)>& verify) {
  // A key the revocation names but the directory does not hold fails as the
  // insert itself would, whatever else is wrong with the signer.
  std::optional<KeyRecord> signer;
  // The order of this array decides which key is reported when several are missing: revoked, then
  // revoking, then scrub.
  const std::pair<const char*, const std::string*> named[] = {
      {"revoked key ", &rev.revoked_key_id}, {"revoking key ", &rev.revoking_key_id}, {"scrub key ", &rev.scrub_key_id}};
  for (const auto& [role, id] : named) {
    auto found = dir.lookup_public_key(*id);
    if (!found) return unexpected(found.error());
    if (!*found) {
      return unexpected(FederationError::invalid_argument("FK constraint violated on revocation insert: " +
                                                          std::string(role) + *id + " is not registered"));
    }
    // Compares addresses, not texts, so the signer is taken from the scrub entry even when the ids
    // are equal. A missing record returns above, so signer is set once the loop has ended.
    if (id == &rev.scrub_key_id) signer = std::move(**found);
  }
  // Signing on behalf of another key is refused even if the signer is itself above the revoked key
  // on its chain.
  if (rev.scrub_key_id != rev.revoking_key_id) {
    return unexpected(FederationError::signature_invalid("revocation " + rev.revocation_id + " is signed by " +
                                                         rev.scrub_key_id + " on behalf of " + rev.revoking_key_id));
  }
  // The callback receives the signer's record as the directory holds it, and its error is passed
  // on unchanged.
  if (auto ok = verify(*signer); !ok) return ok;
  return check_revocation_authority(dir, rev.revoking_key_id, rev.revoked_key_id);
}

}  // namespace orvim::persist::federation

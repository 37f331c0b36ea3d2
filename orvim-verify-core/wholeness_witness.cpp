/*
 * Encodes a witness into its signing bytes, checks its signatures and its root, and compares many
 * witnesses for conflicting roots. Admission runs from cheap to costly: namespace names first,
 * then the two signatures, then the Merkle root when leaves are supplied. Sorting through
 * sorted_key_list makes the encoding, the root and the comparison independent of input order. The
 * member commitment is the same text-leaf root taken over member ids.
 */
#include "orvim-verify-core/wholeness_witness.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "orvim-crypto/ed25519.hpp"
#include "orvim-crypto/hash.hpp"
#include "orvim-crypto/key_table.hpp"
#include "orvim-crypto/mldsa65.hpp"

namespace orvim::verify {

std::string_view kind_code(WholenessWitnessErrorKind k) {
  switch (k) {
    case WholenessWitnessErrorKind::ClassicalSignatureInvalid: return "classical_signature_invalid";
    case WholenessWitnessErrorKind::HybridRequired: return "hybrid_required";
    case WholenessWitnessErrorKind::MalformedKey: return "malformed_key";
    case WholenessWitnessErrorKind::Rejected: return "rejected";
  }
  return "unknown";
}

// HybridRequired covers a missing ML-DSA-65 signature, an empty key and a failed check alike, so
// the text does not tell them apart. Only Rejected carries a further code.
std::string WholenessWitnessError::message() const {
  switch (kind) {
    case WholenessWitnessErrorKind::ClassicalSignatureInvalid: return "wholeness witness classical signature invalid";
    case WholenessWitnessErrorKind::HybridRequired: return "wholeness witness requires a valid ML-DSA-65 signature";
    case WholenessWitnessErrorKind::MalformedKey: return "wholeness witness Ed25519 public key is not 32 bytes";
    case WholenessWitnessErrorKind::Rejected: return "wholeness witness rejected: " + code_text;
  }
  return "wholeness witness error";
}

namespace {

WholenessWitnessError fail(WholenessWitnessErrorKind k, std::string code_text = {}) {
  return WholenessWitnessError{k, std::move(code_text)};
}

std::uint32_t saturating_u32(std::size_t n) {
  return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(n);
}

// Hashes exactly 64 bytes with no prefix, unlike log_node_hash, so the two cannot stand in for
// each other.
Hash32 pair_hash(const Hash32& l, const Hash32& r) {
  std::uint8_t buf[64];
  std::copy(l.begin(), l.end(), buf);
  std::copy(r.begin(), r.end(), buf + 32);
  return crypto::sha256(ByteSpan(buf, sizeof buf));
}

// Folds ASCII letters only, independent of locale, and matches anywhere in the name:
// "Myself-notes" is refused because it contains "self".
bool namespace_refused(std::string_view ns) {
  std::string lower(ns);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.find("anonymous") != std::string::npos || lower.find("self") != std::string::npos;
}

}  // namespace

// The length keeps neighbouring fields apart: "ab" then "c" encodes differently from "a" then
// "bc".
void write_len_prefixed(ByteWriter& out, ByteSpan bytes) {
  out.write_u32_be(saturating_u32(bytes.size()));
  out.write_bytes(bytes);
}

// Field order, widths and byte order are all part of what is signed, so changing any of them
// invalidates existing signatures. Integers are big-endian here but little-endian in
// tree_head_preimage.
Bytes wholeness_witness_preimage(const WholenessWitness& w) {
  ByteWriter out;
  out.write_string("WW-PREIMAGE-v1");
  out.write_u8(0);
  out.write_u8(0);
  write_len_prefixed(out, as_bytes(w.peer_id));
  out.write_u64_be(w.epoch_id);
  out.write_bytes(w.merkle_root);
  out.write_u32_be(w.leaf_count);
  // The order of the claims does not affect the bytes, but repeats do: a list with "a" twice is
  // signed differently from a list with it once.
  auto namespaces = sorted_key_list(w.claim_namespaces);
  out.write_u32_be(saturating_u32(namespaces.size()));
  for (const auto& ns : namespaces) write_len_prefixed(out, as_bytes(ns));
  out.write_u64_be(w.observed_at_unix_ms);
  out.write_u16_be(w.witness_version);
  return out.take();
}

// A single leaf gives just its own SHA-256. Three sorted leaves a, b, c give two pairs, (a, b) and
// (c, c), and the hash of those two results is the root.
Hash32 ww_merkle_root(std::span<const std::string> leaves) {
  if (leaves.empty()) return crypto::sha256(as_bytes("WW-v1-empty"));
  std::vector<Hash32> level;
  level.reserve(leaves.size());
  for (const auto& leaf : sorted_key_list(leaves)) level.push_back(crypto::sha256(as_bytes(leaf)));
  while (level.size() > 1) {
    std::vector<Hash32> up;
    up.reserve((level.size() + 1) / 2);
    for (std::size_t i = 0; i < level.size(); i += 2)
      up.push_back(pair_hash(level[i], i + 1 < level.size() ? level[i + 1] : level[i]));
    level = std::move(up);
  }
  return level.front();
}

Result<void, WholenessWitnessError> verify_bound_hybrid(ByteSpan message, ByteSpan ed25519_signature,
                                                        std::optional<ByteSpan> mldsa65_signature,
                                                        ByteSpan ed25519_public_key, ByteSpan mldsa65_public_key) {
  // Tested first so that a key of the wrong length is reported as malformed and not as a bad
  // signature.
  if (ed25519_public_key.size() != crypto::kEd25519PublicKeyLen)
    return unexpected(fail(WholenessWitnessErrorKind::MalformedKey));
  auto classical = crypto::verify_ed25519(ed25519_public_key, message, ed25519_signature);
  // An error from the primitive and a plain negative answer end in the same kind.
  if (!classical || !*classical) return unexpected(fail(WholenessWitnessErrorKind::ClassicalSignatureInvalid));
  // A valid Ed25519 signature alone is never enough; there is no fallback to classical-only.
  if (!mldsa65_signature || mldsa65_public_key.empty()) return unexpected(fail(WholenessWitnessErrorKind::HybridRequired));
  // The second signature also covers the first, so it cannot be combined with a different Ed25519
  // signature over the same message.
  const Bytes bound = concat(message, ed25519_signature);
  const auto key = crypto::kept_mldsa65_key(mldsa65_public_key);
  auto pq = key ? key->verify(bound, *mldsa65_signature)
                : crypto::mldsa65_verify(mldsa65_public_key, bound, *mldsa65_signature);
  if (!pq || !*pq) return unexpected(fail(WholenessWitnessErrorKind::HybridRequired));
  return {};
}

Result<void, WholenessWitnessError> verify_wholeness_witness(const WholenessWitness& w, ByteSpan preimage,
                                                             ByteSpan ed25519_signature,
                                                             std::optional<ByteSpan> mldsa65_signature,
                                                             ByteSpan ed25519_public_key, ByteSpan mldsa65_public_key,
                                                             std::optional<std::span<const std::string>> leaves) {
  // The loop below would accept an empty list, so that case is refused here with the same code.
  if (w.claim_namespaces.empty()) return unexpected(fail(WholenessWitnessErrorKind::Rejected, "ww_namespace"));
  for (const auto& ns : w.claim_namespaces)
    if (namespace_refused(ns)) return unexpected(fail(WholenessWitnessErrorKind::Rejected, "ww_namespace"));
  if (auto ok = verify_bound_hybrid(preimage, ed25519_signature, mldsa65_signature, ed25519_public_key,
                                    mldsa65_public_key);
      !ok)
    return ok;
  // No leaves means no root check. A present but empty list is still checked, against the root for
  // zero leaves.
  if (leaves && ww_merkle_root(*leaves) != w.merkle_root)
    return unexpected(fail(WholenessWitnessErrorKind::Rejected, "ww_root_mismatch"));
  return {};
}

// Groups witnesses by peer, namespace set and epoch, then looks for several roots within one
// group. Equivocation outranks divergence, and no witnesses at all count as consistent.
WitnessComparison compare_witnesses(std::span<const WholenessWitness> witnesses) {
  using Key = std::tuple<std::string, std::vector<std::string>, std::uint64_t>;
  std::map<Key, std::vector<Hash32>> groups;
  for (const auto& w : witnesses) {
    auto ns = sorted_key_list(w.claim_namespaces);
    // std::unique removes only neighbouring repeats, so it relies on the sort above. Repeated
    // namespaces do not split a group.
    ns.erase(std::unique(ns.begin(), ns.end()), ns.end());
    groups[Key{w.peer_id, std::move(ns), w.epoch_id}].push_back(w.merkle_root);
  }
  std::set<Hash32> all_roots;
  std::vector<WitnessEquivocation> found;
  for (auto& [key, roots] : groups) {
    // Sorting and removing repeats means that the same root reported twice is no conflict, and
    // first_root is always the smaller of a pair.
    std::sort(roots.begin(), roots.end());
    roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
    all_roots.insert(roots.begin(), roots.end());
    // Reports neighbouring pairs, not all pairs: three distinct roots give two records.
    for (std::size_t i = 0; i + 1 < roots.size(); ++i)
      found.push_back({std::get<0>(key), std::get<1>(key), std::get<2>(key), roots[i], roots[i + 1]});
  }
  if (!found.empty()) return found;
  // Reached when every group has one root but groups differ, for example two peers with different
  // roots.
  if (all_roots.size() > 1) return WitnessDivergent{};
  return WitnessConsistent{};
}

// Works on a copy and keeps duplicates. std::string compares chars as unsigned bytes, so the order
// does not depend on the platform's char sign.
std::vector<std::string> sorted_key_list(std::span<const std::string> keys) {
  std::vector<std::string> out(keys.begin(), keys.end());
  std::sort(out.begin(), out.end());
  return out;
}

// The ids may come in any order, but a repeated id counts as a further leaf.
Hash32 member_commitment_root(std::span<const std::string> member_ids) { return ww_merkle_root(member_ids); }

bool member_commitment_matches(const Hash32& member_commitment, std::span<const std::string> member_ids) {
  return member_commitment_root(member_ids) == member_commitment;
}

}  // namespace orvim::verify

/*
 * Decides whether a fountain manifest and the symbols offered with it may be stored. Checks on the
 * manifest alone come first; then the publisher's keys are fetched from the directory and compared
 * with the envelope's, and the hybrid signature is verified. Only after that are the symbols
 * checked, one by one, against the manifest's hash list. The first failure ends the run with a
 * coded refusal built by the small helpers. The hex digest helper also serves the store's read
 * path.
 */
#include "persist/stream/fountain_admit.hpp"

#include <unordered_set>

#include "base/codec.hpp"
#include "orvim-crypto/hash.hpp"
#include "persist/federation/key_verify.hpp"

namespace orvim::persist::stream {
namespace {

FountainStoreError refuse(std::string code, std::string detail) {
  return FountainStoreError::admit(std::move(code), std::move(detail));
}

FountainStoreError verify_failed(std::string why) {
  return refuse("fountain_admit_hybrid_verify", "fountain manifest hybrid verify failed: " + why);
}

FountainStoreError hybrid_required() {
  return refuse("fountain_admit_hybrid_required",
                "fountain manifest classical-only / hybrid-pending rejected (Strict) — #225 hard cut");
}

// Null covers three cases alike: a non-object, an absent key and a value that is not a string. The
// pointer refers into v, so it holds only while v lives unchanged.
const json::String* string_member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const json::Value* m = v.find(key);
  if (m == nullptr || !m->is_string()) return nullptr;
  return &m->as_string();
}

// same_key: two base64 texts naming the same key bytes.
bool same_key(std::string_view a, std::string_view b) {
  // Decoding first makes this a comparison of bytes, not text. Text that fails to decode matches
  // nothing, not even an identical copy of itself.
  auto x = base64_decode(a);
  auto y = base64_decode(b);
  return x && y && *x == *y;
}

}  // namespace

// Admission and reads both compare this text with the manifest's hashes, so a change of case or
// format here would make stored symbols fail.
std::string symbol_sha256_hex(const std::vector<std::uint8_t>& bytes) {
  const auto d = crypto::sha256(ByteSpan(bytes.data(), bytes.size()));
  return hex_encode(ByteSpan(d.data(), d.size()));
}

Result<void, FountainStoreError> admit_fountain_content(const blob::FountainManifestV1& m,
                                                        const std::vector<blob::FountainSymbolV1>& symbols,
                                                        federation::FederationDirectory* dir) {
  const json::String* ed_pub = string_member(m.envelope, "pubkey_ed25519");
  if (ed_pub == nullptr) return unexpected(verify_failed("manifest envelope missing pubkey_ed25519"));
  // May be null at this point. The key comparison below counts that as a mismatch, after the
  // version and signature-presence checks have had their turn.
  const json::String* pq_pub = string_member(m.envelope, "pubkey_ml_dsa_65");
  if (m.manifest_version != 1)
    return unexpected(refuse("fountain_admit_unsupported_version",
                             "unsupported fountain manifest_version " + std::to_string(m.manifest_version) +
                                 " (this build supports 1)"));
  if (m.signature_ml_dsa_65.empty()) return unexpected(hybrid_required());

  // The publisher's keys are the directory's, never only the envelope's.
  if (dir == nullptr) return unexpected(verify_failed("no key directory"));
  // The result has two layers: an outer error means the lookup itself failed, an empty inner value
  // means the directory has no key under that id.
  auto rec = dir->lookup_public_key(m.pqc_key_id);
  if (!rec) return unexpected(verify_failed("directory lookup: " + rec.error().message));
  if (!*rec) return unexpected(verify_failed("publisher key " + m.pqc_key_id + " is not in the directory"));
  const auto& key = **rec;
  if (!key.pubkey_ml_dsa_65_base64) return unexpected(hybrid_required());
  if (!same_key(*ed_pub, key.pubkey_ed25519_base64) || pq_pub == nullptr ||
      !same_key(*pq_pub, *key.pubkey_ml_dsa_65_base64))
    return unexpected(verify_failed("manifest envelope key differs from the directory key of " + m.pqc_key_id));
  const std::string msg = blob::fountain_manifest_signing_bytes(m);
  auto v = federation::verify_hybrid_via_directory(*dir, m.pqc_key_id, as_bytes(msg), m.signature,
                                                   std::string_view(m.signature_ml_dsa_65),
                                                   verify::HybridPolicy::strict());
  // The detail is the failure's kind code alone, a stable word that logs and
  // callers can match on.
  if (!v) return unexpected(verify_failed(std::string(v.error().code())));

  // Widened before adding: 4294967295 + 1 would wrap to 0 in 32 bits.
  const std::uint64_t total = std::uint64_t{m.n_source} + m.k_repair;
  // Together with the range check on symbol_id, this keeps the symbol_hashes indexing below in
  // bounds.
  if (m.symbol_hashes.size() != total)
    return unexpected(refuse("fountain_admit_symbol_hashes_len", "symbol_hashes len " +
                                                                     std::to_string(m.symbol_hashes.size()) +
                                                                     " != n_source + k_repair (" +
                                                                     std::to_string(total) + ")"));
  std::unordered_set<std::uint32_t> seen;
  seen.reserve(symbols.size());
  // No count is demanded here: a subset of the unit's symbols, or none, is admitted as long as
  // each one given passes.
  for (const auto& s : symbols) {
    if (s.content_id != m.content_id)
      return unexpected(refuse("fountain_admit_symbol_content_id",
                               "symbol content_id " + s.content_id + " != manifest content_id " + m.content_id));
    // With n_source 4 and k_repair 2, ids 0 to 5 pass and 6 is refused.
    if (s.symbol_id >= total)
      return unexpected(refuse("fountain_admit_symbol_id_range", "symbol_id " + std::to_string(s.symbol_id) +
                                                                     " out of range (total " + std::to_string(total) +
                                                                     ")"));
    if (!seen.insert(s.symbol_id).second)
      return unexpected(refuse("fountain_admit_duplicate_symbol_id",
                               "duplicate symbol_id " + std::to_string(s.symbol_id) + " in the provided set"));
    const std::string got = symbol_sha256_hex(s.symbol_bytes);
    if (got != m.symbol_hashes[s.symbol_id])
      return unexpected(refuse("fountain_admit_symbol_hash", "symbol " + std::to_string(s.symbol_id) + " sha256 " +
                                                                 got + " != signed hash " +
                                                                 m.symbol_hashes[s.symbol_id]));
  }
  return {};
}

}  // namespace orvim::persist::stream

// Wholeness witnesses: a peer's signed statement of what it holds for an
// epoch, the text-leaf Merkle root it commits to, the admission checks and
// the comparison of many witnesses that exposes equivocation.
//
// Signing bytes (`wholeness_witness_preimage`), integers big-endian:
//
//   size     content
//   16       "WW-PREIMAGE-v1" and two zero bytes
//   4 + P    u32 byte length of peer_id, then its UTF-8 bytes
//   8        epoch_id, u64
//   32       merkle_root
//   4        leaf_count, u32
//   4        number of claim namespaces, u32
//   4 + n    each namespace in ascending byte order (duplicates kept):
//            u32 length, then its bytes
//   8        observed_at_unix_ms, u64
//   2        witness_version, u16
//
// Text-leaf root (`ww_merkle_root`): no leaves gives SHA-256("WW-v1-empty");
// otherwise sort the leaves by bytes, hash each with plain SHA-256, then hash
// neighbouring pairs as SHA-256(left || right), an odd last hash paired with
// itself, until one remains. No domain-separation bytes: the root is also
// the member commitment of content aggregation records, so it must not change.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "orvim-verify-core/transparency.hpp"

namespace orvim::verify {

struct WholenessWitness {
  std::string peer_id;
  std::uint64_t epoch_id = 0;
  std::uint64_t observed_at_unix_ms = 0;
  std::vector<std::string> claim_namespaces;
  Hash32 merkle_root{};
  std::uint32_t leaf_count = 0;
  std::uint16_t witness_version = 0;
  friend bool operator==(const WholenessWitness&, const WholenessWitness&) = default;
};

enum class WholenessWitnessErrorKind : std::uint8_t { ClassicalSignatureInvalid, HybridRequired, MalformedKey, Rejected };

std::string_view kind_code(WholenessWitnessErrorKind k);

struct WholenessWitnessError {
  WholenessWitnessErrorKind kind{};
  std::string code_text;  // Rejected only: "ww_namespace" or "ww_root_mismatch"

  std::string message() const;
  std::string_view code() const { return kind_code(kind); }
  friend bool operator==(const WholenessWitnessError&, const WholenessWitnessError&) = default;
};

struct WitnessEquivocation {
  std::string peer_id;
  std::vector<std::string> claim_namespaces;  // sorted, duplicates removed
  std::uint64_t epoch_id = 0;
  Hash32 first_root{};
  Hash32 second_root{};
  friend bool operator==(const WitnessEquivocation&, const WitnessEquivocation&) = default;
};

struct WitnessConsistent {
  friend bool operator==(const WitnessConsistent&, const WitnessConsistent&) = default;
};
struct WitnessDivergent {
  friend bool operator==(const WitnessDivergent&, const WitnessDivergent&) = default;
};
// Consistent, Divergent, or a non-empty list of equivocations.
using WitnessComparison = std::variant<WitnessConsistent, WitnessDivergent, std::vector<WitnessEquivocation>>;

// write_len_prefixed appends a u32 big-endian byte length, then the bytes.
void write_len_prefixed(ByteWriter& out, ByteSpan bytes);

Bytes wholeness_witness_preimage(const WholenessWitness& w);
// Other callers know the signing bytes by this name; same function.
inline Bytes witness_preimage(const WholenessWitness& w) { return wholeness_witness_preimage(w); }

Hash32 ww_merkle_root(std::span<const std::string> leaves);

// verify_bound_hybrid: the Ed25519 key is 32 bytes (MalformedKey), the
// Ed25519 signature holds over `message` (ClassicalSignatureInvalid), and the
// ML-DSA-65 signature is present and holds over message || Ed25519 signature
// (HybridRequired).
Result<void, WholenessWitnessError> verify_bound_hybrid(ByteSpan message, ByteSpan ed25519_signature,
                                                        std::optional<ByteSpan> mldsa65_signature,
                                                        ByteSpan ed25519_public_key, ByteSpan mldsa65_public_key);

// verify_wholeness_witness runs, in order: the namespace policy, the bound
// hybrid check over `preimage`, and (when leaves are given) the root check.
Result<void, WholenessWitnessError> verify_wholeness_witness(const WholenessWitness& w, ByteSpan preimage,
                                                             ByteSpan ed25519_signature,
                                                             std::optional<ByteSpan> mldsa65_signature,
                                                             ByteSpan ed25519_public_key, ByteSpan mldsa65_public_key,
                                                             std::optional<std::span<const std::string>> leaves);

WitnessComparison compare_witnesses(std::span<const WholenessWitness> witnesses);
// Other callers know the comparison by this name; same function.
inline WitnessComparison detect_witness_equivocations(std::span<const WholenessWitness> witnesses) {
  return compare_witnesses(witnesses);
}

std::vector<std::string> sorted_key_list(std::span<const std::string> keys);
Hash32 member_commitment_root(std::span<const std::string> member_ids);
bool member_commitment_matches(const Hash32& member_commitment, std::span<const std::string> member_ids);

}  // namespace orvim::verify

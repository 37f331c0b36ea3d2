// Aggregation records (aggregation.hpp).
#include "persist/blob/aggregation.hpp"

#include <cctype>

#include "base/codec.hpp"
#include "base/json.hpp"
#include "orvim-crypto/ed25519.hpp"
#include "orvim-crypto/mldsa65.hpp"

namespace orvim::persist::blob {
namespace {

// Opens each signing preimage. Its 11 characters must never grow past 16, because the preimage
// resizes this prefix to 16 bytes and would cut a longer one short. Changing the text changes the
// preimage, so signatures already made over it would stop verifying.
constexpr std::string_view kDomain = "AGG-META-v1";

AggregationError invalid(std::string what) { return {AggregationErrorKind::Invalid, std::move(what)}; }
AggregationError hybrid_required() { return {AggregationErrorKind::HybridRequired, {}}; }

// Most significant byte first, with shifts of 24, 16, 8 and 0: 0x01020304 is appended as 01 02 03
// 04.
void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The length prefix keeps neighbouring fields apart. Without it "ab" then "c" would give the same
// bytes as "a" then "bc", and one signature would fit both.
void put_text(Bytes& out, std::string_view s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

// Compares the texts without decoding them, ignoring letter case, so "AB" equals "ab". A match
// does not show that either text is hex; parse_member_commitment_hex finds that out later.
bool same_hex_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Null stands for three cases alike: the envelope is not an object, the member is absent, or it is
// not a string. The pointer refers into `env`, so it must not outlive it.
const json::String* string_member(const json::Value& env, std::string_view name) {
  const json::Value* v = env.is_object() ? env.find(name) : nullptr;
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

// Standard JSON escaping: '"', '\\' and control characters; other text,
// non-ASCII included, as UTF-8.
void json_string(std::string& out, std::string_view s) { json::write_compact_string(s, out); }

}  // namespace

// MemberCommitment leaves the switch for the return below it, so the function returns a value on
// every path.
std::string_view AggregationError::code() const {
  switch (kind) {
    case AggregationErrorKind::HybridRequired: return "aggregation_meta_hybrid_required";
    case AggregationErrorKind::MissingPubkey: return "aggregation_meta_missing_pubkey";
    case AggregationErrorKind::Invalid: return "aggregation_meta_invalid";
    case AggregationErrorKind::MemberCommitment: break;
  }
  return "aggregation_meta_member_commitment";
}

std::string AggregationError::message() const {
  switch (kind) {
    case AggregationErrorKind::HybridRequired:
      return "aggregation_meta §19.7.1 bound-hybrid verify failed (PQC-mandatory)";
    case AggregationErrorKind::MissingPubkey:
      return "aggregation_meta verify: composite manifest envelope missing aggregator " + detail;
    case AggregationErrorKind::Invalid: return "aggregation_meta verify: malformed verification input (" + detail + ")";
    case AggregationErrorKind::MemberCommitment: break;
  }
  return "aggregation_meta verify: stored member_commitment != signed §19.7.1 commitment";
}

Result<std::array<std::uint8_t, 32>, AggregationError> parse_member_commitment_hex(std::string_view text) {
  auto raw = hex_decode(text);
  if (!raw) return unexpected(invalid("member_commitment_hex not hex"));
  // Counts decoded bytes, not digits: 62 digits decode to 31 bytes and are refused. The copy below
  // relies on this check, since its target holds exactly 32.
  if (raw->size() != 32) return unexpected(invalid("member_commitment_hex not 32 bytes"));
  std::array<std::uint8_t, 32> out{};
  std::copy(raw->begin(), raw->end(), out.begin());
  return out;
}

// The commitment comes in already decoded because `in` holds only its hex text. With all four
// texts empty the result is 76 bytes: 16 of prefix, 24 for three numbers and three lengths, 32 of
// commitment and 4 for the last length.
Bytes aggregation_meta_signing_preimage(const AggregationMetaVerifyInputsV1& in,
                                        const std::array<std::uint8_t, 32>& commitment) {
  Bytes out(kDomain.begin(), kDomain.end());
  out.resize(16, 0);
  put_u32(out, in.version);
  put_text(out, in.content_id);
  put_text(out, in.corpus_kind);
  put_u32(out, in.tier);
  put_text(out, in.aggregation_algorithm_id);
  put_u32(out, in.source_count);
  out.insert(out.end(), commitment.begin(), commitment.end());
  put_text(out, in.noise_floor_descriptor);
  return out;
}

Result<void, AggregationError> verify_aggregation_meta_signature(const AggregationMetaV1& meta,
                                                                 const FountainManifestV1& composite) {
  const auto& in = meta.verification;
  // Ties the stored commitment to the one that is signed. The preimage is built from `in` alone,
  // so without this comparison a differing meta.member_commitment would go unnoticed.
  if (!same_hex_text(meta.member_commitment, in.member_commitment_hex))
    return unexpected(AggregationError{AggregationErrorKind::MemberCommitment, {}});
  const json::String* ed_b64 = string_member(composite.envelope, "pubkey_ed25519");
  if (ed_b64 == nullptr) return unexpected(AggregationError{AggregationErrorKind::MissingPubkey, "pubkey_ed25519"});
  const json::String* pq_b64 = string_member(composite.envelope, "pubkey_ml_dsa_65");
  // Unlike a missing Ed25519 key, a missing ML-DSA key counts as a failed hybrid proof: there is
  // no fallback to Ed25519 alone.
  if (pq_b64 == nullptr) return unexpected(hybrid_required());
  auto ed_pub = base64_decode(*ed_b64);
  if (!ed_pub) return unexpected(invalid("pubkey_ed25519 base64"));
  auto pq_pub = base64_decode(*pq_b64);
  if (!pq_pub) return unexpected(invalid("pubkey_ml_dsa_65 base64"));
  auto ed_sig = base64_decode(in.sig_ed25519_b64);
  if (!ed_sig) return unexpected(invalid("sig_ed25519 base64"));
  // An empty text means no signature, so it is reported as HybridRequired before the decoder sees
  // it.
  if (in.sig_ml_dsa_65_b64.empty()) return unexpected(hybrid_required());
  auto pq_sig = base64_decode(in.sig_ml_dsa_65_b64);
  if (!pq_sig) return unexpected(invalid("sig_ml_dsa_65 base64"));
  auto commitment = parse_member_commitment_hex(in.member_commitment_hex);
  if (!commitment) return unexpected(commitment.error());
  const Bytes preimage = aggregation_meta_signing_preimage(in, *commitment);
  if (ed_pub->size() != 32) return unexpected(hybrid_required());
  auto ed_ok = crypto::verify_ed25519(*ed_pub, preimage, *ed_sig);
  // An error from the verifier and a plain "does not verify" get the same answer.
  if (!ed_ok || !*ed_ok) return unexpected(hybrid_required());
  // The ML-DSA signature covers the preimage followed by the decoded Ed25519 signature, so it
  // vouches for that exact signature too. A 76-byte preimage and a 64-byte signature give 140
  // bytes to verify.
  Bytes bound = preimage;
  bound.insert(bound.end(), ed_sig->begin(), ed_sig->end());
  auto pq_ok = crypto::mldsa65_verify(*pq_pub, bound, *pq_sig);
  if (!pq_ok || !*pq_ok) return unexpected(hybrid_required());
  return {};
}

std::string AggregationRecordV1::serialize() const {
  std::string out = "{\"aggregate_content_id\":";
  json_string(out, aggregate_content_id);
  out += ",\"source_corpus_kind\":";
  json_string(out, source_corpus_kind);
  out += ",\"aggregation_level\":" + std::to_string(aggregation_level);
  out += ",\"fan_in\":" + std::to_string(fan_in);
  out += ",\"member_commitment\":";
  json_string(out, member_commitment);
  // Base64 text holds no character that JSON must escape, so it is quoted directly, while the free
  // texts go through json_string.
  out += ",\"aggregation_meta\":\"" + base64_encode(aggregation_meta) + "\"";
  out += ",\"aggregated_at_unix_ms\":" + std::to_string(aggregated_at_unix_ms) + "}";
  return out;
}

}  // namespace orvim::persist::blob

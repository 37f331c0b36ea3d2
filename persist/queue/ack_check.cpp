// The acceptance check of reply envelopes (see ack_check.hpp).
#include "persist/queue/ack_check.hpp"

#include "base/codec.hpp"
#include "base/json.hpp"
#include "orvim-crypto/ed25519.hpp"
#include "orvim-crypto/hash.hpp"
#include "orvim-crypto/key_table.hpp"
#include "orvim-crypto/mldsa65.hpp"
#include "persist/engine/directory_verify.hpp"
#include "persist/verify/canonical.hpp"

namespace orvim::persist::queue {

namespace {
// Decides whether reply bytes may close one outbound row. Control runs from parsing, through
// comparison with the row, to the hybrid signature, so key work is spent only on replies that
// already name the right keys and digest. Both row-level checks share the first two steps:
// check_reply_envelope then finds the key through the directory, while check_reply_target first
// tries key texts its caller has already read and turns to the former if that does not succeed.
// Nothing is stored on the row here; the result only tells the caller whether it may go on.
constexpr std::uint32_t kReplyMaxDepth = 64;

// Absent members and members of another type, null included, get the same refusal. The text is
// returned as a copy, so it does not depend on the parsed document.
Result<std::string, std::string> string_member(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  if (v == nullptr || !v->is_string()) return unexpected("ack envelope: `" + std::string(key) + "` must be a string");
  return v->as_string();
}
}  // namespace

Result<ReplyEnvelope, std::string> parse_reply_envelope(ByteSpan bytes) {
  json::ReadOptions opts;
  opts.max_depth = kReplyMaxDepth;
  // Repeated keys are kept so that find_duplicate_key can see them; if the parser merged them, the
  // check below would find nothing to refuse.
  opts.duplicates = json::DuplicateKeys::keep_all;
  auto parsed = json::parse(bytes, opts);
  if (!parsed) return unexpected("ack envelope: not JSON: " + parsed.error().text());
  const json::Value& v = *parsed;
  if (!v.is_object()) return unexpected(std::string("ack envelope: not a JSON object"));
  if (auto dup = json::find_duplicate_key(v.as_object())) {
    return unexpected("ack envelope: duplicate member `" + std::string(*dup) + "`");
  }
  ReplyEnvelope out;
  auto signer = string_member(v, "signing_key_id");
  if (!signer) return unexpected(signer.error());
  out.signing_key_id = std::move(*signer);
  auto dest = string_member(v, "destination_key_id");
  if (!dest) return unexpected(dest.error());
  out.destination_key_id = std::move(*dest);

  const json::Value* irt = v.find("in_reply_to");
  // The length must be settled before the loop, which indexes the array by the digest's size
  // without a further bounds check.
  if (irt == nullptr || !irt->is_array() || irt->as_array().size() != out.in_reply_to.size()) {
    return unexpected(std::string("ack envelope: `in_reply_to` must be an array of 32 bytes"));
  }
  for (std::size_t i = 0; i < out.in_reply_to.size(); ++i) {
    const json::Value& b = irt->as_array()[i];
    const auto n = b.is_number() ? b.to_u64() : std::nullopt;
    // The bound keeps the cast to a byte lossless: 255 is stored as it is, while 256 is refused
    // instead of wrapping to 0 and possibly matching another digest.
    if (!n || *n > 255) return unexpected(std::string("ack envelope: `in_reply_to` must be an array of 32 bytes"));
    out.in_reply_to[i] = static_cast<std::uint8_t>(*n);
  }

  // A reply without a `body` object leaves envelope_sha256 empty, and check_reply_addressing then
  // skips that comparison. Once the member is there it must be a string: null is refused, unlike
  // for `signature_pqc`.
  if (const json::Value* body = v.find("body"); body != nullptr && body->is_object()) {
    if (const json::Value* named = body->find("envelope_sha256"); named != nullptr) {
      if (!named->is_string()) return unexpected(std::string("ack envelope: `envelope_sha256` must be a string"));
      out.envelope_sha256 = named->as_string();
    }
  }

  auto sig = string_member(v, "signature");
  if (!sig) return unexpected(sig.error());
  out.signature = std::move(*sig);
  if (const json::Value* pq = v.find("signature_pqc"); pq != nullptr && !pq->is_null()) {
    if (!pq->is_string()) return unexpected(std::string("ack envelope: `signature_pqc` must be a string"));
    out.signature_pqc = pq->as_string();
  }
  // The signing bytes are built from the whole parsed value, not from the few members copied
  // above, so the signature also covers members this check does not read.
  auto signing = canonicalize_envelope_for_signing(v);
  if (!signing) return unexpected(std::string("ack envelope: canonical form failed"));
  out.signing_bytes = std::move(*signing);
  return out;
}

// Ties the reply to this row before any signature is checked. The first comparison also fixes
// whose key counts: check_reply_envelope looks the key up by the reply's own signing_key_id, which
// by then equals the row's destination.
OutboundResult<void> check_reply_addressing(const OutboundRow& row, const ReplyEnvelope& reply) {
  if (reply.signing_key_id != row.destination_key_id) {
    return unexpected(OutboundError::invalid_argument("ack envelope: signed by " + reply.signing_key_id +
                                                      ", not by the destination " + row.destination_key_id));
  }
  if (reply.destination_key_id != row.sender_key_id) {
    return unexpected(OutboundError::invalid_argument("ack envelope: addressed to " + reply.destination_key_id +
                                                      ", not to the sender " + row.sender_key_id));
  }
  if (reply.in_reply_to != row.body_sha256) {
    return unexpected(OutboundError::invalid_argument("ack envelope: `in_reply_to` does not name queue_id " +
                                                      row.queue_id));
  }
  if (reply.envelope_sha256) {
    // The digest is computed only when the reply names one, and compared as text, so the same
    // digest in uppercase hex does not match.
    const std::string held = hex_encode(crypto::sha256(row.envelope_bytes));
    if (*reply.envelope_sha256 != held) {
      return unexpected(OutboundError::invalid_argument("ack envelope: names envelope " + *reply.envelope_sha256 +
                                                        ", not the envelope of queue_id " + row.queue_id));
    }
  }
  return {};
}

// Gives no reason for a failure, so check_reply_target can treat false as "not settled here" and
// ask the directory path for the verdict and its wording.
bool reply_signature_holds(const crypto::HybridVerifyingKey& key, const ReplyEnvelope& reply) {
  if (!reply.signature_pqc) return false;  // strict: both halves or nothing
  auto ed = base64_decode(reply.signature);
  auto pq = base64_decode(*reply.signature_pqc);
  if (!ed || !pq || ed->size() != crypto::kEd25519SignatureLen || pq->size() != crypto::kMlDsa65SignatureLen) {
    return false;
  }
  crypto::HybridSignature sig;
  sig.classical.signature = std::move(*ed);
  // Both public keys are taken from `key`; the reply supplies only the two signatures and the
  // signed bytes.
  sig.classical.public_key = key.ed25519_public_key();
  sig.pqc.signature = std::move(*pq);
  const ByteSpan pk = key.mldsa65_public_key();
  sig.pqc.public_key.assign(pk.begin(), pk.end());
  const ByteSpan msg(reinterpret_cast<const std::uint8_t*>(reply.signing_bytes.data()), reply.signing_bytes.size());
  return key.verify(sig.crypto_kind, msg, sig).has_value();
}

std::shared_ptr<const crypto::HybridVerifyingKey> decoded_directory_key(std::string_view ed25519_base64,
                                                                        std::string_view ml_dsa_65_base64) {
  auto ed = base64_decode(ed25519_base64);
  auto pq = base64_decode(ml_dsa_65_base64);
  // Undecodable base64 stops here, so the key table is asked only with bytes that decoded.
  if (!ed || !pq) return nullptr;
  return crypto::kept_hybrid_key(*ed, *pq);
}

OutboundResult<void> check_reply_envelope(federation::FederationDirectory& directory, const OutboundRow& row,
                                          ByteSpan bytes) {
  auto reply = parse_reply_envelope(bytes);
  if (!reply) return unexpected(OutboundError::invalid_argument(reply.error()));
  if (auto addressed = check_reply_addressing(row, *reply); !addressed) return addressed;
  const ByteSpan msg(reinterpret_cast<const std::uint8_t*>(reply->signing_bytes.data()), reply->signing_bytes.size());
  // A missing post-quantum half is passed on as nullopt rather than refused here; the strict
  // policy turns it down. The view points into `reply`, which outlives the call.
  std::optional<std::string_view> pq;
  if (reply->signature_pqc) pq = *reply->signature_pqc;
  auto verified = engine::verify_hybrid_with_directory(directory, msg, reply->signing_key_id, reply->signature, pq,
                                                       verify::HybridPolicy::strict());
  if (!verified) {
    return unexpected(OutboundError::invalid_argument("ack envelope: signature refused: " + verified.error().message));
  }
  return {};
}

OutboundResult<void> check_reply_target(federation::FederationDirectory& directory, const ReplyTarget& t,
                                        ByteSpan bytes) {
  auto reply = parse_reply_envelope(bytes);
  if (!reply) return unexpected(OutboundError::invalid_argument(reply.error()));
  if (auto addressed = check_reply_addressing(t.row, *reply); !addressed) return addressed;
  // Revocation has to be tested before the key is tried, because reply_signature_holds knows only
  // key bytes and would accept a good signature from a revoked key.
  if (t.revoked) {
    return unexpected(OutboundError::invalid_argument("ack envelope: signature refused: key " +
                                                      t.row.destination_key_id + " is revoked"));
  }
  // Success here returns without using the directory. Missing key texts, a null key or a failed
  // signature are not final and fall through.
  if (t.ed25519_base64 && t.ml_dsa_65_base64) {
    const auto key = decoded_directory_key(*t.ed25519_base64, *t.ml_dsa_65_base64);
    if (key && reply_signature_holds(*key, *reply)) return {};
  }
  // Starts again from the raw bytes, so the reply is parsed and compared a second time; that cost
  // falls only on replies the shorter path did not accept.
  return check_reply_envelope(directory, t.row, bytes);
}

}  // namespace orvim::persist::queue

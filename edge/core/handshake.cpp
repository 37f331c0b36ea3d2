// Handshake JSON bytes, their identity binding, and bearer-token claims.
#include "edge/core/handshake.hpp"

#include "base/codec.hpp"
#include "base/record.hpp"
#include "orvim-crypto/hash.hpp"
#include "persist/verify/canonical.hpp"
#include "persist/verify/hybrid_verify.hpp"

namespace orvim::json {

// Ties a key-exchange message to a signed identity, so that a session key is derived only after
// the initiator has been verified. The initiator writes its message as JSON, and bind_handshake
// hashes that text and signs the hash together with both key ids and the time. On the responder's
// side accept_hybrid_handshake verifies the binding against its key source, then parses the same
// text and derives the key. Both sides build the signed bytes with one helper, so they must agree
// on its fields and label. The record tables give the JSON field names of bindings and of
// bearer-token claims, whose reader is separate from the handshake path.
template <>
struct RecordTraits<edge::FederationJwtClaims> {
  using C = edge::FederationJwtClaims;
  static constexpr std::string_view name = "FederationJwtClaims";
  static constexpr auto fields = std::tuple{
      field::required("iss", &C::iss), field::required("sub", &C::sub), field::required("iat", &C::iat),
      field::required("exp", &C::exp), field::optional("aud", &C::aud),
  };
};

template <>
struct RecordTraits<edge::HandshakeBinding> {
  using B = edge::HandshakeBinding;
  static constexpr std::string_view name = "HandshakeBinding";
  static constexpr auto fields = std::tuple{
      field::required("initiator_key_id", &B::initiator_key_id),
      field::required("responder_key_id", &B::responder_key_id),
      field::required("handshake_sha256", &B::handshake_sha256),
      field::required("issued_at", &B::issued_at),
      field::required("signature", &B::signature),
      field::optional("signature_pqc", &B::signature_pqc),
  };
};

}  // namespace orvim::json

namespace orvim::edge {

namespace {

constexpr std::string_view kBindingLabel = "orvim-edge/kex-binding/v1";

// The signature fields are left out, since they are made over this text. A change to the label, a
// field name or the time format makes bindings signed in the other form fail.
std::string binding_signing_bytes(const HandshakeBinding& b) {
  json::Value v = json::Value::object();
  v.set("label", json::Value::string(std::string(kBindingLabel)));
  v.set("initiator_key_id", json::Value::string(b.initiator_key_id));
  v.set("responder_key_id", json::Value::string(b.responder_key_id));
  v.set("handshake_sha256", json::Value::string(b.handshake_sha256));
  v.set("issued_at", json::Value::string(format_rfc3339(b.issued_at)));
  return *persist::canonicalize_envelope_for_signing(v);
}

std::string digest_hex(std::string_view bytes) { return hex_encode(crypto::sha256(as_bytes(bytes))); }

}  // namespace

std::string handshake_to_json(const crypto::HybridHandshakeMsg& m) {
  return json::to_compact_string(crypto::to_json_value(m));
}
std::string handshake_to_json(const crypto::ClassicalHandshakeMsg& m) {
  return json::to_compact_string(crypto::to_json_value(m));
}

// Decodes only: iat and exp come back as read, not compared with the clock, and the token's
// signature is not looked at here.
Result<FederationJwtClaims, json::JsonError> read_jwt_claims(ByteSpan payload) {
  return json::read_record<FederationJwtClaims>(payload);
}

std::string HandshakeBinding::to_json() const { return json::write_record(*this); }

Result<HandshakeBinding, json::JsonError> HandshakeBinding::from_json(std::string_view text) {
  return json::read_record<HandshakeBinding>(text);
}

// The handshake text must be sent exactly as hashed here; the same message written again with
// other spacing has another digest, and the responder refuses it. A failed signer yields an error
// and no binding.
Result<HandshakeBinding, EdgeError> bind_handshake(const EdgeIdentity& identity, std::string responder_key_id,
                                                   std::string_view handshake_json, UtcTime now) {
  HandshakeBinding b;
  b.initiator_key_id = identity.key_id;
  b.responder_key_id = std::move(responder_key_id);
  b.handshake_sha256 = digest_hex(handshake_json);
  b.issued_at = now;
  const std::string canonical = binding_signing_bytes(b);
  auto ed = identity.signer->sign(as_bytes(canonical));
  if (!ed) return unexpected(EdgeError::persist("classical sign: " + ed.error().message()));
  b.signature = base64_encode(*ed);
  if (identity.pqc_signer) {
    // The post-quantum half signs the canonical text followed by the raw Ed25519 signature, not
    // its base64 form, which ties the two halves together.
    Bytes m(canonical.begin(), canonical.end());
    m.insert(m.end(), ed->begin(), ed->end());
    auto pq = identity.pqc_signer->sign(m);
    if (!pq) return unexpected(EdgeError::persist("pqc sign: " + pq.error().message()));
    b.signature_pqc = base64_encode(*pq);
  }
  return b;
}

Result<void, VerifyFailure> verify_handshake_binding(VerifyKeySource& keys, const HandshakeBinding& b,
                                                     std::string_view handshake_json, std::string_view local_key_id,
                                                     UtcTime now, std::uint64_t window_secs) {
  if (b.responder_key_id != local_key_id) return unexpected(VerifyFailure::of(VerifyFailureKind::Misrouted));
  const std::string computed = digest_hex(handshake_json);
  // Both sides are hex text, so letter case counts: the right hash in upper case is refused.
  if (!ct_equal(as_bytes(computed), as_bytes(b.handshake_sha256))) {
    VerifyFailure f = VerifyFailure::of(VerifyFailureKind::ContentIntegrity, b.handshake_sha256);
    f.text2 = computed;
    return unexpected(std::move(f));
  }
  const auto w = static_cast<std::int64_t>(window_secs);
  // Both ends are included: with now at 1000 s and a window of 300, times from 700 to 1300 pass. A
  // time too far ahead of the clock gets the same failure as an old one.
  if (b.issued_at < UtcTime{now.seconds - w, now.nanos} || b.issued_at > UtcTime{now.seconds + w, now.nanos}) {
    return unexpected(VerifyFailure::of(VerifyFailureKind::ReplayDetected));
  }
  const std::string canonical = binding_signing_bytes(b);
  std::optional<std::string_view> pq;
  if (b.signature_pqc) pq = *b.signature_pqc;
  auto outcome = keys.check_usable_and_verify(b.initiator_key_id, now, as_bytes(canonical), b.signature, pq,
                                              persist::verify::HybridPolicy::strict(), std::nullopt);
  // The outer result fails when the key could not be looked up or used; the inner one holds the
  // verdict on the signatures.
  if (!outcome) return unexpected(outcome.error());
  const auto& checked = *outcome;
  if (!checked) {
    if (checked.error().kind == persist::verify::HybridVerifyErrorKind::PendingRejected) {
      return unexpected(VerifyFailure::of(VerifyFailureKind::HybridPendingStrict));
    }
    return unexpected(VerifyFailure::of(VerifyFailureKind::SignatureInvalid, checked.error().message));
  }
  return {};
}

Result<SecretBytes, EdgeError> accept_hybrid_handshake(VerifyKeySource& keys, const HandshakeBinding& binding,
                                                       std::string_view handshake_json, std::string_view local_key_id,
                                                       ByteSpan own_x25519_secret, ByteSpan own_mlkem768_private,
                                                       ByteSpan own_mlkem768_public, UtcTime now) {
  // The message is not parsed and the private keys are not used until the binding holds. No window
  // is passed, so the default of 300 seconds applies.
  if (auto ok = verify_handshake_binding(keys, binding, handshake_json, local_key_id, now); !ok) {
    return unexpected(EdgeError::from(ok.error()));
  }
  auto msg = crypto::hybrid_handshake_from_json(handshake_json);
  if (!msg) return unexpected(EdgeError::config("hybrid decode: " + msg.error().text()));
  auto key = crypto::respond_hybrid_kex(own_x25519_secret, own_mlkem768_private, own_mlkem768_public, *msg);
  if (!key) return unexpected(EdgeError::config("handshake respond: " + key.error().message()));
  return std::move(*key);
}

}  // namespace orvim::edge

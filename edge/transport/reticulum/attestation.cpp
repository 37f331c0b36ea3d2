// Writing, reading and checking announce attestations.
#include "edge/transport/reticulum/attestation.hpp"

#include "base/codec.hpp"
#include "orvim-crypto/ed25519.hpp"

namespace orvim::edge::transport::reticulum {

namespace {

// Builds, parses and checks the signed statement that ties a transport key to a federation key id
// and an epoch. `make_attestation` and `verify_attestation` both get the signed bytes from
// `attestation_signing_bytes`, so the two sides cannot drift apart. On the receiving side
// `read_attestation` turns JSON into fixed-size arrays first, and only its result can be passed to
// `verify_attestation`, with a federation key the caller supplies.
template <std::size_t N>
Result<std::array<std::uint8_t, N>, AttestationVerifyError> decode_fixed(std::string_view member,
                                                                         std::string_view text) {
  const auto refuse = [&](std::string what) {
    return unexpected(AttestationVerifyError{AttestationVerifyErrorKind::FieldDecode, std::move(what),
                                             std::string(member)});
  };
  auto bytes = base64_decode(text);
  if (!bytes) return refuse(std::string(member) + ": base64: " + bytes.error().message);
  if (bytes->size() != N) {
    return refuse(std::string(member) + ": expected " + std::to_string(N) + " bytes, got " +
                  std::to_string(bytes->size()));
  }
  // The size check above makes this copy exact: N bytes exist and N bytes fit.
  std::array<std::uint8_t, N> out{};
  std::copy_n(bytes->begin(), N, out.begin());
  return out;
}

}  // namespace

// Each variable or key field is preceded by its length, so no two different inputs give the same
// bytes. A 5-byte key id gives 34 + 8 + 32 + 8 + 5 + 8 = 95 bytes. Changing order or width here
// invalidates signatures already made.
Bytes attestation_signing_bytes(const Key32& transport_key, std::string_view federation_key_id, std::uint64_t epoch) {
  ByteWriter w;
  w.write_string(kAttestationLabel);
  w.write_u64_be(transport_key.size());
  w.write_bytes(transport_key);
  w.write_u64_be(federation_key_id.size());
  w.write_string(federation_key_id);
  w.write_u64_be(epoch);
  return w.take();
}

Result<std::string, std::string> make_attestation(const EdgeIdentity& identity, const Key32& transport_key,
                                                  std::uint64_t epoch) {
  auto pub = identity.signer->public_key();
  if (!pub) return unexpected("federation pubkey: " + pub.error().message());
  if (pub->size() != 32) {
    return unexpected("federation Ed25519 pubkey must be 32 bytes, got " + std::to_string(pub->size()));
  }
  // The raw key bytes are signed, not their base64 text, which is only the form carried in the
  // JSON.
  const Bytes statement = attestation_signing_bytes(transport_key, identity.key_id, epoch);
  auto sig = identity.signer->sign(statement);
  if (!sig) return unexpected("attestation sign: " + sig.error().message());
  AnnounceAttestation a;
  a.transport_identity_pubkey = base64_encode(transport_key);
  a.federation_key_id = identity.key_id;
  a.federation_pubkey_ed25519_base64 = base64_encode(*pub);
  a.epoch = epoch;
  a.signature = base64_encode(*sig);
  return a.to_json();
}

Result<Key32, AttestationVerifyError> decode_transport_key(const AnnounceAttestation& a) {
  return decode_fixed<32>("transport_identity_pubkey", a.transport_identity_pubkey);
}

Result<std::array<std::uint8_t, 64>, AttestationVerifyError> decode_signature(const AnnounceAttestation& a) {
  return decode_fixed<64>("signature", a.signature);
}

Result<ReadAttestation, AttestationVerifyError> read_attestation(ByteSpan app_data) {
  auto parsed = AnnounceAttestation::from_json(app_data);
  if (!parsed) return unexpected(AttestationVerifyError{AttestationVerifyErrorKind::Parse, parsed.error().text(), {}});
  ReadAttestation out;
  out.record = std::move(*parsed);
  // The key is decoded before the signature, so when both are malformed the error names
  // `transport_identity_pubkey`.
  auto key = decode_transport_key(out.record);
  if (!key) return unexpected(std::move(key.error()));
  out.transport_key = *key;
  auto sig = decode_signature(out.record);
  if (!sig) return unexpected(std::move(sig.error()));
  out.signature = *sig;
  return out;
}

Result<void, AttestationVerifyError> verify_attestation(const ReadAttestation& a, const Key32& federation_key) {
  // Rebuilt from the received values, so a change to the transport key, key id or epoch makes the
  // signature fail.
  const Bytes statement = attestation_signing_bytes(a.transport_key, a.record.federation_key_id, a.record.epoch);
  auto ok = crypto::verify_ed25519(federation_key, statement, a.signature);
  if (!ok) {
    return unexpected(AttestationVerifyError{AttestationVerifyErrorKind::SignatureInvalid,
                                             "ed25519 verify: " + ok.error().message(), {}});
  }
  // The verifier ran and said no: same kind as a refused key, but with empty text, which is how a
  // caller can tell the two apart.
  if (!*ok) return unexpected(AttestationVerifyError{AttestationVerifyErrorKind::SignatureInvalid, {}, {}});
  return {};
}

}  // namespace orvim::edge::transport::reticulum

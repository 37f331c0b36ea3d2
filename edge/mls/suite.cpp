/*
 * Maps suite numbers to their algorithms and runs the group's derivations, signatures and
 * public-key encryption over labelled input. The labelled operations first serialise label and
 * data with length prefixes, then hand the bytes to HKDF, SHA-256, Ed25519 or HPKE. derive_secret
 * and derive_tree_secret are narrower forms of expand_with_label. Peers agree only if these bytes
 * match exactly, so changing the order or width of a field breaks interoperability.
 */
#include "edge/mls/suite.hpp"

#include <string>

#include "edge/mls/tls.hpp"
#include "orvim-crypto/ed25519.hpp"
#include "orvim-crypto/hash.hpp"

namespace orvim::mls {

std::string_view kind_code(MlsErrorKind kind) {
  switch (kind) {
    case MlsErrorKind::Malformed: return "malformed";
    case MlsErrorKind::Crypto: return "crypto";
    case MlsErrorKind::Unsupported: return "unsupported";
    case MlsErrorKind::InvalidState: return "invalid_state";
    case MlsErrorKind::InvalidArgument: return "invalid_argument";
  }
  // The switch has no default, so compilers can warn about an enumerator left out; this line
  // answers for a value outside the enum.
  return "unknown";
}

Bytes mls_label(std::string_view label) {
  std::string s = "MLS 1.0 ";
  s.append(label);
  return to_bytes(s);
}

std::optional<CipherSuite> CipherSuite::from_id(std::uint16_t id) {
  switch (id) {
    case kSuiteX25519Aes128: return CipherSuite{id, {KemId::DhkemX25519Sha256, AeadId::Aes128Gcm}};
    case kSuiteX25519ChaCha: return CipherSuite{id, {KemId::DhkemX25519Sha256, AeadId::ChaCha20Poly1305}};
    case kSuiteXWingChaCha: return CipherSuite{id, {KemId::XWing, AeadId::ChaCha20Poly1305}};
    default: return std::nullopt;
  }
}

Bytes CipherSuite::hash(ByteSpan data) const {
  auto d = crypto::sha256(data);
  return Bytes(d.begin(), d.end());
}

Result<SecretBytes, MlsError> CipherSuite::expand_with_label(ByteSpan secret, std::string_view label,
                                                             ByteSpan context, std::size_t length) const {
  ByteWriter w;
  // For length 32, label "key" and an empty context the input is 00 20, then 0b and the 11 bytes
  // of "MLS 1.0 key", then 00. As the length is part of it, a shorter output is not a prefix of a
  // longer one. The length must fit in 16 bits to be encoded whole.
  w.write_u16_be(static_cast<std::uint16_t>(length));
  write_opaque(w, mls_label(label));
  write_opaque(w, context);
  return hkdf_expand(secret, w.bytes(), length);
}

Result<SecretBytes, MlsError> CipherSuite::derive_secret(ByteSpan secret, std::string_view label) const {
  return expand_with_label(secret, label, {}, nh());
}

Result<SecretBytes, MlsError> CipherSuite::derive_tree_secret(ByteSpan secret, std::string_view label,
                                                              std::uint32_t generation, std::size_t length) const {
  ByteWriter g;
  // Generation 1 becomes the context 00 00 00 01.
  g.write_u32_be(generation);
  return expand_with_label(secret, label, g.bytes(), length);
}

Bytes CipherSuite::ref_hash(std::string_view label, ByteSpan value) const {
  ByteWriter w;
  // Unlike in the other helpers, the label goes in without the "MLS 1.0 " prefix, so callers pass
  // it complete.
  write_opaque(w, as_bytes(label));
  write_opaque(w, value);
  return hash(w.bytes());
}

namespace {
Bytes sign_content(std::string_view label, ByteSpan content) {
  ByteWriter w;
  write_opaque(w, mls_label(label));
  write_opaque(w, content);
  return w.take();
}
Bytes encrypt_context(std::string_view label, ByteSpan context) {
  ByteWriter w;
  write_opaque(w, mls_label(label));
  write_opaque(w, context);
  return w.take();
}
}  // namespace

Result<Bytes, MlsError> CipherSuite::sign_with_label(ByteSpan private_key, std::string_view label,
                                                     ByteSpan content) const {
  auto sig = crypto::ed25519_sign(private_key, sign_content(label, content));
  if (!sig) return unexpected(mls_error(MlsErrorKind::Crypto, "signing failed"));
  return std::move(*sig);
}

bool CipherSuite::verify_with_label(ByteSpan public_key, std::string_view label, ByteSpan content,
                                    ByteSpan signature) const {
  auto ok = crypto::verify_ed25519(public_key, sign_content(label, content), signature);
  // A check that could not run and a signature that does not match both come back as false.
  return ok && *ok;
}

Result<HpkeCiphertext, MlsError> CipherSuite::encrypt_with_label(ByteSpan public_key, std::string_view label,
                                                                 ByteSpan context, ByteSpan plaintext) const {
  return hpke_seal_base(hpke, public_key, encrypt_context(label, context), {}, plaintext);
}

Result<Bytes, MlsError> CipherSuite::decrypt_with_label(ByteSpan private_key, std::string_view label,
                                                        ByteSpan context, ByteSpan kem_output,
                                                        ByteSpan ciphertext) const {
  // The KEM output goes before the private key here, the reverse of this method's own parameters;
  // both are byte spans, so the compiler would not catch a swap.
  return hpke_open_base(hpke, kem_output, private_key, encrypt_context(label, context), {}, ciphertext);
}

}  // namespace orvim::mls

/*
 * Runs both ends of a one-message key exchange, with and without ML-KEM. An initiator makes an
 * ephemeral X25519 agreement, encapsulates to the responder's ML-KEM key in the hybrid suite, and
 * derives the session key from the secrets and the public values. The responder checks the suite
 * label, recomputes the same secrets from its own private keys and calls the same derivation
 * function, so the two results agree only if both sides supply identical inputs in identical
 * order. Failures from the primitives are wrapped into one error type, and no state is kept
 * between calls.
 */
#include "orvim-crypto/kex.hpp"

#include <fmt/format.h>

#include "orvim-crypto/mlkem768.hpp"
#include "orvim-crypto/primitives.hpp"

namespace orvim::crypto {

std::string_view kind_code(HybridKexErrorKind k) {
  // Two-way choice: a kind other than Crypto maps to the mismatch code, so a new enumerator would
  // need its own branch here.
  return k == HybridKexErrorKind::Crypto ? "crypto" : "algorithm_mismatch";
}

std::string HybridKexError::message() const {
  // Reads only the fields that belong to the kind; the others stay default-constructed by the two
  // builders below.
  if (kind == HybridKexErrorKind::Crypto) return "hybrid_kex crypto: " + crypto.message();
  return fmt::format("hybrid_kex algorithm mismatch: observed {}, expected {}", observed, expected);
}

namespace {

HybridKexError crypto_error(CryptoError e) {
  HybridKexError k;
  k.kind = HybridKexErrorKind::Crypto;
  k.crypto = std::move(e);
  return k;
}

HybridKexError mismatch(std::string_view observed, std::string_view expected) {
  HybridKexError k;
  k.kind = HybridKexErrorKind::AlgorithmMismatch;
  // The views are copied into owned strings, so the error can outlive the handshake message it
  // describes.
  k.observed = std::string(observed);
  k.expected = std::string(expected);
  return k;
}

// The initiator's side of the X25519 step: a fresh ephemeral agreement with
// the responder's key, refused when that key is of low order.
Result<X25519Agreement, HybridKexError> initiator_agree(ByteSpan responder_x25519_public) {
  auto agreement = x25519_ephemeral_agree(responder_x25519_public);
  if (!agreement) return unexpected(crypto_error(std::move(agreement.error())));
  // A successful agreement is not enough: the secret is tested here, before a caller can feed it
  // to a key derivation.
  if (x25519_shared_is_zero(agreement->shared_secret.view())) return unexpected(crypto_error(x25519_low_order_error()));
  return std::move(*agreement);
}

// Pairs the two values derived from one private key, so the public key that enters the salt always
// matches the secret used for the agreement.
struct ResponderAgreement {
  Bytes own_public;
  SecretBytes shared;
};

// The responder's side: its own public key (which the key derivation binds)
// and the shared secret with the initiator's ephemeral key.
Result<ResponderAgreement, HybridKexError> responder_agree(ByteSpan own_x25519_secret, ByteSpan ephemeral_public) {
  // The length is tested first because the two X25519 calls below return plain values, leaving
  // this function no error to forward from them.
  if (own_x25519_secret.size() != kX25519Len) {
    return unexpected(crypto_error(CryptoError::invalid_private_key(
        fmt::format("X25519 secret must be {} bytes, got {}", kX25519Len, own_x25519_secret.size()))));
  }
  ResponderAgreement out{x25519_public_key(own_x25519_secret),
                         x25519_shared_secret(own_x25519_secret, ephemeral_public)};
  if (x25519_shared_is_zero(out.shared.view())) return unexpected(crypto_error(x25519_low_order_error()));
  return out;
}

}  // namespace

bool x25519_shared_is_zero(ByteSpan shared) noexcept {
  // ORs the bytes together without an early exit, so the loop does not reveal where the first
  // nonzero byte sits. Bytes 00, 04, 01 leave acc at 05 and give false; an empty span leaves it at
  // 0 and gives true.
  std::uint8_t acc = 0;
  for (std::uint8_t b : shared) acc |= b;
  return acc == 0;
}

CryptoError x25519_low_order_error() {
  return CryptoError::invalid_public_key("X25519 shared secret is all zeros (low-order public key)");
}

Result<SecretBytes, CryptoError> hybrid_hkdf(ByteSpan x25519_shared, ByteSpan mlkem_shared, ByteSpan ephemeral_public,
                                             ByteSpan peer_x25519_public, ByteSpan mlkem_ciphertext,
                                             ByteSpan peer_mlkem_public, ByteSpan info, std::size_t length) {
  // Sized exactly up front, then filled through one running index: with two 32-byte secrets,
  // X25519 takes bytes 0 to 31 and ML-KEM 32 to 63. Swapping the loops would change every derived
  // key.
  SecretBytes ikm(x25519_shared.size() + mlkem_shared.size());
  std::size_t o = 0;
  for (auto b : x25519_shared) ikm[o++] = b;
  for (auto b : mlkem_shared) ikm[o++] = b;
  Bytes salt;
  // Reserving the sum lets the salt grow in a single allocation; for the session key that is 32 +
  // 32 + 1088 + 1184 = 2336 bytes.
  salt.reserve(ephemeral_public.size() + peer_x25519_public.size() + mlkem_ciphertext.size() +
               peer_mlkem_public.size());
  for (ByteSpan part : {ephemeral_public, peer_x25519_public, mlkem_ciphertext, peer_mlkem_public})
    salt.insert(salt.end(), part.begin(), part.end());
  return hkdf_sha256(ikm.view(), salt, info, length);
}

Result<SecretBytes, CryptoError> derive_hybrid_session_key(ByteSpan x25519_shared, ByteSpan mlkem_shared,
                                                           ByteSpan ephemeral_public, ByteSpan responder_x25519_public,
                                                           ByteSpan mlkem_ciphertext, ByteSpan responder_mlkem_public) {
  // The peer slots take the responder's keys on both ends: the initiator passes the keys it was
  // given, the responder its own.
  return hybrid_hkdf(x25519_shared, mlkem_shared, ephemeral_public, responder_x25519_public, mlkem_ciphertext,
                     responder_mlkem_public, as_bytes(kHybridKexInfo), kSessionKeyLen);
}

Result<SecretBytes, CryptoError> derive_classical_session_key(ByteSpan x25519_shared, ByteSpan ephemeral_public,
                                                              ByteSpan responder_x25519_public) {
  // The salt is 64 bytes for two 32-byte keys, the ephemeral one first. The separate info label
  // keeps this output distinct from the hybrid derivation.
  const Bytes salt = concat(ephemeral_public, responder_x25519_public);
  return hkdf_sha256(x25519_shared, salt, as_bytes(kClassicalKexInfo), kSessionKeyLen);
}

Result<KexInitiation<HybridHandshakeMsg>, HybridKexError> initiate_hybrid_kex(ByteSpan responder_x25519_public,
                                                                              ByteSpan responder_mlkem768_public) {
  auto agreement = initiator_agree(responder_x25519_public);
  if (!agreement) return unexpected(std::move(agreement.error()));
  auto encap = mlkem768_encapsulate(responder_mlkem768_public);
  if (!encap) return unexpected(crypto_error(std::move(encap.error())));
  // Must run before the ciphertext is moved into the message below, since the salt is read from
  // encap.
  auto key = derive_hybrid_session_key(agreement->shared_secret.view(), encap->shared_secret.view(),
                                       agreement->ephemeral_public_key, responder_x25519_public, encap->ciphertext,
                                       responder_mlkem768_public);
  if (!key) return unexpected(crypto_error(std::move(key.error())));
  KexInitiation<HybridHandshakeMsg> out;
  out.message.algorithm = std::string(kHybridKexAlgorithm);
  std::copy(agreement->ephemeral_public_key.begin(), agreement->ephemeral_public_key.end(),
            out.message.x25519_ephemeral_pub.begin());
  out.message.mlkem768_ciphertext = std::move(encap->ciphertext);
  out.session_key = std::move(*key);
  return out;
}

namespace {

// The responder's side once the ML-KEM decapsulation is chosen.
template <class Decapsulate>
Result<SecretBytes, HybridKexError> respond_hybrid_with(ByteSpan own_x25519_secret, ByteSpan own_mlkem768_public,
                                                        const HybridHandshakeMsg& msg, Decapsulate decapsulate) {
  // Checked before a private key is used, so a message for another suite costs no key operation
  // and reports both labels.
  if (msg.algorithm != kHybridKexAlgorithm) return unexpected(mismatch(msg.algorithm, kHybridKexAlgorithm));
  auto agreed = responder_agree(own_x25519_secret, msg.x25519_ephemeral_pub);
  if (!agreed) return unexpected(std::move(agreed.error()));
  auto kem = decapsulate(ByteSpan(msg.mlkem768_ciphertext));
  if (!kem) return unexpected(crypto_error(std::move(kem.error())));
  // Mirrors the initiator's argument order: the ephemeral key and ciphertext come from the
  // message, the X25519 public key from the responder's own secret.
  auto key = derive_hybrid_session_key(agreed->shared.view(), kem->view(), msg.x25519_ephemeral_pub, agreed->own_public,
                                       msg.mlkem768_ciphertext, own_mlkem768_public);
  if (!key) return unexpected(crypto_error(std::move(key.error())));
  return std::move(*key);
}

}  // namespace

Result<SecretBytes, HybridKexError> respond_hybrid_kex(ByteSpan own_x25519_secret, ByteSpan own_mlkem768_private,
                                                       ByteSpan own_mlkem768_public, const HybridHandshakeMsg& msg) {
  // The lambda captures by reference, which holds because respond_hybrid_with calls it before
  // returning and does not store it.
  return respond_hybrid_with(own_x25519_secret, own_mlkem768_public, msg,
                             [&](ByteSpan ct) { return mlkem768_decapsulate(own_mlkem768_private, ct); });
}

Result<SecretBytes, HybridKexError> respond_hybrid_kex(ByteSpan own_x25519_secret,
                                                       const MlKem768DecapsulationKey& own_mlkem768,
                                                       const HybridHandshakeMsg& msg) {
  return respond_hybrid_with(own_x25519_secret, own_mlkem768.public_key(), msg,
                             [&](ByteSpan ct) { return own_mlkem768.decapsulate(ct); });
}

Result<KexInitiation<ClassicalHandshakeMsg>, HybridKexError> initiate_classical_kex(ByteSpan responder_x25519_public) {
  auto agreement = initiator_agree(responder_x25519_public);
  if (!agreement) return unexpected(std::move(agreement.error()));
  auto key = derive_classical_session_key(agreement->shared_secret.view(), agreement->ephemeral_public_key,
                                          responder_x25519_public);
  if (!key) return unexpected(crypto_error(std::move(key.error())));
  KexInitiation<ClassicalHandshakeMsg> out;
  out.message.algorithm = std::string(kClassicalKexAlgorithm);
  std::copy(agreement->ephemeral_public_key.begin(), agreement->ephemeral_public_key.end(),
            out.message.x25519_ephemeral_pub.begin());
  out.session_key = std::move(*key);
  return out;
}

Result<SecretBytes, HybridKexError> respond_classical_kex(ByteSpan own_x25519_secret, const ClassicalHandshakeMsg& msg) {
  // A message labelled with the hybrid suite stops here, with the hybrid label as observed and the
  // classical one as expected; there is no fallback between suites.
  if (msg.algorithm != kClassicalKexAlgorithm) return unexpected(mismatch(msg.algorithm, kClassicalKexAlgorithm));
  auto agreed = responder_agree(own_x25519_secret, msg.x25519_ephemeral_pub);
  if (!agreed) return unexpected(std::move(agreed.error()));
  auto key = derive_classical_session_key(agreed->shared.view(), msg.x25519_ephemeral_pub, agreed->own_public);
  if (!key) return unexpected(crypto_error(std::move(key.error())));
  return std::move(*key);
}

}  // namespace orvim::crypto

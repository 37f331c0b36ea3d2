/*
 * Encrypts a 32-byte data key for one recipient and recovers it, with X25519 alone or with
 * ML-KEM-768 added. Wrapping checks the DEK, agrees on a secret through an ephemeral key, refuses
 * a zero secret, derives the KEK and seals; v2 encapsulates just before deriving. Unwrapping
 * rebuilds that KEK from the recipient's private keys and the public values in the wrap, so both
 * directions must feed the derivation identical bytes in identical order. The first step to fail
 * ends the call with a KeyGrantError, and nothing is kept between calls.
 */
#include "orvim-crypto/key_grant.hpp"

#include <fmt/format.h>

#include "orvim-crypto/kex.hpp"
#include "orvim-crypto/mlkem768.hpp"
#include "orvim-crypto/primitives.hpp"

namespace orvim::crypto {

std::string_view kind_code(KeyGrantErrorKind k) {
  switch (k) {
    case KeyGrantErrorKind::Crypto: return "crypto";
    case KeyGrantErrorKind::WrongDekLength: return "wrong_dek_length";
    case KeyGrantErrorKind::AeadTagMismatch: return "aead_tag_mismatch";
  }
  // Reached only by a value outside the three enumerators. The switch has no default, so a
  // compiler with switch warnings on can point out a new kind that was given no code.
  return "unknown";
}

// Reads only the member that belongs to the kind: crypto for Crypto, dek_length for
// WrongDekLength. Whoever builds an error must fill that member, or the text reports its default.
std::string KeyGrantError::message() const {
  switch (kind) {
    case KeyGrantErrorKind::Crypto: return "key_grant crypto: " + crypto.message();
    case KeyGrantErrorKind::WrongDekLength:
      return fmt::format("key_grant unwrap: expected 32-byte DEK, got {} bytes", dek_length);
    case KeyGrantErrorKind::AeadTagMismatch:
      return "key_grant unwrap: AEAD tag mismatch (wrong recipient key, tampered ciphertext, or mismatched "
             "ephemeral_public_key)";
  }
  return "key_grant error";
}

namespace {

KeyGrantError crypto_error(CryptoError e) {
  KeyGrantError k;
  k.kind = KeyGrantErrorKind::Crypto;
  k.crypto = std::move(e);
  return k;
}

KeyGrantError tag_mismatch() { return KeyGrantError{KeyGrantErrorKind::AeadTagMismatch}; }

// Guards the wrapping side and reports a Crypto error; WrongDekLength is kept for a length
// discovered after opening. A 16-byte DEK gives "key_grant DEK must be 32 bytes, got 16".
Result<void, KeyGrantError> check_dek(ByteSpan dek) {
  if (dek.size() == kDekLen) return {};
  return unexpected(crypto_error(CryptoError::invalid_private_key(
      fmt::format("key_grant DEK must be {} bytes, got {}", kDekLen, dek.size()))));
}

// Seals the DEK under the KEK with a fresh gated nonce.
Result<std::pair<Bytes, Bytes>, KeyGrantError> seal(const SecretBytes& kek, ByteSpan dek) {
  Bytes nonce(kAesGcmNonceLen);
  // A failed random fill must return before sealing: GCM loses its protection when a nonce repeats
  // under one key, and an unfilled buffer would be the same each time.
  if (auto r = os_rng_fill_checked(nonce); !r) return unexpected(crypto_error(std::move(r.error())));
  auto ct = aes256_gcm_seal(kek.view(), nonce, dek);
  if (!ct) return unexpected(crypto_error(std::move(ct.error())));
  return std::pair{std::move(nonce), std::move(*ct)};
}

Result<SecretBytes, KeyGrantError> open(const SecretBytes& kek, ByteSpan nonce, ByteSpan ciphertext) {
  auto pt = aes256_gcm_open(kek.view(), nonce, ciphertext);
  // The cause is dropped on purpose of the error contract: whatever makes the AEAD open fail, the
  // caller sees the same tag mismatch.
  if (!pt) return unexpected(tag_mismatch());
  SecretBytes dek(*pt);
  // dek holds its own copy by now. Wiping before the length check means both the error return and
  // the normal one leave no plaintext behind in pt.
  secure_wipe(pt->data(), pt->size());
  // A valid tag proves the KEK, not the size of what was sealed. A 24-byte ciphertext is 8
  // encrypted bytes plus the 16-byte tag, so it can open correctly and still end here with
  // dek_length 8.
  if (dek.size() != kDekLen) {
    KeyGrantError e{KeyGrantErrorKind::WrongDekLength};
    e.dek_length = dek.size();
    return unexpected(e);
  }
  return dek;
}

// Recomputes the recipient's X25519 public key and the shared secret.
Result<std::pair<Bytes, SecretBytes>, KeyGrantError> recipient_agree(ByteSpan secret, ByteSpan ephemeral_public) {
  if (secret.size() != kX25519Len) {
    return unexpected(crypto_error(CryptoError::invalid_private_key(
        fmt::format("X25519 secret must be {} bytes, got {}", kX25519Len, secret.size()))));
  }
  // The KEK covers the recipient's public key, which the wrap does not carry. Recomputing it from
  // the secret gives the value the wrapper was handed, provided the grant was made for this key.
  Bytes own_public = x25519_public_key(secret);
  SecretBytes shared = x25519_shared_secret(secret, ephemeral_public);
  if (ephemeral_public.size() != kX25519Len) return unexpected(tag_mismatch());  // cannot be the key it was made with
  // A low-order ephemeral key is not refused here: whoever made the grant
  // chose its DEK anyway, so opening it under the all-zero secret exposes
  // nothing, and such a grant fails to open like any other tampered one.
  return std::pair{std::move(own_public), std::move(shared)};
}

}  // namespace

Result<SecretBytes, CryptoError> derive_grant_kek_v1(ByteSpan x25519_shared, ByteSpan ephemeral_public,
                                                     ByteSpan recipient_x25519_public) {
  return hkdf_sha256(x25519_shared, concat(ephemeral_public, recipient_x25519_public), as_bytes(kKeyGrantInfoV1),
                     kAesGcmKeyLen);
}

// Every parameter is a ByteSpan, so two swapped arguments still compile. They would produce a
// different KEK, and the mistake would show only as a tag mismatch on unwrapping.
Result<SecretBytes, CryptoError> derive_grant_kek_v2(ByteSpan x25519_shared, ByteSpan mlkem_shared,
                                                     ByteSpan ephemeral_public, ByteSpan recipient_x25519_public,
                                                     ByteSpan mlkem_ciphertext, ByteSpan recipient_mlkem_public) {
  return hybrid_hkdf(x25519_shared, mlkem_shared, ephemeral_public, recipient_x25519_public, mlkem_ciphertext,
                     recipient_mlkem_public, as_bytes(kKeyGrantInfoV2), kAesGcmKeyLen);
}

Result<KeyGrantWrap, KeyGrantError> wrap_dek_v1(ByteSpan recipient_x25519_public, ByteSpan dek) {
  if (auto ok = check_dek(dek); !ok) return unexpected(ok.error());
  auto agreement = x25519_ephemeral_agree(recipient_x25519_public);
  if (!agreement) return unexpected(crypto_error(std::move(agreement.error())));
  if (x25519_shared_is_zero(agreement->shared_secret.view())) return unexpected(crypto_error(x25519_low_order_error()));
  auto kek = derive_grant_kek_v1(agreement->shared_secret.view(), agreement->ephemeral_public_key, recipient_x25519_public);
  if (!kek) return unexpected(crypto_error(std::move(kek.error())));
  auto sealed = seal(*kek, dek);
  if (!sealed) return unexpected(sealed.error());
  // The ephemeral key is moved out only now because the KEK derivation above still had to read it.
  return KeyGrantWrap{std::move(agreement->ephemeral_public_key), std::move(sealed->first), std::move(sealed->second)};
}

Result<SecretBytes, KeyGrantError> unwrap_dek_v1(ByteSpan recipient_x25519_secret, const KeyGrantWrap& wrap) {
  auto agreed = recipient_agree(recipient_x25519_secret, wrap.ephemeral_public_key);
  if (!agreed) return unexpected(agreed.error());
  auto kek = derive_grant_kek_v1(agreed->second.view(), wrap.ephemeral_public_key, agreed->first);
  if (!kek) return unexpected(crypto_error(std::move(kek.error())));
  return open(*kek, wrap.nonce, wrap.ciphertext);
}

Result<KeyGrantWrapV2, KeyGrantError> wrap_dek_v2(ByteSpan recipient_x25519_public, ByteSpan recipient_mlkem768_public,
                                                  ByteSpan dek) {
  if (auto ok = check_dek(dek); !ok) return unexpected(ok.error());
  auto agreement = x25519_ephemeral_agree(recipient_x25519_public);
  if (!agreement) return unexpected(crypto_error(std::move(agreement.error())));
  // Applied even though this KEK also mixes in the ML-KEM secret. Standing before the
  // encapsulation, it spares that work for a refused recipient key.
  if (x25519_shared_is_zero(agreement->shared_secret.view())) return unexpected(crypto_error(x25519_low_order_error()));
  auto encap = mlkem768_encapsulate(recipient_mlkem768_public);
  if (!encap) return unexpected(crypto_error(std::move(encap.error())));
  auto kek = derive_grant_kek_v2(agreement->shared_secret.view(), encap->shared_secret.view(),
                                 agreement->ephemeral_public_key, recipient_x25519_public, encap->ciphertext,
                                 recipient_mlkem768_public);
  if (!kek) return unexpected(crypto_error(std::move(kek.error())));
  auto sealed = seal(*kek, dek);
  if (!sealed) return unexpected(sealed.error());
  return KeyGrantWrapV2{std::move(agreement->ephemeral_public_key), std::move(encap->ciphertext),
                        std::move(sealed->first), std::move(sealed->second)};
}

Result<SecretBytes, KeyGrantError> unwrap_dek_v2(ByteSpan recipient_x25519_secret, ByteSpan recipient_mlkem768_private,
                                                 ByteSpan recipient_mlkem768_public, const KeyGrantWrapV2& wrap) {
  auto agreed = recipient_agree(recipient_x25519_secret, wrap.ephemeral_public_key);
  if (!agreed) return unexpected(agreed.error());
  // ML-KEM rejects implicitly: an altered ciphertext of the right length still yields a secret,
  // just a different one. Such tampering therefore passes this step and fails in open() as a tag
  // mismatch.
  auto kem = mlkem768_decapsulate(recipient_mlkem768_private, wrap.ml_kem_ciphertext);
  if (!kem) return unexpected(crypto_error(std::move(kem.error())));
  // Unlike the X25519 public key, the ML-KEM one comes from the caller. It must be the key used
  // for wrapping, or the KEK differs and the grant does not open.
  auto kek = derive_grant_kek_v2(agreed->second.view(), kem->view(), wrap.ephemeral_public_key, agreed->first,
                                 wrap.ml_kem_ciphertext, recipient_mlkem768_public);
  if (!kek) return unexpected(crypto_error(std::move(kek.error())));
  return open(*kek, wrap.nonce, wrap.ciphertext);
}

}  // namespace orvim::crypto

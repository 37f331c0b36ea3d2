// Cipher suites of the group and the labelled derivations built on them
// (RFC 9420 section 5): every suite here uses HKDF-SHA256 and Ed25519, and
// differs in key encapsulation and AEAD.
//
//   0x0001  DHKEM(X25519) + AES-128-GCM       + SHA-256 + Ed25519
//   0x0003  DHKEM(X25519) + ChaCha20-Poly1305 + SHA-256 + Ed25519
//   0x004D  X-Wing        + ChaCha20-Poly1305 + SHA-256 + Ed25519
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes.hpp"
#include "base/secret.hpp"
#include "edge/mls/error.hpp"
#include "edge/mls/hpke.hpp"

namespace orvim::mls {

inline constexpr std::uint16_t kSuiteX25519Aes128 = 0x0001;
inline constexpr std::uint16_t kSuiteX25519ChaCha = 0x0003;
inline constexpr std::uint16_t kSuiteXWingChaCha = 0x004D;
inline constexpr std::uint16_t kSignatureEd25519 = 0x0807;

struct CipherSuite {
  std::uint16_t id = 0;
  HpkeSuite hpke{};

  static std::optional<CipherSuite> from_id(std::uint16_t id);

  std::size_t nh() const { return 32; }
  std::size_t nk() const { return aead_key_len(hpke.aead); }
  std::size_t nn() const { return kAeadNonceLen; }

  Bytes hash(ByteSpan data) const;
  SecretBytes extract(ByteSpan salt, ByteSpan ikm) const { return hkdf_extract(salt, ikm); }
  Result<SecretBytes, MlsError> expand_with_label(ByteSpan secret, std::string_view label, ByteSpan context,
                                                  std::size_t length) const;
  Result<SecretBytes, MlsError> derive_secret(ByteSpan secret, std::string_view label) const;
  Result<SecretBytes, MlsError> derive_tree_secret(ByteSpan secret, std::string_view label, std::uint32_t generation,
                                                   std::size_t length) const;
  Bytes ref_hash(std::string_view label, ByteSpan value) const;

  // sign_with_label: Ed25519 over SignContent; `private_key` is the 32-byte seed.
  Result<Bytes, MlsError> sign_with_label(ByteSpan private_key, std::string_view label, ByteSpan content) const;
  bool verify_with_label(ByteSpan public_key, std::string_view label, ByteSpan content, ByteSpan signature) const;

  Result<HpkeCiphertext, MlsError> encrypt_with_label(ByteSpan public_key, std::string_view label, ByteSpan context,
                                                      ByteSpan plaintext) const;
  Result<Bytes, MlsError> decrypt_with_label(ByteSpan private_key, std::string_view label, ByteSpan context,
                                             ByteSpan kem_output, ByteSpan ciphertext) const;

  Result<Bytes, MlsError> seal(ByteSpan key, ByteSpan nonce, ByteSpan aad, ByteSpan pt) const {
    return aead_seal(hpke.aead, key, nonce, aad, pt);
  }
  Result<Bytes, MlsError> open(ByteSpan key, ByteSpan nonce, ByteSpan aad, ByteSpan ct) const {
    return aead_open(hpke.aead, key, nonce, aad, ct);
  }
};

// Both sides build the labelled structure "MLS 1.0 " + label the same way.
Bytes mls_label(std::string_view label);

}  // namespace orvim::mls

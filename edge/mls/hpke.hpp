// HPKE base mode (RFC 9180) over HKDF-SHA256, for the two key encapsulations
// the group uses: DHKEM(X25519, HKDF-SHA256) and X-Wing.
//
// X-Wing follows draft-connolly-cfrg-xwing-kem-06: a 32-byte seed is the
// private key, expanded with SHAKE256 to 96 bytes (ML-KEM-768 d and z, then
// the X25519 scalar); the public key is the ML-KEM-768 key followed by the
// X25519 key (1216 bytes), the ciphertext the ML-KEM ciphertext followed by the
// X25519 ephemeral key (1120 bytes), and the shared secret
// SHA3-256(ss_M || ss_X || ct_X || pk_X || "\.//^\"). For HPKE the pair
// derived from input keying material uses the seed SHAKE256(ikm, 32).
#pragma once

#include <cstdint>

#include "base/bytes.hpp"
#include "base/secret.hpp"
#include "edge/mls/error.hpp"

namespace orvim::mls {

enum class KemId : std::uint16_t { DhkemX25519Sha256 = 0x0020, XWing = 0x647a };
enum class AeadId : std::uint16_t { Aes128Gcm = 0x0001, ChaCha20Poly1305 = 0x0003 };
inline constexpr std::uint16_t kKdfHkdfSha256 = 0x0001;

struct KemParams {
  std::size_t n_secret, n_enc, n_pk, n_sk;
};
KemParams kem_params(KemId kem);

struct KemKeyPair {
  SecretBytes private_key;
  Bytes public_key;
};
struct KemEncapsulation {
  Bytes enc;
  SecretBytes shared_secret;
};

// kem_derive_key_pair: the deterministic key pair for `ikm` (RFC 9180 section
// 7.1.3 for X25519; the seed rule above for X-Wing).
Result<KemKeyPair, MlsError> kem_derive_key_pair(KemId kem, ByteSpan ikm);
Result<KemKeyPair, MlsError> kem_generate_key_pair(KemId kem);
Result<KemEncapsulation, MlsError> kem_encap(KemId kem, ByteSpan public_key);
Result<SecretBytes, MlsError> kem_decap(KemId kem, ByteSpan enc, ByteSpan private_key);
// kem_public_key: the public key of a private key.
Result<Bytes, MlsError> kem_public_key(KemId kem, ByteSpan private_key);

// DHKEM(X25519) encapsulation with the ephemeral key pair derived from
// `ikm_e` (DeriveKeyPair); kem_encap calls it with 32 random bytes.
namespace dhkem {
Result<KemEncapsulation, MlsError> encapsulate_derand(ByteSpan public_key, ByteSpan ikm_e);
}  // namespace dhkem

// X-Wing pieces exposed for the known-answer checks.
namespace xwing {
inline constexpr std::size_t kPublicKeyLen = 1216;
inline constexpr std::size_t kCiphertextLen = 1120;
inline constexpr std::size_t kSeedLen = 32;
Result<Bytes, MlsError> public_key_from_seed(ByteSpan seed);
// encapsulate_derand: encapsulation with the 64 bytes of randomness given
// (ML-KEM message m, then the X25519 ephemeral scalar).
Result<KemEncapsulation, MlsError> encapsulate_derand(ByteSpan public_key, ByteSpan eseed);
}  // namespace xwing

struct HpkeSuite {
  KemId kem;
  AeadId aead;
};

struct HpkeCiphertext {
  Bytes kem_output;
  Bytes ciphertext;
};

// The base-mode key schedule (RFC 9180 section 5.1, psk and psk_id empty):
// the AEAD key, the base nonce and the exporter secret of a context.
struct HpkeKeySchedule {
  SecretBytes key;
  SecretBytes base_nonce;
  SecretBytes exporter_secret;
};
Result<HpkeKeySchedule, MlsError> hpke_key_schedule_base(const HpkeSuite& suite, ByteSpan shared_secret, ByteSpan info);
// The nonce of message `sequence`: the base nonce XOR the sequence number,
// big-endian in its last eight bytes (section 5.2).
Bytes hpke_nonce(ByteSpan base_nonce, std::uint64_t sequence);
// hpke_export: `length` bytes of the context's exporter bound to
// `exporter_context` (section 5.3); InvalidArgument past 255 x 32 bytes.
Result<SecretBytes, MlsError> hpke_export(const HpkeSuite& suite, ByteSpan exporter_secret, ByteSpan exporter_context,
                                          std::size_t length);

// hpke_seal_base / hpke_open_base: single-shot SealBase/OpenBase (sequence 0).
Result<HpkeCiphertext, MlsError> hpke_seal_base(const HpkeSuite& suite, ByteSpan pk_r, ByteSpan info, ByteSpan aad,
                                                ByteSpan plaintext);
Result<Bytes, MlsError> hpke_open_base(const HpkeSuite& suite, ByteSpan enc, ByteSpan sk_r, ByteSpan info,
                                       ByteSpan aad, ByteSpan ciphertext);
// hpke_seal_with_encap: SealBase with a given encapsulation (for the
// deterministic vector checks).
Result<Bytes, MlsError> hpke_seal_with_secret(const HpkeSuite& suite, ByteSpan shared_secret, ByteSpan info,
                                              ByteSpan aad, ByteSpan plaintext);

// Primitives shared with the group's key schedule.
SecretBytes hkdf_extract(ByteSpan salt, ByteSpan ikm);
Result<SecretBytes, MlsError> hkdf_expand(ByteSpan prk, ByteSpan info, std::size_t length);
std::size_t aead_key_len(AeadId aead);
inline constexpr std::size_t kAeadNonceLen = 12;
Result<Bytes, MlsError> aead_seal(AeadId aead, ByteSpan key, ByteSpan nonce, ByteSpan aad, ByteSpan plaintext);
Result<Bytes, MlsError> aead_open(AeadId aead, ByteSpan key, ByteSpan nonce, ByteSpan aad, ByteSpan sealed);

}  // namespace orvim::mls

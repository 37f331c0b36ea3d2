/*
 * Encrypts a single message to a public key, opens it again, and supplies the key derivation and
 * AEAD primitives underneath. Sealing runs encapsulation, then the key schedule, then the AEAD;
 * opening replaces the first step with decapsulation and must rebuild the same shared secret, or
 * the tag check fails. Both KEMs share one set of entry points that branch on the KEM id, and the
 * labelled derivations rest on one HKDF-SHA256 pair. No state survives between calls, and failures
 * come back as error values without partial output.
 */
#include "edge/mls/hpke.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>

#include "orvim-crypto/hash.hpp"
#include "orvim-crypto/keccak.hpp"
#include "orvim-crypto/mlkem768.hpp"
#include "orvim-crypto/primitives.hpp"
#include "orvim-crypto/symmetric.hpp"

namespace orvim::mls {
namespace {

constexpr std::array<std::uint8_t, 6> kXWingLabel{0x5c, 0x2e, 0x2f, 0x2f, 0x5e, 0x5c};  // "\.//^\"
// These are the split points of the joined X-Wing values. The X25519 part is the 32 bytes after
// them, so the public key splits as 1184 + 32 and the ciphertext as 1088 + 32.
constexpr std::size_t kMlKemPk = crypto::kMlKem768PublicKeyLen;
constexpr std::size_t kMlKemCt = crypto::kMlKem768CiphertextLen;

MlsError crypto_failure(std::string what) { return mls_error(MlsErrorKind::Crypto, std::move(what)); }

void append(Bytes& out, ByteSpan b) { out.insert(out.end(), b.begin(), b.end()); }
// High byte first, as HPKE encodes its identifiers: 0x0020 becomes 00 20.
void append_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// The HPKE labelled KDF calls; `suite_id` is "KEM"+kem or "HPKE"+kem+kdf+aead.
SecretBytes labeled_extract(ByteSpan suite_id, ByteSpan salt, std::string_view label, ByteSpan ikm) {
  // The version, suite id and label go in front of the key material, so equal material used under
  // another label or suite gives an unrelated result.
  Bytes input = to_bytes("HPKE-v1");
  append(input, suite_id);
  append(input, as_bytes(label));
  append(input, ikm);
  SecretBytes out = hkdf_extract(salt, input);
  // The joined buffer holds a copy of ikm, which can be a raw Diffie-Hellman result, so it is
  // cleared before it is released.
  secure_wipe(input.data(), input.size());
  return out;
}
Result<SecretBytes, MlsError> labeled_expand(ByteSpan suite_id, ByteSpan prk, std::string_view label, ByteSpan info,
                                             std::size_t length) {
  Bytes li;
  // The requested length is part of the hashed input, so a 16-byte output is not a prefix of the
  // 32-byte output for the same label. A length too big for 16 bits is cut here but yields
  // nothing, because hkdf_expand gets the full value and refuses anything over 8160.
  append_u16(li, static_cast<std::uint16_t>(length));
  append(li, as_bytes("HPKE-v1"));
  append(li, suite_id);
  append(li, as_bytes(label));
  append(li, info);
  return hkdf_expand(prk, li, length);
}

// Five bytes, for example "KEM" 00 20 for X25519. It separates derivations inside the KEM from
// those of the key schedule, which use the ten-byte id below.
Bytes kem_suite_id(KemId kem) {
  Bytes s = to_bytes("KEM");
  append_u16(s, static_cast<std::uint16_t>(kem));
  return s;
}
// The order kem, kdf, aead is fixed; X25519 with AES-128-GCM gives "HPKE" 00 20 00 01 00 01. Both
// sides must build the same bytes or their keys differ.
Bytes hpke_suite_id(const HpkeSuite& suite) {
  Bytes s = to_bytes("HPKE");
  append_u16(s, static_cast<std::uint16_t>(suite.kem));
  append_u16(s, kKdfHkdfSha256);
  append_u16(s, static_cast<std::uint16_t>(suite.aead));
  return s;
}

// ORs every byte together with no early exit, so the running time does not reveal where the first
// non-zero byte of a secret lies. An empty span counts as all zero.
bool all_zero(ByteSpan b) {
  std::uint8_t acc = 0;
  for (auto v : b) acc |= v;
  return acc == 0;
}

// DHKEM(X25519) ExtractAndExpand (RFC 9180 section 4.1).
Result<SecretBytes, MlsError> dhkem_shared(ByteSpan dh, ByteSpan enc, ByteSpan pk_r) {
  // A low-order peer key forces the X25519 result to zero whatever the private key is, so the
  // secret would be known to anyone. It is refused before anything is derived from it.
  if (all_zero(dh)) return unexpected(crypto_failure("X25519 produced the all-zero value"));
  const Bytes sid = kem_suite_id(KemId::DhkemX25519Sha256);
  SecretBytes prk = labeled_extract(sid, {}, "eae_prk", dh);
  // Binding enc and the recipient key into the secret ties it to this exchange. Sender and
  // receiver must join them in this order.
  const Bytes ctx = concat(enc, pk_r);
  return labeled_expand(sid, prk.view(), "shared_secret", ctx, 32);
}

// The working form of an X-Wing seed. It is rebuilt from the seed whenever it is needed, so only
// the 32-byte seed has to be stored.
struct XWingExpanded {
  Bytes pk_m;
  SecretBytes sk_m;  // expanded ML-KEM decapsulation key
  SecretBytes sk_x;
  Bytes pk_x;
};

// Stretches the seed to 96 bytes and cuts them at 32 and 64: d, z, then the X25519 scalar. The
// seed length is not checked here; public_key_from_seed and kem_decap check it first.
XWingExpanded xwing_expand(ByteSpan seed) {
  SecretBytes expanded(96);
  crypto::Shake256 shake;
  shake.absorb(seed);
  shake.squeeze(expanded.span());
  std::array<std::uint8_t, 32> d{}, z{};
  std::copy_n(expanded.data(), 32, d.begin());
  std::copy_n(expanded.data() + 32, 32, z.begin());
  auto kp = crypto::mlkem768_internal::keygen(d, z);
  // These stack copies are plain arrays that nothing else clears, so they are wiped as soon as
  // keygen has used them.
  secure_wipe(d.data(), d.size());
  secure_wipe(z.data(), z.size());
  XWingExpanded x;
  x.pk_m = std::move(kp.encapsulation_key);
  x.sk_m = std::move(kp.decapsulation_key);
  x.sk_x = SecretBytes(ByteSpan(expanded.data() + 64, 32));
  x.pk_x = crypto::x25519_public_key(x.sk_x.view());
  return x;
}

// Hashes both shared secrets, so the result depends on the X25519 and the ML-KEM half alike. The
// four inputs are 32 bytes each, which is why no length prefixes are needed; their order must be
// the same in encapsulation and decapsulation.
SecretBytes xwing_combine(ByteSpan ss_m, ByteSpan ss_x, ByteSpan ct_x, ByteSpan pk_x) {
  crypto::Sha3_256 h;
  h.absorb(ss_m);
  h.absorb(ss_x);
  h.absorb(ct_x);
  h.absorb(pk_x);
  h.absorb(kXWingLabel);
  auto d = h.finish();
  SecretBytes out{ByteSpan(d)};
  secure_wipe(d.data(), d.size());
  return out;
}

// A failed random source becomes an error, so a buffer that was not properly filled is never
// handed out as key material.
Result<SecretBytes, MlsError> random_secret(std::size_t n) {
  SecretBytes s(n);
  if (!crypto::os_rng_fill_checked(s.span())) return unexpected(crypto_failure("random source failed"));
  return s;
}

// Lets unique_ptr free the OpenSSL context on each of the early returns in aes128_gcm.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// One routine for both directions. The sealed form is the ciphertext followed by a 16-byte tag:
// sealing 100 bytes gives 116, and opening those 116 gives 100 back.
Result<Bytes, MlsError> aes128_gcm(bool seal, ByteSpan key, ByteSpan nonce, ByteSpan aad, ByteSpan in) {
  constexpr std::size_t kTag = 16;
  // OpenSSL receives bare pointers below and reads 16 key bytes and 12 nonce bytes from them, so
  // wrong sizes must be stopped here.
  if (key.size() != 16 || nonce.size() != kAeadNonceLen) return unexpected(crypto_failure("bad AES-128-GCM key or nonce"));
  // Keeps the subtraction of the tag length from wrapping around. The message matches that of a
  // failed tag, so truncated input is reported like altered input.
  if (!seal && in.size() < kTag) return unexpected(crypto_failure("AEAD open failed"));
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return unexpected(crypto_failure("cipher context"));
  const std::size_t body = seal ? in.size() : in.size() - kTag;
  Bytes out(body + (seal ? kTag : 0));
  int len = 0;
  const int init = seal ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.data(), nonce.data())
                        : EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.data(), nonce.data());
  if (init != 1) return unexpected(crypto_failure("cipher init"));
  auto update = [&](std::uint8_t* o, const std::uint8_t* i, std::size_t n) {
    return seal ? EVP_EncryptUpdate(ctx.get(), o, &len, i, static_cast<int>(n))
                : EVP_DecryptUpdate(ctx.get(), o, &len, i, static_cast<int>(n));
  };
  // A null output pointer tells OpenSSL that the input is additional data, which has to be fed
  // before the body.
  if (!aad.empty() && update(nullptr, aad.data(), aad.size()) != 1) return unexpected(crypto_failure("cipher aad"));
  // An empty body is valid: the update is skipped and the tag then covers only the additional
  // data.
  if (body > 0 && update(out.data(), in.data(), body) != 1) return unexpected(crypto_failure("cipher update"));
  if (seal) {
    // The tag exists only after the final call, so the order matters. GCM's final step writes no
    // bytes of its own, which leaves the space after the body free for the tag.
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + body, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, out.data() + body) != 1) {
      return unexpected(crypto_failure("cipher final"));
    }
    return out;
  }
  // The control call takes a non-const pointer, so the tag is copied out of the read-only input.
  // It has to be set before the final call, which does the comparison.
  Bytes tag(in.end() - kTag, in.end());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + body, &len) != 1) {
    // By now the buffer holds decrypted bytes that failed authentication; they are cleared and not
    // returned.
    secure_wipe(out.data(), out.size());
    return unexpected(crypto_failure("AEAD open failed"));
  }
  return out;
}

}  // namespace

// Builds a 65-byte context from the mode byte and two 32-byte hashes, then expands three outputs
// from one secret under different labels. Changing info or the suite therefore changes the key,
// the nonce and the exporter secret together.
Result<HpkeKeySchedule, MlsError> hpke_key_schedule_base(const HpkeSuite& suite, ByteSpan shared_secret,
                                                         ByteSpan info) {
  const Bytes sid = hpke_suite_id(suite);
  SecretBytes psk_id_hash = labeled_extract(sid, {}, "psk_id_hash", {});
  SecretBytes info_hash = labeled_extract(sid, {}, "info_hash", info);
  Bytes ksc{0x00};  // mode_base
  append(ksc, psk_id_hash.view());
  append(ksc, info_hash.view());
  // The shared secret takes the salt position and the empty psk the key-material position.
  // Swapping them would still run but would not match a peer.
  SecretBytes secret = labeled_extract(sid, shared_secret, "secret", {});  // psk empty
  HpkeKeySchedule ctx;
  auto key = labeled_expand(sid, secret.view(), "key", ksc, aead_key_len(suite.aead));
  if (!key) return unexpected(key.error());
  auto nonce = labeled_expand(sid, secret.view(), "base_nonce", ksc, kAeadNonceLen);
  if (!nonce) return unexpected(nonce.error());
  auto exporter = labeled_expand(sid, secret.view(), "exp", ksc, 32);
  if (!exporter) return unexpected(exporter.error());
  ctx.key = std::move(*key);
  ctx.base_nonce = std::move(*nonce);
  ctx.exporter_secret = std::move(*exporter);
  return ctx;
}

// For sequence 0x0102 the last byte is XORed with 02 and the one before it with 01. With a 12-byte
// nonce the first four bytes never change, and sequence 0 returns the base nonce as it is. The
// size test in the loop keeps a shorter nonce from being indexed out of range.
Bytes hpke_nonce(ByteSpan base_nonce, std::uint64_t sequence) {
  Bytes n(base_nonce.begin(), base_nonce.end());
  for (std::size_t i = 0; i < 8 && i < n.size(); ++i) {
    n[n.size() - 1 - i] ^= static_cast<std::uint8_t>(sequence >> (8 * i));
  }
  return n;
}

Result<SecretBytes, MlsError> hpke_export(const HpkeSuite& suite, ByteSpan exporter_secret, ByteSpan exporter_context,
                                          std::size_t length) {
  if (length > 255 * 32) return unexpected(mls_error(MlsErrorKind::InvalidArgument, "HPKE export too long"));
  return labeled_expand(hpke_suite_id(suite), exporter_secret, "sec", exporter_context, length);
}

// Sizes in the order secret, enc, public key, private key. X-Wing gives 32, 1120, 1216, 32; any
// other id gets the X25519 sizes.
KemParams kem_params(KemId kem) {
  if (kem == KemId::XWing) return {32, xwing::kCiphertextLen, xwing::kPublicKeyLen, xwing::kSeedLen};
  return {32, 32, 32, 32};
}

SecretBytes hkdf_extract(ByteSpan salt, ByteSpan ikm) {
  // HKDF-Extract is HMAC with the salt as key; an absent salt is HashLen zeros.
  const std::array<std::uint8_t, 32> zeros{};
  auto prk = crypto::hmac_sha256(salt.empty() ? ByteSpan(zeros) : salt, ikm);
  SecretBytes out{ByteSpan(prk)};
  secure_wipe(prk.data(), prk.size());
  return out;
}

// Each block is the HMAC of the previous block, info and a one-byte counter. A length of 42 takes
// 32 bytes from block 1 and 10 from block 2; a length of 0 skips the loop and returns an empty
// secret.
Result<SecretBytes, MlsError> hkdf_expand(ByteSpan prk, ByteSpan info, std::size_t length) {
  // The counter is one byte and starts at 1, so 255 blocks, or 8160 bytes, is the limit. At that
  // limit the counter wraps only after the last block, when the loop is already finished.
  if (length > 255 * 32) return unexpected(mls_error(MlsErrorKind::InvalidArgument, "HKDF output too long"));
  SecretBytes out(length);
  crypto::HmacSha256 mac(prk);
  crypto::Sha256Digest t{};
  std::size_t done = 0;
  for (std::uint8_t i = 1; done < length; ++i) {
    // The key is given once, at construction; each round restarts the message under that same key.
    mac.reset();
    if (i > 1) mac.update(t);
    mac.update(info);
    mac.update(ByteSpan(&i, 1));
    t = mac.finish();
    const std::size_t n = std::min<std::size_t>(32, length - done);
    std::copy_n(t.begin(), n, out.data() + done);
    done += n;
  }
  secure_wipe(t.data(), t.size());
  return out;
}

// Anything other than AES-128-GCM is treated as ChaCha20-Poly1305, the same split that aead_seal
// and aead_open make.
std::size_t aead_key_len(AeadId aead) { return aead == AeadId::Aes128Gcm ? 16 : 32; }

Result<Bytes, MlsError> aead_seal(AeadId aead, ByteSpan key, ByteSpan nonce, ByteSpan aad, ByteSpan plaintext) {
  if (aead == AeadId::Aes128Gcm) return aes128_gcm(true, key, nonce, aad, plaintext);
  auto r = crypto::chacha20_poly1305_seal(key, nonce, aad, plaintext);
  if (!r) return unexpected(crypto_failure("AEAD seal failed"));
  return std::move(*r);
}

// A tag mismatch gives the same message for either cipher, and no plaintext comes with it.
Result<Bytes, MlsError> aead_open(AeadId aead, ByteSpan key, ByteSpan nonce, ByteSpan aad, ByteSpan sealed) {
  if (aead == AeadId::Aes128Gcm) return aes128_gcm(false, key, nonce, aad, sealed);
  auto r = crypto::chacha20_poly1305_open(key, nonce, aad, sealed);
  if (!r) return unexpected(crypto_failure("AEAD open failed"));
  return std::move(*r);
}

// The same ikm gives the same pair for a given KEM. The public key is computed from the finished
// private key, so the two halves cannot disagree. X25519 scalars need no bit masking here because
// the X25519 function does that itself.
Result<KemKeyPair, MlsError> kem_derive_key_pair(KemId kem, ByteSpan ikm) {
  KemKeyPair kp;
  if (kem == KemId::XWing) {
    kp.private_key = SecretBytes(xwing::kSeedLen);
    crypto::Shake256 shake;
    shake.absorb(ikm);
    shake.squeeze(kp.private_key.span());
  } else {
    const Bytes sid = kem_suite_id(kem);
    SecretBytes prk = labeled_extract(sid, {}, "dkp_prk", ikm);
    auto sk = labeled_expand(sid, prk.view(), "sk", {}, 32);
    if (!sk) return unexpected(sk.error());
    kp.private_key = std::move(*sk);
  }
  auto pk = kem_public_key(kem, kp.private_key.view());
  if (!pk) return unexpected(pk.error());
  kp.public_key = std::move(*pk);
  return kp;
}

Result<KemKeyPair, MlsError> kem_generate_key_pair(KemId kem) {
  auto ikm = random_secret(32);
  if (!ikm) return unexpected(ikm.error());
  return kem_derive_key_pair(kem, ikm->view());
}

Result<Bytes, MlsError> kem_public_key(KemId kem, ByteSpan private_key) {
  if (kem == KemId::XWing) return xwing::public_key_from_seed(private_key);
  if (private_key.size() != 32) return unexpected(crypto_failure("X25519 private key must be 32 bytes"));
  return crypto::x25519_public_key(private_key);
}

// X-Wing needs 64 random bytes, used directly as the ML-KEM message and the X25519 scalar. The
// X25519 KEM needs 32, which pass through key derivation first.
Result<KemEncapsulation, MlsError> kem_encap(KemId kem, ByteSpan public_key) {
  if (kem == KemId::XWing) {
    auto eseed = random_secret(64);
    if (!eseed) return unexpected(eseed.error());
    return xwing::encapsulate_derand(public_key, eseed->view());
  }
  auto ikm = random_secret(32);
  if (!ikm) return unexpected(ikm.error());
  return dhkem::encapsulate_derand(public_key, ikm->view());
}

namespace dhkem {

Result<KemEncapsulation, MlsError> encapsulate_derand(ByteSpan public_key, ByteSpan ikm_e) {
  if (public_key.size() != 32) return unexpected(crypto_failure("X25519 public key must be 32 bytes"));
  auto eph = kem_derive_key_pair(KemId::DhkemX25519Sha256, ikm_e);
  if (!eph) return unexpected(eph.error());
  KemEncapsulation e;
  // The ephemeral public key is moved into the result before the derivation, so dhkem_shared must
  // read e.enc; eph->public_key is moved-from by then.
  e.enc = std::move(eph->public_key);
  SecretBytes dh = crypto::x25519_shared_secret(eph->private_key.view(), public_key);
  auto ss = dhkem_shared(dh.view(), e.enc, public_key);
  if (!ss) return unexpected(ss.error());
  e.shared_secret = std::move(*ss);
  return e;
}

}  // namespace dhkem

// Mirrors the two encapsulation paths and returns the same secret for a matching key and enc.
// Lengths are checked first because the X-Wing branch slices enc at a fixed offset.
Result<SecretBytes, MlsError> kem_decap(KemId kem, ByteSpan enc, ByteSpan private_key) {
  if (kem == KemId::XWing) {
    if (enc.size() != xwing::kCiphertextLen || private_key.size() != xwing::kSeedLen) {
      return unexpected(crypto_failure("X-Wing ciphertext or key of the wrong length"));
    }
    XWingExpanded x = xwing_expand(private_key);
    auto ss_m = crypto::mlkem768_internal::decaps_expanded(x.sk_m.view(), enc.first(kMlKemCt));
    if (!ss_m) return unexpected(crypto_failure("ML-KEM-768 decapsulation failed"));
    const ByteSpan ct_x = enc.subspan(kMlKemCt);
    SecretBytes ss_x = crypto::x25519_shared_secret(x.sk_x.view(), ct_x);
    return xwing_combine(ss_m->view(), ss_x.view(), ct_x, x.pk_x);
  }
  if (enc.size() != 32 || private_key.size() != 32) return unexpected(crypto_failure("X25519 value of the wrong length"));
  SecretBytes dh = crypto::x25519_shared_secret(private_key, enc);
  // The receiver's public key is part of the derivation but is not passed in, so it is recomputed
  // from the private key.
  const Bytes pk_r = crypto::x25519_public_key(private_key);
  return dhkem_shared(dh.view(), enc, pk_r);
}

namespace xwing {

Result<Bytes, MlsError> public_key_from_seed(ByteSpan seed) {
  if (seed.size() != kSeedLen) return unexpected(crypto_failure("X-Wing private key must be 32 bytes"));
  XWingExpanded x = xwing_expand(seed);
  return concat(x.pk_m, x.pk_x);
}

// The result is fixed by its two inputs, so eseed must be fresh and secret outside known-answer
// checks. Repeating it for one public key repeats the shared secret.
Result<KemEncapsulation, MlsError> encapsulate_derand(ByteSpan public_key, ByteSpan eseed) {
  if (public_key.size() != kPublicKeyLen || eseed.size() != 64) {
    return unexpected(crypto_failure("X-Wing public key of the wrong length"));
  }
  const ByteSpan pk_m = public_key.first(kMlKemPk);
  const ByteSpan pk_x = public_key.subspan(kMlKemPk);
  // The ML-KEM half is checked before use, so a malformed encoding is refused before any secret is
  // computed.
  if (!crypto::mlkem768_internal::encapsulation_key_valid(pk_m)) {
    return unexpected(crypto_failure("X-Wing public key fails the ML-KEM-768 check"));
  }
  std::array<std::uint8_t, 32> m{};
  std::copy_n(eseed.begin(), 32, m.begin());
  auto enc_m = crypto::mlkem768_internal::encaps(pk_m, m);
  secure_wipe(m.data(), m.size());
  if (!enc_m) return unexpected(crypto_failure("ML-KEM-768 encapsulation failed"));
  const ByteSpan ek_x = eseed.subspan(32);
  // One ephemeral scalar yields both the value that is sent and the shared secret; the receiver
  // reaches the same secret by applying its own scalar to ct_x.
  const Bytes ct_x = crypto::x25519_public_key(ek_x);
  SecretBytes ss_x = crypto::x25519_shared_secret(ek_x, pk_x);
  KemEncapsulation e;
  e.shared_secret = xwing_combine(enc_m->shared_secret.view(), ss_x.view(), ct_x, pk_x);
  e.enc = concat(enc_m->ciphertext, ct_x);
  return e;
}

}  // namespace xwing

// Uses the base nonce unchanged, meaning sequence 0. A shared secret must therefore seal only one
// message for a given suite and info, since a second would reuse both key and nonce.
Result<Bytes, MlsError> hpke_seal_with_secret(const HpkeSuite& suite, ByteSpan shared_secret, ByteSpan info,
                                              ByteSpan aad, ByteSpan plaintext) {
  auto ctx = hpke_key_schedule_base(suite, shared_secret, info);
  if (!ctx) return unexpected(ctx.error());
  return aead_seal(suite.aead, ctx->key.view(), ctx->base_nonce.view(), aad, plaintext);
}

// Encapsulates anew on each call, which gives each message its own key and makes the fixed
// sequence number acceptable.
Result<HpkeCiphertext, MlsError> hpke_seal_base(const HpkeSuite& suite, ByteSpan pk_r, ByteSpan info, ByteSpan aad,
                                                ByteSpan plaintext) {
  auto e = kem_encap(suite.kem, pk_r);
  if (!e) return unexpected(e.error());
  auto ct = hpke_seal_with_secret(suite, e->shared_secret.view(), info, aad, plaintext);
  if (!ct) return unexpected(ct.error());
  return HpkeCiphertext{std::move(e->enc), std::move(*ct)};
}

// Suite, info and aad must equal the sender's. A difference in info is not detected by the key
// schedule; it produces another key and shows up as a failed open.
Result<Bytes, MlsError> hpke_open_base(const HpkeSuite& suite, ByteSpan enc, ByteSpan sk_r, ByteSpan info,
                                       ByteSpan aad, ByteSpan ciphertext) {
  auto ss = kem_decap(suite.kem, enc, sk_r);
  if (!ss) return unexpected(ss.error());
  auto ctx = hpke_key_schedule_base(suite, ss->view(), info);
  if (!ctx) return unexpected(ctx.error());
  return aead_open(suite.aead, ctx->key.view(), ctx->base_nonce.view(), aad, ciphertext);
}

}  // namespace orvim::mls

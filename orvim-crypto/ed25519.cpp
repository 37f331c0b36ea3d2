// Ed25519 (RFC 8032, pure): signing and verification through libsodium, with
// our own point decoder and one rule of OpenSSL's kept for small-order points.
//
// verify_ed25519 must tell a key that is not a curve point (an error) from a
// signature that does not verify (false), so keys that libsodium refuses are
// decoded here by RFC 8032 section 5.1.3:
//
//   1. y = the low 255 bits (little-endian), x0 = bit 255; y >= p fails.
//   2. u = y^2 - 1, v = d*y^2 + 1, x = u*v^3 * (u*v^7)^((p-5)/8).
//   3. v*x^2 == u: x is a root; v*x^2 == -u: x *= sqrt(-1); else fail.
//   4. x == 0 with x0 == 1 fails ("negative zero").
//
// The decoder handles public data only, so it needs no constant-time care.
// Field elements are five 51-bit limbs (radix 2^51) modulo p = 2^255 - 19.
//
// The verification rule is cofactorless: S < l, k = SHA-512(R ‖ A ‖ M) mod l,
// and the encoding of [S]B - [k]A must equal R byte for byte, with no
// small-order check on A or R. libsodium checks exactly this equation but
// also refuses a small-order A or R outright, so its "valid" is always ours,
// while its "invalid" is ours unless A or R is one of the eight small-order
// points. Only then is the equation decided by OpenSSL, which has no such
// check. A libsodium "valid" also proves that A decodes (it refuses
// non-canonical keys and non-points), so the common path decodes nothing
// itself.
#include "orvim-crypto/ed25519.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "orvim-crypto/primitives.hpp"
#include "orvim-crypto/sodium_init.hpp"

namespace orvim::crypto {
namespace {

__extension__ typedef unsigned __int128 u128;

constexpr std::uint64_t kMask51 = (std::uint64_t{1} << 51) - 1;

struct Fe {
  std::uint64_t v[5];
};

Fe fe_from_bytes(const std::uint8_t* b) {
  std::uint64_t w[4];
  for (int i = 0; i < 4; ++i) {
    std::uint64_t x = 0;
    for (int j = 7; j >= 0; --j) x = (x << 8) | b[8 * i + j];
    w[i] = x;
  }
  return Fe{{w[0] & kMask51, ((w[0] >> 51) | (w[1] << 13)) & kMask51, ((w[1] >> 38) | (w[2] << 26)) & kMask51,
             ((w[2] >> 25) | (w[3] << 39)) & kMask51, (w[3] >> 12) & kMask51}};
}

void fe_carry(Fe& h) {
  std::uint64_t c;
  c = h.v[0] >> 51, h.v[0] &= kMask51, h.v[1] += c;
  c = h.v[1] >> 51, h.v[1] &= kMask51, h.v[2] += c;
  c = h.v[2] >> 51, h.v[2] &= kMask51, h.v[3] += c;
  c = h.v[3] >> 51, h.v[3] &= kMask51, h.v[4] += c;
  c = h.v[4] >> 51, h.v[4] &= kMask51, h.v[0] += 19 * c;
}

// The unique representative in [0, p), limbs below 2^51.
Fe fe_freeze(Fe h) {
  while (h.v[0] > kMask51 || h.v[1] > kMask51 || h.v[2] > kMask51 || h.v[3] > kMask51 || h.v[4] > kMask51) {
    fe_carry(h);
  }
  // h < 2^255 now; h >= p exactly when h + 19 reaches 2^255.
  std::uint64_t q = (h.v[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) q = (h.v[i] + q) >> 51;
  h.v[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    h.v[i + 1] += h.v[i] >> 51;
    h.v[i] &= kMask51;
  }
  h.v[4] &= kMask51;  // drops the 2^255 that stood for p
  return h;
}

bool fe_equal(const Fe& a, const Fe& b) {
  const Fe x = fe_freeze(a), y = fe_freeze(b);
  for (int i = 0; i < 5; ++i) {
    if (x.v[i] != y.v[i]) return false;
  }
  return true;
}

bool fe_is_zero(const Fe& a) { return fe_equal(a, Fe{{0, 0, 0, 0, 0}}); }

bool fe_is_odd(const Fe& a) { return (fe_freeze(a).v[0] & 1) != 0; }

Fe fe_add(const Fe& a, const Fe& b) {
  Fe h{{a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3], a.v[4] + b.v[4]}};
  fe_carry(h);
  return h;
}

// a - b computed as a + 2p - b; inputs are carried (limbs a little above
// 2^51 at most), so no limb goes negative.
Fe fe_sub(const Fe& a, const Fe& b) {
  constexpr std::uint64_t k2p0 = 2 * (kMask51 - 18), k2pi = 2 * kMask51;
  Fe h{{a.v[0] + k2p0 - b.v[0], a.v[1] + k2pi - b.v[1], a.v[2] + k2pi - b.v[2], a.v[3] + k2pi - b.v[3],
        a.v[4] + k2pi - b.v[4]}};
  fe_carry(h);
  return h;
}

Fe fe_neg(const Fe& a) { return fe_sub(Fe{{0, 0, 0, 0, 0}}, a); }

// Carries five wide column sums into limbs (the top carry folds back times
// 19, as 2^255 = 19 mod p).
Fe fe_carry_wide(u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
  r1 += r0 >> 51;
  r2 += r1 >> 51;
  r3 += r2 >> 51;
  r4 += r3 >> 51;
  Fe h{{static_cast<std::uint64_t>(r0) & kMask51, static_cast<std::uint64_t>(r1) & kMask51,
        static_cast<std::uint64_t>(r2) & kMask51, static_cast<std::uint64_t>(r3) & kMask51,
        static_cast<std::uint64_t>(r4) & kMask51}};
  h.v[0] += 19 * static_cast<std::uint64_t>(r4 >> 51);
  h.v[1] += h.v[0] >> 51;
  h.v[0] &= kMask51;
  return h;
}

Fe fe_mul(const Fe& a, const Fe& b) {
  const std::uint64_t a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3], a4 = a.v[4];
  const std::uint64_t b0 = b.v[0], b1 = b.v[1], b2 = b.v[2], b3 = b.v[3], b4 = b.v[4];
  const std::uint64_t b1_19 = 19 * b1, b2_19 = 19 * b2, b3_19 = 19 * b3, b4_19 = 19 * b4;
  return fe_carry_wide((u128)a0 * b0 + (u128)a1 * b4_19 + (u128)a2 * b3_19 + (u128)a3 * b2_19 + (u128)a4 * b1_19,
                       (u128)a0 * b1 + (u128)a1 * b0 + (u128)a2 * b4_19 + (u128)a3 * b3_19 + (u128)a4 * b2_19,
                       (u128)a0 * b2 + (u128)a1 * b1 + (u128)a2 * b0 + (u128)a3 * b4_19 + (u128)a4 * b3_19,
                       (u128)a0 * b3 + (u128)a1 * b2 + (u128)a2 * b1 + (u128)a3 * b0 + (u128)a4 * b4_19,
                       (u128)a0 * b4 + (u128)a1 * b3 + (u128)a2 * b2 + (u128)a3 * b1 + (u128)a4 * b0);
}

// Squaring shares the cross products: 15 multiplications instead of 25.
Fe fe_sq(const Fe& a) {
  const std::uint64_t a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3], a4 = a.v[4];
  const std::uint64_t d0 = 2 * a0, d1 = 2 * a1, d2 = 2 * a2, d3 = 2 * a3;
  const std::uint64_t a3_19 = 19 * a3, a4_19 = 19 * a4;
  return fe_carry_wide((u128)a0 * a0 + (u128)d1 * a4_19 + (u128)d2 * a3_19,
                       (u128)d0 * a1 + (u128)d2 * a4_19 + (u128)a3 * a3_19,
                       (u128)d0 * a2 + (u128)a1 * a1 + (u128)d3 * a4_19,
                       (u128)d0 * a3 + (u128)d1 * a2 + (u128)a4 * a4_19,
                       (u128)d0 * a4 + (u128)d1 * a3 + (u128)a2 * a2);
}

Fe fe_sq_n(Fe a, int n) {
  for (int i = 0; i < n; ++i) a = fe_sq(a);
  return a;
}

// z^((p-5)/8) = z^(2^252 - 3), by the usual addition chain.
Fe fe_pow22523(const Fe& z) {
  Fe t0 = fe_sq(z);                       // 2
  Fe t1 = fe_sq_n(t0, 2);                 // 8
  t1 = fe_mul(z, t1);                     // 9
  t0 = fe_mul(t0, t1);                    // 11
  t0 = fe_sq(t0);                         // 22
  t0 = fe_mul(t1, t0);                    // 31 = 2^5 - 1
  t1 = fe_sq_n(t0, 5);                    //
  t0 = fe_mul(t1, t0);                    // 2^10 - 1
  t1 = fe_sq_n(t0, 10);                   //
  t1 = fe_mul(t1, t0);                    // 2^20 - 1
  Fe t2 = fe_sq_n(t1, 20);                //
  t1 = fe_mul(t2, t1);                    // 2^40 - 1
  t1 = fe_sq_n(t1, 10);                   //
  t0 = fe_mul(t1, t0);                    // 2^50 - 1
  t1 = fe_sq_n(t0, 50);                   //
  t1 = fe_mul(t1, t0);                    // 2^100 - 1
  t2 = fe_sq_n(t1, 100);                  //
  t1 = fe_mul(t2, t1);                    // 2^200 - 1
  t1 = fe_sq_n(t1, 50);                   //
  t0 = fe_mul(t1, t0);                    // 2^250 - 1
  t0 = fe_sq_n(t0, 2);                    // 2^252 - 4
  return fe_mul(t0, z);                   // 2^252 - 3
}

// d = -121665/121666 and sqrt(-1) = 2^((p-1)/4), little-endian.
constexpr std::uint8_t kD[32] = {0xa3, 0x78, 0x59, 0x13, 0xca, 0x4d, 0xeb, 0x75, 0xab, 0xd8, 0x41,
                                 0x41, 0x4d, 0x0a, 0x70, 0x00, 0x98, 0xe8, 0x79, 0x77, 0x79, 0x40,
                                 0xc7, 0x8c, 0x73, 0xfe, 0x6f, 0x2b, 0xee, 0x6c, 0x03, 0x52};
constexpr std::uint8_t kSqrtM1[32] = {0xb0, 0xa0, 0x0e, 0x4a, 0x27, 0x1b, 0xee, 0xc4, 0x78, 0xe4, 0x2f,
                                      0xad, 0x06, 0x18, 0x43, 0x2f, 0xa7, 0xd7, 0xfb, 0x3d, 0x99, 0x00,
                                      0x4d, 0x2b, 0x0b, 0xdf, 0xc1, 0x4f, 0x80, 0x24, 0x83, 0x2b};
// The group order l = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr std::uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                     0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// y < p = 2^255 - 19 on the low 255 bits: the only non-canonical values are
// 2^255 - 19 .. 2^255 - 1, i.e. bytes ed..ff ff .. ff 7f.
bool y_is_canonical(const std::uint8_t* b) {
  if ((b[31] & 0x7f) != 0x7f) return true;
  for (int i = 30; i >= 1; --i) {
    if (b[i] != 0xff) return true;
  }
  return b[0] < 0xed;
}

bool decode_point(const std::uint8_t* b, Fe& out_x, Fe& out_y) {
  const bool x0 = (b[31] >> 7) != 0;
  if (!y_is_canonical(b)) return false;
  const Fe one{{1, 0, 0, 0, 0}};
  const Fe y = fe_from_bytes(b);
  const Fe yy = fe_sq(y);
  const Fe u = fe_sub(yy, one);
  const Fe v = fe_add(fe_mul(fe_from_bytes(kD), yy), one);
  const Fe v3 = fe_mul(fe_sq(v), v);
  const Fe v7 = fe_mul(fe_sq(v3), v);
  Fe x = fe_mul(fe_mul(u, v3), fe_pow22523(fe_mul(u, v7)));
  const Fe vxx = fe_mul(v, fe_sq(x));
  if (fe_equal(vxx, u)) {
    // x is a square root of u/v
  } else if (fe_equal(vxx, fe_neg(u))) {
    x = fe_mul(x, fe_from_bytes(kSqrtM1));
  } else {
    return false;
  }
  if (fe_is_zero(x) && x0) return false;
  if (fe_is_odd(x) != x0) x = fe_neg(x);
  // The recovered point must satisfy -x^2 + y^2 = 1 + d x^2 y^2; this holds
  // by construction and guards the constants above.
  const Fe xx = fe_sq(x);
  if (!fe_equal(fe_sub(yy, xx), fe_add(one, fe_mul(fe_mul(fe_from_bytes(kD), xx), yy)))) return false;
  out_x = x;
  out_y = y;
  return true;
}

// The y coordinates (little-endian, sign bit clear) of the eight points of
// order dividing 8: 0 (order 4, x = ±sqrt(-1)), 1 (identity), the two of
// order 8 (each with both signs of x) and p - 1 (order 2).
constexpr std::uint8_t kSmallOrderY[5][32] = {
    {0},
    {1},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
};

// Whether a canonical encoding names a point of small order (either sign of
// x). Non-canonical encodings never match, which is right for both uses: a
// non-canonical key is refused earlier, and a non-canonical R can never equal
// the canonical encoding the equation produces.
bool small_order_encoding(const std::uint8_t* b) {
  for (const auto& y : kSmallOrderY) {
    bool same = (b[31] & 0x7f) == y[31];
    for (int i = 0; i < 31 && same; ++i) same = b[i] == y[i];
    if (same) return true;
  }
  return false;
}

// S < l, comparing little-endian bytes from the most significant end.
bool scalar_is_reduced(const std::uint8_t* s) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] < kOrder[i]) return true;
    if (s[i] > kOrder[i]) return false;
  }
  return false;  // equal to l
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

CryptoError bad_seed(std::size_t n) {
  return CryptoError::invalid_private_key(fmt::format("Ed25519 seed must be {} bytes, got {}", kEd25519SeedLen, n));
}

}  // namespace

bool ed25519_point_decodes(ByteSpan encoded) {
  if (encoded.size() != kEd25519PublicKeyLen) return false;
  Fe x, y;
  return decode_point(encoded.data(), x, y);
}

namespace {

// Both halves of a libsodium signing key (seed ‖ public key) from a seed.
void expand_seed(const std::uint8_t* seed, std::uint8_t pk[crypto_sign_PUBLICKEYBYTES],
                 std::uint8_t sk[crypto_sign_SECRETKEYBYTES]) {
  detail::ensure_sodium();
  crypto_sign_seed_keypair(pk, sk, seed);
}

Bytes sign_with(const std::uint8_t* sk, ByteSpan message) {
  Bytes sig(kEd25519SignatureLen);
  // Cannot fail: the key is well formed and the signature buffer sized.
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk);
  return sig;
}

// The cofactorless equation without small-order checks, as OpenSSL decides
// it; used only for keys or R values of small order (see the file comment).
bool openssl_verifies(ByteSpan public_key, ByteSpan message, ByteSpan signature) {
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  const bool ok = key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
  if (!ok) ERR_clear_error();
  return ok;
}

}  // namespace

Result<Bytes, CryptoError> ed25519_public_key(ByteSpan seed) {
  if (seed.size() != kEd25519SeedLen) return unexpected(bad_seed(seed.size()));
  Bytes pub(kEd25519PublicKeyLen);
  std::uint8_t sk[crypto_sign_SECRETKEYBYTES];
  expand_seed(seed.data(), pub.data(), sk);
  sodium_memzero(sk, sizeof sk);
  return pub;
}

Result<Bytes, CryptoError> ed25519_sign(ByteSpan seed, ByteSpan message) {
  if (seed.size() != kEd25519SeedLen) return unexpected(bad_seed(seed.size()));
  std::uint8_t pk[crypto_sign_PUBLICKEYBYTES];
  std::uint8_t sk[crypto_sign_SECRETKEYBYTES];
  expand_seed(seed.data(), pk, sk);
  Bytes sig = sign_with(sk, message);
  sodium_memzero(sk, sizeof sk);
  return sig;
}

Result<Ed25519Signer, CryptoError> Ed25519Signer::from_seed(ByteSpan seed) {
  if (seed.size() != kEd25519SeedLen) return unexpected(bad_seed(seed.size()));
  Ed25519Signer signer;
  signer.secret_key_ = SecretBytes(crypto_sign_SECRETKEYBYTES);
  signer.public_key_.resize(kEd25519PublicKeyLen);
  expand_seed(seed.data(), signer.public_key_.data(), signer.secret_key_.data());
  return signer;
}

Result<Bytes, CryptoError> Ed25519Signer::sign(ByteSpan message) const {
  if (secret_key_.size() != crypto_sign_SECRETKEYBYTES) {
    return unexpected(CryptoError::signing_failed("Ed25519 signing failed"));  // a moved-from signer
  }
  return sign_with(secret_key_.data(), message);
}

Result<SecretBytes, CryptoError> ed25519_generate_seed() {
  SecretBytes seed(kEd25519SeedLen);
  if (auto r = os_rng_fill_checked(seed.span()); !r) return unexpected(std::move(r.error()));
  return seed;
}

namespace {

CryptoError bad_signature_length(std::size_t n) {
  return CryptoError::invalid_signature(fmt::format("Ed25519 signature must be 64 bytes, got {}", n));
}

bool sodium_verifies(ByteSpan public_key, ByteSpan message, ByteSpan signature) {
  detail::ensure_sodium();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

// The verdict once the key is known to decode and the signature to be 64
// bytes, after libsodium said no: false unless the equation holds with a
// small-order A or R, which only OpenSSL will say.
bool verdict_after_sodium_refusal(ByteSpan public_key, ByteSpan message, ByteSpan signature) {
  if (!scalar_is_reduced(signature.data() + 32)) return false;
  if (!small_order_encoding(public_key.data()) && !small_order_encoding(signature.data())) return false;
  return openssl_verifies(public_key, message, signature);
}

// What both verifiers share: the key's length, libsodium's verdict, and the
// refusals that are errors rather than false (a key that does not decode, a
// signature of the wrong length). Empty when libsodium refused a well-formed
// signature and the caller decides what that refusal means.
std::optional<Result<bool, CryptoError>> verify_common(ByteSpan public_key, ByteSpan message, ByteSpan signature) {
  if (public_key.size() != kEd25519PublicKeyLen) {
    return unexpected(CryptoError::invalid_public_key(
        fmt::format("Ed25519 public key must be 32 bytes, got {}", public_key.size())));
  }
  // A libsodium "valid" implies a decodable key, so the decoder runs only on
  // the refusal path, where it tells an error from false.
  if (signature.size() == kEd25519SignatureLen && sodium_verifies(public_key, message, signature)) return true;
  if (!ed25519_point_decodes(public_key)) {
    return unexpected(CryptoError::invalid_public_key("signature error: Cannot decompress Edwards point"));
  }
  if (signature.size() != kEd25519SignatureLen) return unexpected(bad_signature_length(signature.size()));
  return std::nullopt;
}

}  // namespace

Result<bool, CryptoError> verify_ed25519(ByteSpan public_key, ByteSpan message, ByteSpan signature) {
  if (auto decided = verify_common(public_key, message, signature)) return std::move(*decided);
  return verdict_after_sodium_refusal(public_key, message, signature);
}

Result<bool, CryptoError> verify_ed25519_strict(ByteSpan public_key, ByteSpan message, ByteSpan signature) {
  if (auto decided = verify_common(public_key, message, signature)) return std::move(*decided);
  // libsodium's refusal already covers small-order keys and R values.
  return false;
}

namespace detail {

Result<bool, CryptoError> verify_ed25519_decoded(ByteSpan public_key, ByteSpan message, ByteSpan signature) {
  if (signature.size() != kEd25519SignatureLen) return unexpected(bad_signature_length(signature.size()));
  if (sodium_verifies(public_key, message, signature)) return true;
  return verdict_after_sodium_refusal(public_key, message, signature);
}

}  // namespace detail

}  // namespace orvim::crypto

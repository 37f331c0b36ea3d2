// ECDSA over P-256 with SHA-256 on OpenSSL 3 (no deprecated EC_KEY calls).
//
// Wire forms: public key 0x04 ‖ X ‖ Y (65 bytes, uncompressed SEC1);
// private scalar 32 bytes big-endian in [1, n-1]; signature r ‖ s, 32 bytes
// each big-endian (IEEE P1363). OpenSSL speaks DER signatures, so sign and
// verify convert between the two forms.
//
// Private keys are drawn from the gated OS random source by rejection
// sampling, so key generation obeys the same health gate as the other key
// generators of this library.
#include "orvim-crypto/ecdsa_p256.hpp"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

#include "orvim-crypto/primitives.hpp"

namespace orvim::crypto {
namespace {

// Implements P-256 key generation, public key derivation, signing and verification as free
// functions with no state of their own. Each call builds its OpenSSL objects afresh, holds them in
// owning handles and reports failure through a Result. Private scalars pass through one range
// check before use, and public keys given to verification pass through one point check. The DER
// functions do the actual signing and verifying; the fixed-length pair wraps them and only
// converts the signature encoding.
constexpr std::size_t kScalarLen = 32;
constexpr std::size_t kPointLen = 65;
constexpr std::size_t kSigLen = 64;

// The free function is a template argument, so a handle carries no deleter pointer and each
// OpenSSL type is bound to its own release call at compile time.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using Group = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using Point = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using SecretBn = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using Bn = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using BnCtx = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using Sig = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

// OPENSSL_free is a macro, so it cannot be passed to Deleter as a function pointer and needs its
// own functor.
struct OpensslFree {
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};

Group p256() { return Group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1)); }

// Empties the thread's OpenSSL error queue, so a failure already reported by value does not leave
// entries for a later, unrelated call to find.
CryptoError bad_private(std::string reason) {
  ERR_clear_error();
  return CryptoError::invalid_private_key(std::move(reason));
}

// The scalar as a BIGNUM, checked to lie in [1, n-1].
Result<SecretBn, CryptoError> load_scalar(const EC_GROUP* group, ByteSpan scalar) {
  if (scalar.size() != kScalarLen) {
    return unexpected(bad_private(fmt::format("ECDSA P-256 private scalar must be 32 bytes, got {}", scalar.size())));
  }
  // This copy of the secret is released through BN_clear_free, which wipes it on every exit path.
  SecretBn d(BN_secure_new());
  if (!d || BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), d.get()) == nullptr) {
    return unexpected(bad_private("ECDSA P-256 private scalar could not be loaded"));
  }
  // Both ends matter: 0 would give the point at infinity, and n would too, since n times the
  // generator is infinity. So 1 and n-1 pass while 0 and n fail.
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group)) >= 0) {
    return unexpected(bad_private("ECDSA P-256 private scalar out of range"));
  }
  return d;
}

Result<Bytes, CryptoError> public_from_scalar(const EC_GROUP* group, const BIGNUM* d) {
  Point pub(EC_POINT_new(group));
  BnCtx bn_ctx(BN_CTX_new());
  Bytes out(kPointLen);
  // With the two middle arguments null, EC_POINT_mul computes d times the generator. The encoder
  // returns the bytes written, 1 + 32 + 32 = 65; infinity would encode as a single byte and be
  // caught by the comparison.
  if (!pub || !bn_ctx || EC_POINT_mul(group, pub.get(), d, nullptr, nullptr, bn_ctx.get()) != 1 ||
      EC_POINT_point2oct(group, pub.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), bn_ctx.get()) !=
          kPointLen) {
    return unexpected(bad_private("ECDSA P-256 public key derivation failed"));
  }
  return out;
}

// An EVP key from the public point (and the scalar, when signing).
Pkey make_pkey(ByteSpan pub, const BIGNUM* d) {
  ParamBld bld(OSSL_PARAM_BLD_new());
  // The builder keeps references to pub and d until OSSL_PARAM_BLD_to_param runs, so both must
  // stay alive up to that call.
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size()) != 1 ||
      (d != nullptr && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d) != 1)) {
    return nullptr;
  }
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  // The selection must match what was pushed: a key pair when d is given, public parts only
  // otherwise. A null return leaves the error queue filled, and the callers clear it.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, d != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  return Pkey(key);
}

bool point_is_valid(const EC_GROUP* group, ByteSpan pub) {
  // The length test comes first so that pub[0] is never read from an empty span. The prefix test
  // also rejects the hybrid SEC1 forms 0x06 and 0x07, which are 65 bytes long as well.
  if (pub.size() != kPointLen || pub[0] != 0x04) return false;
  Point p(EC_POINT_new(group));
  BnCtx bn_ctx(BN_CTX_new());
  return p && bn_ctx && EC_POINT_oct2point(group, p.get(), pub.data(), pub.size(), bn_ctx.get()) == 1 &&
         EC_POINT_is_on_curve(group, p.get(), bn_ctx.get()) == 1 && EC_POINT_is_at_infinity(group, p.get()) == 0;
}

}  // namespace

Result<EcdsaP256KeyPair, CryptoError> ecdsa_p256_generate() {
  Group group = p256();
  if (!group) return unexpected(CryptoError::key_generation_failed("ECDSA P-256 group unavailable"));
  // A uniform 256-bit draw lands in [1, n-1] with probability about
  // 1 - 2^-32; the bound on tries only guards against a broken source.
  for (int attempt = 0; attempt < 64; ++attempt) {
    SecretBytes scalar(kScalarLen);
    // A failure of the random source ends generation at once; only a rejected scalar leads to
    // another draw.
    if (auto r = os_rng_fill_checked(scalar.span()); !r) return unexpected(std::move(r.error()));
    auto d = load_scalar(group.get(), scalar.view());
    // The error from load_scalar is dropped here because a rejected draw is an expected outcome,
    // not a caller's bad key.
    if (!d) continue;
    auto pub = public_from_scalar(group.get(), d->get());
    if (!pub) return unexpected(std::move(pub.error()));
    return EcdsaP256KeyPair{std::move(scalar), std::move(*pub)};
  }
  ERR_clear_error();
  return unexpected(CryptoError::key_generation_failed("ECDSA P-256 scalar draw kept falling out of range"));
}

Result<Bytes, CryptoError> ecdsa_p256_public_key(ByteSpan private_scalar) {
  Group group = p256();
  if (!group) return unexpected(CryptoError::key_generation_failed("ECDSA P-256 group unavailable"));
  auto d = load_scalar(group.get(), private_scalar);
  if (!d) return unexpected(std::move(d.error()));
  return public_from_scalar(group.get(), d->get());
}

Result<Bytes, CryptoError> ecdsa_p256_sign_der(ByteSpan private_scalar, ByteSpan message) {
  Group group = p256();
  if (!group) return unexpected(CryptoError::signing_failed("ECDSA P-256 group unavailable"));
  auto d = load_scalar(group.get(), private_scalar);
  if (!d) return unexpected(std::move(d.error()));
  // The public point is derived again from the scalar, because make_pkey takes it for every key,
  // so callers need to store only the 32 secret bytes.
  auto pub = public_from_scalar(group.get(), d->get());
  if (!pub) return unexpected(std::move(pub.error()));
  Pkey key = make_pkey(*pub, d->get());
  MdCtx ctx(EVP_MD_CTX_new());
  std::size_t der_len = 0;
  // The null output buffer makes EVP_DigestSign report only the largest possible size: two
  // INTEGERs of up to 2 + 33 bytes plus a 2-byte header, 72 in all.
  if (!key || !ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA2-256", nullptr, nullptr, key.get(), nullptr) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &der_len, message.data(), message.size()) != 1) {
    ERR_clear_error();
    return unexpected(CryptoError::signing_failed("ECDSA P-256 signing failed"));
  }
  Bytes der(der_len);
  if (EVP_DigestSign(ctx.get(), der.data(), &der_len, message.data(), message.size()) != 1) {
    ERR_clear_error();
    return unexpected(CryptoError::signing_failed("ECDSA P-256 signing failed"));
  }
  // The real signature is often shorter than that bound, for example 70 bytes when neither r nor s
  // needs a leading zero, so the unused tail is cut off.
  der.resize(der_len);
  return der;
}

Result<Bytes, CryptoError> ecdsa_p256_sign(ByteSpan private_scalar, ByteSpan message) {
  auto der = ecdsa_p256_sign_der(private_scalar, message);
  if (!der) return der;
  // d2i advances the pointer it is given, so it gets this copy.
  const unsigned char* p = der->data();
  Sig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der->size())));
  Bytes out(kSigLen);
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  if (sig) ECDSA_SIG_get0(sig.get(), &r, &s);
  // r and s are borrowed from sig and must not be freed here. Padding keeps s at offset 32: an r
  // of 31 significant bytes is written with one leading zero byte.
  if (!sig || BN_bn2binpad(r, out.data(), 32) != 32 || BN_bn2binpad(s, out.data() + 32, 32) != 32) {
    ERR_clear_error();
    return unexpected(CryptoError::signing_failed("ECDSA P-256 signature encoding failed"));
  }
  return out;
}

Result<bool, CryptoError> ecdsa_p256_verify_der(ByteSpan public_key, ByteSpan message, ByteSpan signature_der) {
  Group group = p256();
  // The key is judged before the signature, so a bad key gives an error whatever the signature
  // holds.
  if (!group || !point_is_valid(group.get(), public_key)) {
    ERR_clear_error();
    return unexpected(CryptoError::invalid_public_key("ECDSA P-256 public key is not a point on the curve"));
  }
  // OpenSSL re-encodes the parsed signature and compares it with the input,
  // so BER variants and trailing bytes verify as false.
  Pkey key = make_pkey(public_key, nullptr);
  MdCtx ctx(EVP_MD_CTX_new());
  const bool ok =
      key && ctx && EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA2-256", nullptr, nullptr, key.get(), nullptr) == 1 &&
      EVP_DigestVerify(ctx.get(), signature_der.data(), signature_der.size(), message.data(), message.size()) == 1;
  if (!ok) ERR_clear_error();
  return ok;
}

Result<bool, CryptoError> ecdsa_p256_verify(ByteSpan public_key, ByteSpan message, ByteSpan signature_p1363) {
  if (signature_p1363.size() != kSigLen) {
    // Even with a wrong signature length the key is checked first, so an invalid key is an error
    // here just as it is for a 64-byte signature.
    Group group = p256();
    if (!group || !point_is_valid(group.get(), public_key)) {
      ERR_clear_error();
      return unexpected(CryptoError::invalid_public_key("ECDSA P-256 public key is not a point on the curve"));
    }
    return false;
  }
  Bn r(BN_bin2bn(signature_p1363.data(), 32, nullptr));
  Bn s(BN_bin2bn(signature_p1363.data() + 32, 32, nullptr));
  Sig sig(ECDSA_SIG_new());
  // ECDSA_SIG_set0 takes ownership only when it succeeds. The handles therefore let go afterwards;
  // releasing earlier would leak on failure, and not releasing would free both numbers twice.
  if (!r || !s || !sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) {
    ERR_clear_error();
    return false;
  }
  r.release();  // owned by sig now
  s.release();
  unsigned char* der = nullptr;
  // With der null, i2d allocates the buffer itself. Out-of-range values still encode: 64 zero
  // bytes become two INTEGERs of 0, which verification then turns into false.
  const int der_len = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_len <= 0) {
    ERR_clear_error();
    return false;
  }
  // The owner must outlive the call below, which only views the buffer.
  std::unique_ptr<unsigned char, OpensslFree> der_owner(der);
  return ecdsa_p256_verify_der(public_key, message, ByteSpan(der, static_cast<std::size_t>(der_len)));
}

}  // namespace orvim::crypto

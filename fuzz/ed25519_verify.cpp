// Ed25519 verification on hostile keys and signatures, with our point
// decoder checked against a BIGNUM reference (y < p, Euler's criterion on
// (y^2 - 1) / (d y^2 + 1), no "negative zero" x). Also feeds the same bytes
// to the AEAD and CBC decryptors, which must refuse without touching memory
// they do not own.
//
// Input: 32 key bytes ‖ 64 signature bytes ‖ message; shorter inputs test
// the length checks.
#include <openssl/bn.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "orvim-crypto/ed25519.hpp"
#include "orvim-crypto/primitives.hpp"
#include "orvim-crypto/symmetric.hpp"

namespace {

using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
Bn bn() { return Bn(BN_new(), BN_free); }

bool reference_decodes(const std::uint8_t* enc) {
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  Bn p = bn(), y = bn(), d = bn(), u = bn(), v = bn(), t = bn(), e = bn(), one = bn();
  BN_set_word(one.get(), 1);
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  std::uint8_t be[32];
  for (int i = 0; i < 32; ++i) be[i] = enc[31 - i];
  const bool sign = (be[0] & 0x80) != 0;
  be[0] &= 0x7f;
  BN_bin2bn(be, 32, y.get());
  if (BN_cmp(y.get(), p.get()) >= 0) return false;
  BN_set_word(t.get(), 121666);
  BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get());
  BN_set_word(t.get(), 121665);
  BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());
  BN_sub(d.get(), p.get(), d.get());
  BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get());
  BN_mod_sub(u.get(), t.get(), one.get(), p.get(), ctx.get());
  BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());
  if (BN_is_zero(u.get())) return !sign;
  BN_mod_inverse(t.get(), v.get(), p.get(), ctx.get());
  BN_mod_mul(t.get(), t.get(), u.get(), p.get(), ctx.get());
  BN_sub(e.get(), p.get(), one.get());
  BN_rshift1(e.get(), e.get());
  BN_mod_exp(t.get(), t.get(), e.get(), p.get(), ctx.get());
  return BN_is_one(t.get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvim;
  using namespace orvim::crypto;
  const ByteSpan in(data, size);
  const ByteSpan key = in.first(size < 32 ? size : 32);
  const ByteSpan rest = in.subspan(key.size());
  const ByteSpan sig = rest.first(rest.size() < 64 ? rest.size() : 64);
  const ByteSpan msg = rest.subspan(sig.size());

  auto r = verify_ed25519(key, msg, sig);
  if (key.size() != 32) {
    if (r || r.error().kind != CryptoErrorKind::InvalidPublicKey) std::abort();
  } else {
    const bool decodes = ed25519_point_decodes(key);
    if (decodes != reference_decodes(key.data())) std::abort();
    const bool decode_error =
        !r && r.error().message() == "Invalid public key: signature error: Cannot decompress Edwards point";
    if (decodes == decode_error) std::abort();
    if (decodes && sig.size() != 64 && (r || r.error().kind != CryptoErrorKind::InvalidSignature)) std::abort();
  }

  // Hostile ciphertexts: key and nonce from the front, the rest sealed.
  if (size >= 44) {
    auto gcm = aes256_gcm_open(in.first(32), in.subspan(32, 12), in.subspan(44));
    auto chacha = chacha20_poly1305_open(in.first(32), in.subspan(32, 12), {}, in.subspan(44));
    (void)gcm;
    (void)chacha;
  }
  if (size >= 48) {
    auto cbc = aes_cbc_decrypt(in.first(32), in.subspan(32, 16), in.subspan(48));
    if (cbc && cbc->size() >= size - 48 + 1) std::abort();  // padding always removes at least one byte
  }
  return 0;
}

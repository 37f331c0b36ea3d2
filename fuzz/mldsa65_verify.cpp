// ML-DSA-65 verification on hostile public keys, signatures and messages.
//
// Input: one mode byte, then
//   mode bit 0 clear: signature ‖ message, checked against a fixed valid
//                     key (reaches hint decoding and the full verifier);
//   mode bit 0 set:   public key (1952) ‖ signature (3309) ‖ message, any
//                     of them short.
// Properties: never crashes; the portable path, plain AVX2 and the
// automatic path (AVX-512 where the CPU has it) agree exactly (same value
// or same error text); verify with an empty context equals
// verify from the μ of the same message; a wrong length or a malformed
// signature is an error, never `true`.
#include <cstdint>
#include <cstdlib>

#include "orvim-crypto/mldsa65.hpp"
#include "orvim-crypto/pq_cpu.hpp"

namespace {

using namespace orvim;
using namespace orvim::crypto;

const Bytes& fixed_public_key() {
  static const Bytes pk = [] {
    auto kp = mldsa65_keypair_from_seed(Bytes(32, 0x2A));
    if (!kp) std::abort();
    return mldsa65_public_key_bytes(*kp);
  }();
  return pk;
}

ByteSpan take(ByteSpan& in, std::size_t n) {
  const ByteSpan out = in.first(n < in.size() ? n : in.size());
  in = in.subspan(out.size());
  return out;
}

bool same(const Result<bool, CryptoError>& a, const Result<bool, CryptoError>& b) {
  if (a.has_value() != b.has_value()) return false;
  return a ? *a == *b : a.error() == b.error();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  ByteSpan in(data + 1, size - 1);
  const bool own_key = (data[0] & 1) != 0;
  const ByteSpan pk = own_key ? take(in, kMlDsa65PublicKeyLen) : ByteSpan(fixed_public_key());
  const ByteSpan sig = take(in, kMlDsa65SignatureLen);
  const ByteSpan msg = in;

  pq::force_portable(true);
  const auto portable = mldsa65_verify(pk, msg, sig);
  pq::force_portable(false);
  pq::force_plain_avx2(true);
  const auto avx2 = mldsa65_verify(pk, msg, sig);
  pq::force_plain_avx2(false);
  const auto fast = mldsa65_verify(pk, msg, sig);
  if (!same(portable, fast) || !same(avx2, fast)) std::abort();

  if (pk.size() != kMlDsa65PublicKeyLen) {
    if (fast || fast.error().kind != CryptoErrorKind::InvalidPublicKey) std::abort();
    return 0;
  }
  if (sig.size() != kMlDsa65SignatureLen && (fast || fast.error().kind != CryptoErrorKind::InvalidSignature)) {
    std::abort();
  }
  const auto mu = mldsa65_internal::compute_mu(pk, msg, {});
  if (!mu) std::abort();
  if (!same(mldsa65_internal::verify_mu(pk, *mu, sig), fast)) std::abort();
  return 0;
}

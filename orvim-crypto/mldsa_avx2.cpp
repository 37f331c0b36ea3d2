// AVX2 kernels of ML-DSA: placeholder delegating to the portable code.
#include "orvim-crypto/mldsa_poly.hpp"

namespace orvim::crypto::mldsa_detail {
void ntt_avx2(Poly& p) { ntt_portable(p); }
void invntt_avx2(Poly& p) { invntt_portable(p); }
void pointwise_acc_avx2(Poly& r, const Poly* a, const Poly* b, int n) { pointwise_acc_portable(r, a, b, n); }
}  // namespace orvim::crypto::mldsa_detail

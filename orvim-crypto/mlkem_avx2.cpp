// AVX2 kernels of ML-KEM: placeholder delegating to the portable code until
// the vector versions land.
#include "orvim-crypto/mlkem_poly.hpp"

namespace orvim::crypto::mlkem_detail {
void ntt_avx2(Poly& p) { ntt_portable(p); }
void invntt_avx2(Poly& p) { invntt_portable(p); }
void basemul_acc_avx2(Poly& r, const Poly* a, const Poly* b, int n) { basemul_acc_portable(r, a, b, n); }
}  // namespace orvim::crypto::mlkem_detail

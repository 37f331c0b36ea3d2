// ML-KEM-768 decapsulation on hostile private keys and ciphertexts, and the
// encapsulation-key check on hostile public keys.
//
// Input: private key (64 bytes, shorter when the input is short) ‖
// ciphertext. The same bytes are also read as an encapsulation key.
// Properties: never crashes; with the right lengths decapsulation always
// succeeds (implicit rejection) and both code paths give the same secret;
// wrong lengths give the private-key error before the ciphertext error; the
// key check accepts exactly the 1184-byte keys whose values are all below q,
// and encapsulation to an accepted key decapsulates on both paths alike.
#include <array>
#include <cstdint>
#include <cstdlib>

#include "orvim-crypto/mlkem768.hpp"
#include "orvim-crypto/pq_cpu.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvim;
  using namespace orvim::crypto;
  const ByteSpan in(data, size);
  const ByteSpan sk = in.first(size < 64 ? size : 64);
  const ByteSpan ct = in.subspan(sk.size());

  pq::force_portable(true);
  const auto portable = mlkem768_decapsulate(sk, ct);
  pq::force_portable(false);
  const auto fast = mlkem768_decapsulate(sk, ct);
  if (portable.has_value() != fast.has_value()) std::abort();
  if (sk.size() != 64) {
    if (fast || fast.error().kind != CryptoErrorKind::InvalidPrivateKey) std::abort();
  } else if (ct.size() != kMlKem768CiphertextLen) {
    if (fast || fast.error().kind != CryptoErrorKind::SerializationError) std::abort();
  } else {
    if (!fast || !(*fast == *portable) || fast->size() != 32) std::abort();
  }

  // The whole input as an encapsulation key.
  bool in_range = size == kMlKem768PublicKeyLen;
  for (std::size_t i = 0; in_range && i + 3 <= 1152; i += 3) {
    const unsigned a0 = data[i] | ((data[i + 1] & 0x0Fu) << 8);
    const unsigned a1 = (data[i + 1] >> 4) | (static_cast<unsigned>(data[i + 2]) << 4);
    in_range = a0 < 3329 && a1 < 3329;
  }
  if (mlkem768_internal::encapsulation_key_valid(in) != in_range) std::abort();
  if (in_range) {
    std::array<std::uint8_t, 32> m{};
    for (std::size_t i = 0; i < 32; ++i) m[i] = data[i];
    pq::force_portable(true);
    const auto a = mlkem768_internal::encaps(in, m);
    pq::force_portable(false);
    const auto b = mlkem768_internal::encaps(in, m);
    if (!a || !b || a->ciphertext != b->ciphertext || !(a->shared_secret == b->shared_secret)) std::abort();
  } else if (mlkem768_internal::encaps(in, {}).has_value()) {
    std::abort();
  }
  return 0;
}

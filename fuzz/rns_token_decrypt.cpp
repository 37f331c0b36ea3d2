// Token decryption on hostile tokens: input = 64-byte key | token. A token
// that decrypts must re-encrypt (same IV) to the same bytes.
#include <cstdint>
#include <cstdlib>

#include "reticulum-core/crypto/token.hpp"

using namespace orvim::reticulum;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kTokenKeyLen) return 0;
  const orvim::ByteSpan key(data, kTokenKeyLen);
  const orvim::ByteSpan token(data + kTokenKeyLen, size - kTokenKeyLen);
  auto pt = token_decrypt(key, token);
  if (pt) {
    auto again = token_encrypt_vec(key, token.first(kTokenIvLen), *pt);
    if (!again || *again != orvim::Bytes(token.begin(), token.end())) std::abort();
  }
  // The same bytes as a plaintext must round-trip.
  orvim::Bytes iv(kTokenIvLen, 0x24);
  auto tok = token_encrypt_vec(key, iv, token);
  if (!tok || tok->size() != token_length(token.size())) std::abort();
  auto back = token_decrypt(key, *tok);
  if (!back || *back != orvim::Bytes(token.begin(), token.end())) std::abort();
  return 0;
}

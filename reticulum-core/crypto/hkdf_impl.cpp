// HKDF wrapper over the crypto library; see hkdf_impl.hpp.
#include "reticulum-core/crypto/hkdf_impl.hpp"

#include <cstdio>
#include <cstdlib>

#include "orvim-crypto/primitives.hpp"

namespace orvim::reticulum {

// Derives key bytes through the crypto library's HKDF-SHA256 and aborts the process when that
// cannot be done, so callers have no error to handle.
[[noreturn]] static void invariant_violation(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

SecretBytes hkdf(std::size_t length, ByteSpan ikm, ByteSpan salt, ByteSpan info) {
  if (length > kHkdfMaxLength) invariant_violation("output length should not exceed 255 * hash length");
  auto out = crypto::hkdf_sha256(ikm, salt, info, length);
  // Any failure the library reports ends here, with the same message.
  if (!out) invariant_violation("output length should not exceed 255 * hash length");
  return std::move(*out);
}

}  // namespace orvim::reticulum

// Base64 decoding is canonical: a text that decodes is exactly the encoding
// of what it decodes to, in each of the three variants.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/codec.hpp"

namespace {

template <class Decode, class Encode>
void check(std::string_view text, Decode decode, Encode encode) {
  auto decoded = decode(text);
  if (!decoded) return;
  if (encode(*decoded) != text) std::abort();
  auto again = decode(encode(*decoded));
  if (!again || *again != *decoded) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(text, orvim::base64_decode, orvim::base64_encode);
  check(text, orvim::base64url_decode_padded, orvim::base64url_encode_padded);
  check(text, orvim::base64url_decode_unpadded, orvim::base64url_encode_unpadded);
  return 0;
}

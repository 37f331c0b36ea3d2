// Base32 decoding is canonical up to letter case: a text that decodes is the
// encoding of its bytes once upper-cased, padded or not as the decoder says.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string upper(text);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (auto d = orvim::base32_decode_padded(text)) {
    if (orvim::base32_encode_padded(*d) != upper) std::abort();
  }
  if (auto d = orvim::base32_decode_unpadded(text)) {
    if (orvim::base32_encode_unpadded(*d) != upper) std::abort();
    auto again = orvim::base32_decode_unpadded(orvim::base32_encode_unpadded(*d, orvim::LetterCase::Lower));
    if (!again || *again != *d) std::abort();
  }
  return 0;
}

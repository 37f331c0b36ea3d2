// Hex decoding: anything that decodes re-encodes to the input (modulo the
// letter case of the digits) and decodes again to the same bytes.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = orvim::hex_decode(text);
  if (!decoded) return 0;
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string again = orvim::hex_encode(*decoded);
  if (again != lower) std::abort();
  auto round = orvim::hex_decode(orvim::hex_encode_upper(*decoded));
  if (!round || *round != *decoded) std::abort();
  return 0;
}

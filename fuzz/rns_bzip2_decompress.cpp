// A resource body's decompression on hostile streams: the growing and the
// caller-buffer forms agree under the same cap, and what comes out
// compresses and decompresses back to itself.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "reticulum-core/resource/bzip2.hpp"

using namespace orvim::reticulum;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kCap = 64 * 1024;
  const orvim::ByteSpan in(data, size);
  auto grown = bzip2_decompress(in, kCap);
  static orvim::Bytes room(kCap);
  auto n = bzip2_decompress_into(in, room);
  if (grown.has_value() != n.has_value()) std::abort();
  if (!grown) return 0;
  if (grown->size() != *n || !std::equal(grown->begin(), grown->end(), room.begin())) std::abort();
  auto packed = bzip2_compress(*grown);
  if (!packed) std::abort();
  auto back = bzip2_decompress(*packed, kCap);
  if (!back || *back != *grown) std::abort();
  return 0;
}

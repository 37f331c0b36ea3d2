// Fuzz target: the sealed audio/video chunk reader and opener. A read chunk
// writes back to the same bytes; opening arbitrary bytes fails cleanly.
#include <cstdint>
#include <cstdlib>

#include "edge/av/sealed_chunk.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvim::edge::av;
  auto chunk = SealedAvChunk::from_bytes(orvim::ByteSpan(data, size));
  if (!chunk) {
    if (size >= kSealedHeaderLen) std::abort();
    return 0;
  }
  const orvim::Bytes back = chunk->to_bytes();
  if (back.size() != size || !std::equal(back.begin(), back.end(), data)) std::abort();
  const orvim::Bytes key(32, 7), id(16, 1);
  if (chunk->open(key, id, 0, key)) std::abort();  // forging a tag by chance would be a break
  return 0;
}

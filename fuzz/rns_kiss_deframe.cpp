// KISS deframer on a hostile stream fed in two chunks: payloads never exceed
// the bound, and every frame survives encode -> decode unchanged.
#include <cstdint>
#include <cstdlib>

#include "reticulum-core/packet/framing.hpp"

using namespace orvim::reticulum;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t max_size = data[0] % 2 ? kRnodeKissMaxFrame : data[0] % 64;
  const orvim::ByteSpan in(data + 1, size - 1);
  const std::size_t cut = in.empty() ? 0 : data[0] % in.size();
  auto d = kiss_deframer_new(max_size);
  auto frames = kiss_decode(d, in.first(cut));
  auto more = kiss_decode(d, in.subspan(cut));
  frames.insert(frames.end(), more.begin(), more.end());
  if (d.buffer.size() > max_size) std::abort();
  for (const auto& f : frames) {
    if (f.payload.size() > max_size) std::abort();
    if (f.command == kKissFend) continue;  // a FEND command byte cannot travel
    orvim::Bytes enc;
    kiss_encode(f.command, f.payload, enc);
    auto d2 = kiss_deframer_new(max_size);
    auto again = kiss_decode(d2, enc);
    if (again.size() != 1 || again[0] != f) std::abort();
  }
  return 0;
}

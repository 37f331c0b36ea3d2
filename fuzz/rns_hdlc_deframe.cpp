// HDLC deframer on a hostile stream fed in two chunks: frames never exceed
// the bound, and every frame survives encode -> decode unchanged.
#include <cstdint>
#include <cstdlib>

#include "reticulum-core/packet/framing.hpp"

using namespace orvim::reticulum;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t max_frame = 1 + data[0] % 96;  // small bounds reach the overflow path
  const orvim::ByteSpan in(data + 1, size - 1);
  const std::size_t cut = in.empty() ? 0 : data[0] % in.size();
  auto d = hdlc_deframer_new(max_frame);
  auto frames = hdlc_decode(d, in.first(cut));
  auto more = hdlc_decode(d, in.subspan(cut));
  frames.insert(frames.end(), more.begin(), more.end());
  if (d.buffer.size() > max_frame) std::abort();
  for (const auto& f : frames) {
    if (f.empty() || f.size() > max_frame) std::abort();
    orvim::Bytes enc;
    hdlc_encode(f, enc);
    auto d2 = hdlc_deframer_new(max_frame);
    auto again = hdlc_decode(d2, enc);
    if (again.size() != 1 || again[0] != f) std::abort();
  }
  return 0;
}

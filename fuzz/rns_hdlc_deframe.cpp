// HDLC deframer on a hostile stream fed in two chunks: frames never exceed
// the bound, every frame survives encode -> decode unchanged, and the
// processor's vector paths give what the byte-wise ones give (frames,
// discards, the state left between chunks, the encoding, also from a
// payload in two pieces, and a frame's body unescaped on its own).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "reticulum-core/packet/framing.hpp"

using namespace orvim::reticulum;

namespace {

struct Decoded {
  std::vector<orvim::Bytes> frames;
  HdlcDeframer d;
};

Decoded decode_in_two(orvim::ByteSpan in, std::size_t cut, std::size_t max_frame) {
  Decoded r{{}, hdlc_deframer_new(max_frame)};
  r.frames = hdlc_decode(r.d, in.first(cut));
  auto more = hdlc_decode(r.d, in.subspan(cut));
  r.frames.insert(r.frames.end(), more.begin(), more.end());
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Small bounds reach the overflow path; a few kilobytes let long frames
  // through the vector paths' blocks.
  const std::size_t max_frame = data[0] & 0x80 ? 1 + data[0] % 96 : 64 + std::size_t{data[0]} * 32;
  const orvim::ByteSpan in(data + 1, size - 1);
  const std::size_t cut = in.empty() ? 0 : data[0] % in.size();
  hdlc_force_portable(false);
  Decoded got = decode_in_two(in, cut, max_frame);
  hdlc_force_portable(true);
  const Decoded ref = decode_in_two(in, cut, max_frame);
  if (got.frames != ref.frames || got.d.buffer != ref.d.buffer ||
      std::tie(got.d.in_frame, got.d.escape, got.d.overflow, got.d.discarded) !=
          std::tie(ref.d.in_frame, ref.d.escape, ref.d.overflow, ref.d.discarded))
    std::abort();
  if (got.d.buffer.size() > max_frame) std::abort();
  // The whole input as one payload: both encoders agree.
  orvim::Bytes enc_ref;
  hdlc_encode(in, enc_ref);
  hdlc_force_portable(false);
  orvim::Bytes enc;
  hdlc_encode(in, enc);
  if (enc != enc_ref) std::abort();
  // And from two pieces cut anywhere (a header and a shared part), straight
  // into a buffer of the room it asks for.
  const orvim::ByteSpan pieces[] = {in.first(cut), in.subspan(cut)};
  orvim::Bytes room(hdlc_encode_room(in.size()));
  const std::size_t n = hdlc_encode_into(pieces, room);
  if (orvim::ByteSpan(room).first(n).size() != enc.size() || !std::equal(enc.begin(), enc.end(), room.begin()))
    std::abort();
  // A body with no flag, unescaped straight into a buffer: the vector and
  // byte-wise paths agree, and a body that unescapes is the frame the
  // deframer finds between two flags (none for an empty one).
  if (!std::memchr(in.data(), kHdlcFlag, in.size())) {
    orvim::Bytes out(hdlc_unescape_room(in.size())), out_ref(hdlc_unescape_room(in.size()));
    const auto m = hdlc_unescape_into(in, out);
    hdlc_force_portable(true);
    const auto m_ref = hdlc_unescape_into(in, out_ref);
    hdlc_force_portable(false);
    if (m != m_ref || (m && !std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*m), out_ref.begin())))
      std::abort();
    if (m) {
      orvim::Bytes framed{kHdlcFlag};
      framed.insert(framed.end(), in.begin(), in.end());
      framed.push_back(kHdlcFlag);
      auto d3 = hdlc_deframer_new(in.size() + 1);
      const auto frames = hdlc_decode(d3, framed);
      const std::vector<orvim::Bytes> want =
          *m == 0 ? std::vector<orvim::Bytes>{} : std::vector<orvim::Bytes>{orvim::Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*m))};
      if (frames != want) std::abort();
    }
  }
  for (const auto& f : got.frames) {
    if (f.empty() || f.size() > max_frame) std::abort();
    hdlc_encode(f, enc);
    auto d2 = hdlc_deframer_new(max_frame);
    auto again = hdlc_decode(d2, enc);
    if (again.size() != 1 || again[0] != f) std::abort();
  }
  return 0;
}

/*
 * Reads and writes the length-prefixed vectors of the group protocol's wire format. Vector readers
 * take the length from read_varint and then bound the body, and the writers mirror them through
 * write_varint. The prefix and vector readers advance a copy of the caller's reader, so a failure
 * leaves its position and the output untouched.
 */
#include "edge/mls/tls.hpp"

namespace orvim::mls {

bool read_varint(ByteReader& in, std::uint32_t& out) {
  ByteReader probe = in;
  std::uint8_t b0;
  if (!probe.read_u8(b0)) return false;
  const unsigned prefix = b0 >> 6;
  std::uint32_t v = b0 & 0x3F;
  std::size_t extra = 0;
  std::uint32_t min = 0;
  switch (prefix) {
    case 0: extra = 0; break;
    case 1: extra = 1; min = 1u << 6; break;
    case 2: extra = 3; min = 1u << 14; break;
    default: return false;
  }
  for (std::size_t i = 0; i < extra; ++i) {
    std::uint8_t b;
    if (!probe.read_u8(b)) return false;
    v = (v << 8) | b;
  }
  // Refuses a longer form than needed: 0x40 0x05 decodes to 5, below the two-byte minimum of 64.
  if (v < min) return false;
  in = probe;
  out = v;
  return true;
}

void write_varint(ByteWriter& out, std::size_t v) {
  if (v < (1u << 6)) {
    out.write_u8(static_cast<std::uint8_t>(v));
  } else if (v < (1u << 14)) {
    // The size bits sit above the length: 100 becomes 0x4064.
    out.write_u16_be(static_cast<std::uint16_t>(0x4000 | v));
  } else if (v <= kMaxVarint) {
    out.write_u32_be(static_cast<std::uint32_t>(0x80000000u | v));
  } else {
    out.write_prefixed(1, Bytes(256));  // too long for a one-byte prefix: sets the error state
  }
}

bool read_vector(ByteReader& in, ByteReader& out) {
  ByteReader probe = in;
  std::uint32_t n;
  ByteSpan body;
  if (!read_varint(probe, n) || !probe.read_bytes(n, body)) return false;
  in = probe;
  out = ByteReader(body);
  return true;
}

bool read_opaque(ByteReader& in, Bytes& out) {
  ByteReader body;
  if (!read_vector(in, body)) return false;
  out.assign(body.rest().begin(), body.rest().end());
  return true;
}

void write_opaque(ByteWriter& out, ByteSpan body) {
  write_varint(out, body.size());
  out.write_bytes(body);
}

bool read_presence(ByteReader& in, bool& present) {
  std::uint8_t b;
  if (!in.read_u8(b) || b > 1) return false;
  present = b == 1;
  return true;
}

Bytes encode_opaque(ByteSpan body) {
  ByteWriter w;
  write_opaque(w, body);
  return w.take();
}

}  // namespace orvim::mls

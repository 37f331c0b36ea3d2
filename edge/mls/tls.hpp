// TLS presentation language as the group protocol uses it: big-endian
// integers and vectors whose length is a variable-size prefix (RFC 9420
// section 2.1.2). The prefix's top two bits give its size (00: 1 byte,
// 01: 2 bytes, 10: 4 bytes, 11: invalid) and the rest the length; a length
// must use the shortest form, so every value has exactly one encoding.
#pragma once

#include <cstdint>
#include <optional>

#include "base/bytes.hpp"

namespace orvim::mls {

inline constexpr std::uint32_t kMaxVarint = (1u << 30) - 1;

// read_varint reads one length prefix; false on short input, the reserved
// 11 prefix or a non-minimal encoding.
bool read_varint(ByteReader& in, std::uint32_t& out);
// write_varint writes the shortest prefix for v; v above kMaxVarint puts the
// writer into its error state (by writing past a zero limit).
void write_varint(ByteWriter& out, std::size_t v);

// read_vector reads a prefixed vector as a bounded sub-reader.
bool read_vector(ByteReader& in, ByteReader& out);
bool read_opaque(ByteReader& in, Bytes& out);
void write_opaque(ByteWriter& out, ByteSpan body);

// Optional<T>: a presence byte (0 or 1) then the value.
bool read_presence(ByteReader& in, bool& present);

inline bool read_bool(ByteReader& in, bool& out) { return read_presence(in, out); }

// encode_opaque returns `body` with its prefix.
Bytes encode_opaque(ByteSpan body);

}  // namespace orvim::mls

// Resource advertisement codec, error texts and the MessagePack subset; see
// advertisement.hpp.
#include "reticulum-core/resource/advertisement.hpp"

#include <cstring>

#include "base/msgpack.hpp"
#include "orvim-crypto/hash.hpp"

namespace orvim::reticulum {

// Encodes a resource advertisement as a MessagePack map and parses it back, on top of small
// readers and writers that other resource code shares. Writers append to a caller's buffer;
// readers advance a ByteReader cursor, and the integer, bin and float readers rewind it when the
// value has another type, so a caller can try something else. pack emits the keys in a fixed
// order, while unpack dispatches on whichever key comes next and collects a bit per key to prove
// that none is absent. The map hash defined first names a part by four bytes of SHA-256 over the
// part and then the random hash.
MapHash resource_map_hash(ByteSpan part, const RandomHash4& random_hash) {
  crypto::Sha256 h;
  h.update(part);
  h.update(random_hash);
  const auto d = h.finish();
  MapHash m{};
  std::memcpy(m.data(), d.data(), 4);
  return m;
}

namespace mp {

// Picks the shortest encoding by value: 127 is the single byte 7F, 200 becomes CC C8, 300 becomes
// CD 01 2C and 70000 becomes CE 00 01 11 70.
void write_uint(Bytes& out, std::uint64_t v) {
  auto be = [&](std::uint8_t tag, int n) {
    out.push_back(tag);
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  if (v < 0x80) {
    out.push_back(static_cast<std::uint8_t>(v));
  } else if (v <= 0xFF) {
    be(0xCC, 1);
  } else if (v <= 0xFFFF) {
    be(0xCD, 2);
  } else if (v <= 0xFFFFFFFFull) {
    be(0xCE, 4);
  } else {
    be(0xCF, 8);
  }
}

// The length field grows with the data: a 32-byte hash starts with C4 20, and a full hashmap
// segment of 74 * 4 = 296 bytes starts with C5 01 28.
void write_bin(Bytes& out, ByteSpan b) {
  const std::uint64_t n = b.size();
  if (n < 256) {
    out.push_back(0xC4);
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 0xFFFF) {
    out.push_back(0xC5);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(0xC6);
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  }
  out.insert(out.end(), b.begin(), b.end());
}

void write_nil(Bytes& out) { out.push_back(0xC0); }

// The bit pattern is copied out as an integer so that the shifts give big-endian order on any
// host; 1.0 becomes CB 3F F0 and six zero bytes.
void write_f64(Bytes& out, double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, 8);
  out.push_back(0xCB);
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

// count must be at most 15, since higher bits would merge into the 0x90 tag. A count of 2 gives
// 0x92.
void write_fixarray(Bytes& out, std::uint8_t count) { out.push_back(static_cast<std::uint8_t>(0x90 | count)); }

// s must be at most 31 bytes, because its length shares the tag byte with 0xA0; "t" becomes A1 74.
void write_fixstr(Bytes& out, std::string_view s) {
  out.push_back(static_cast<std::uint8_t>(0xA0 | s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

namespace {

// On short input `out` keeps its old value. n is at most 8, or the first bytes would be shifted
// out of the result.
bool read_be(ByteReader& in, int n, std::uint64_t& out) {
  ByteSpan b;
  if (!in.read_bytes(static_cast<std::size_t>(n), b)) return false;
  out = 0;
  for (auto c : b) out = (out << 8) | c;
  return true;
}

// Length of a str/bin/array/map with a 1/2/4-byte big-endian count.
bool read_len(ByteReader& in, int n, std::uint64_t& out) { return read_be(in, n, out); }

}  // namespace

// Wider forms than necessary are accepted, so CD 00 05 reads as 5. The signed tags D0 to D3 are
// refused even when they hold a positive number.
bool read_uint(ByteReader& in, std::uint64_t& out) {
  ByteReader save = in;
  std::uint8_t tag;
  if (!in.read_u8(tag)) return false;
  bool ok = true;
  if (tag < 0x80) {
    out = tag;
  } else if (tag >= 0xCC && tag <= 0xCF) {
    // The tag gives the width as a power of two: CC is 1 byte, CD 2, CE 4 and CF 8.
    ok = read_be(in, 1 << (tag - 0xCC), out);
  } else {
    ok = false;
  }
  if (!ok) in = save;
  return ok;
}

// The result is a span, not a copy, so it must not outlive the input; unpack copies what it keeps.
bool read_bin(ByteReader& in, ByteSpan& out) {
  ByteReader save = in;
  std::uint8_t tag;
  std::uint64_t n = 0;
  // The tag range is tested before the shift uses it, which keeps the width at 1, 2 or 4.
  bool ok = in.read_u8(tag) && tag >= 0xC4 && tag <= 0xC6 && read_len(in, 1 << (tag - 0xC4), n) &&
            in.read_bytes(static_cast<std::size_t>(n), out);
  if (!ok) in = save;
  return ok;
}

bool read_float(ByteReader& in, double& out) {
  ByteReader save = in;
  std::uint8_t tag;
  std::uint64_t bits = 0;
  if (!in.read_u8(tag)) return false;
  if (tag == 0xCA && read_be(in, 4, bits)) {
    const std::uint32_t b32 = static_cast<std::uint32_t>(bits);
    float f;
    std::memcpy(&f, &b32, 4);
    out = f;
    return true;
  }
  if (tag == 0xCB && read_be(in, 8, bits)) {
    std::memcpy(&out, &bits, 8);
    return true;
  }
  in = save;
  return false;
}

// Walks containers recursively. On failure the cursor stays wherever the walk stopped, so the
// caller has to give up on the whole input, as unpack does.
bool skip_value(ByteReader& in, int depth) {
  if (depth > 32) return false;
  std::uint8_t tag;
  if (!in.read_u8(tag)) return false;
  std::uint64_t n = 0;
  // These values are complete in their tag byte: small positive and negative integers, nil, false
  // and true.
  if (tag < 0x80 || tag >= 0xE0 || tag == 0xC0 || tag == 0xC2 || tag == 0xC3) return true;
  if ((tag & 0xF0) == 0x80) {  // fixmap
    // A map entry is a key and a value, hence the doubling: tag 0x82 skips four values.
    for (std::uint64_t i = 0; i < 2u * (tag & 0x0F); ++i)
      if (!skip_value(in, depth + 1)) return false;
    return true;
  }
  if ((tag & 0xF0) == 0x90) {  // fixarray
    for (std::uint64_t i = 0; i < (tag & 0x0Fu); ++i)
      if (!skip_value(in, depth + 1)) return false;
    return true;
  }
  if ((tag & 0xE0) == 0xA0) return in.skip(tag & 0x1F);  // fixstr
  switch (tag) {
    case 0xC4: case 0xC5: case 0xC6:  // bin 8/16/32
      return read_len(in, 1 << (tag - 0xC4), n) && in.skip(static_cast<std::size_t>(n));
    case 0xD9: case 0xDA:  // str 8/16
      return read_len(in, tag == 0xD9 ? 1 : 2, n) && in.skip(static_cast<std::size_t>(n));
    case 0xCA: return in.skip(4);
    case 0xCB: return in.skip(8);
    case 0xCC: case 0xD0: return in.skip(1);
    case 0xCD: case 0xD1: return in.skip(2);
    case 0xCE: case 0xD2: return in.skip(4);
    case 0xCF: case 0xD3: return in.skip(8);
    default: return false;  // ext, fixext, str 32, array/map 16/32, 0xC1
  }
}

// The decoder is run just to validate the value and measure it; the decoded form is dropped and
// `out` covers the original bytes.
bool raw_value(ByteReader& in, ByteSpan& out) {
  const ByteSpan rest = in.rest();
  std::size_t used = 0;
  auto v = msgpack::decode_prefix(rest, used, msgpack::DecodeLimits{32});
  if (!v) return false;
  out = rest.first(used);
  return in.skip(used);
}

}  // namespace mp

Bytes ResourceAdvertisement::pack() const {
  Bytes out;
  out.reserve(96 + hashmap.size());
  // The entry count, 11, must equal the number of keys written below, because unpack loops that
  // many times.
  out.push_back(0x80 | 11);
  mp::write_fixstr(out, "t");
  mp::write_uint(out, transfer_size);
  mp::write_fixstr(out, "d");
  mp::write_uint(out, data_size);
  mp::write_fixstr(out, "n");
  mp::write_uint(out, part_count);
  mp::write_fixstr(out, "h");
  mp::write_bin(out, hash);
  mp::write_fixstr(out, "r");
  mp::write_bin(out, random_hash);
  mp::write_fixstr(out, "o");
  mp::write_bin(out, data_hash);
  mp::write_fixstr(out, "i");
  mp::write_uint(out, segment_index);
  mp::write_fixstr(out, "l");
  mp::write_uint(out, total_segments);
  mp::write_fixstr(out, "q");
  // Without a request id the key is still written, with nil, since unpack insists on it. An empty
  // id is written as C4 00 and so stays distinct from none.
  if (request_id) {
    mp::write_bin(out, *request_id);
  } else {
    mp::write_nil(out);
  }
  mp::write_fixstr(out, "f");
  mp::write_uint(out, flags);
  mp::write_fixstr(out, "m");
  mp::write_bin(out, hashmap);
  return out;
}

namespace {

bool read_key(ByteReader& in, ByteSpan& key) {
  std::uint8_t tag;
  if (!in.read_u8(tag)) return false;
  std::uint64_t n = 0;
  if ((tag & 0xE0) == 0xA0) {
    n = tag & 0x1F;
  } else if (tag == 0xD9 || tag == 0xDA) {
    ByteSpan b;
    if (!in.read_bytes(tag == 0xD9 ? 1 : 2, b)) return false;
    for (auto c : b) n = (n << 8) | c;
  } else {
    return false;
  }
  return in.read_bytes(static_cast<std::size_t>(n), key);
}

// A value above 32 bits is refused rather than truncated, and `out` is left alone.
bool read_u32(ByteReader& in, std::uint32_t& out) {
  std::uint64_t v;
  if (!mp::read_uint(in, v) || v > 0xFFFFFFFFull) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

// The length must be exactly N; the check precedes the copy, which would otherwise read past a
// shorter bin.
template <std::size_t N>
bool read_fixed_bin(ByteReader& in, std::array<std::uint8_t, N>& out) {
  ByteSpan b;
  if (!mp::read_bin(in, b) || b.size() != N) return false;
  std::memcpy(out.data(), b.data(), N);
  return true;
}

}  // namespace

std::optional<ResourceAdvertisement> ResourceAdvertisement::unpack(ByteSpan data) {
  ByteReader in(data);
  std::uint8_t tag;
  if (!in.read_u8(tag) || (tag & 0xF0) != 0x80 || (tag & 0x0F) == 0) return std::nullopt;
  const unsigned count = tag & 0x0F;
  ResourceAdvertisement a;
  unsigned seen = 0;  // bit per required key
  for (unsigned i = 0; i < count; ++i) {
    ByteSpan key;
    if (!read_key(in, key)) return std::nullopt;
    const std::string_view k = as_chars(key);
    bool ok = true;
    unsigned bit = 0;
    if (k == "t") {
      ok = mp::read_uint(in, a.transfer_size), bit = 1;
    } else if (k == "d") {
      ok = mp::read_uint(in, a.data_size), bit = 2;
    } else if (k == "n") {
      ok = read_u32(in, a.part_count), bit = 4;
    } else if (k == "h") {
      ok = read_fixed_bin(in, a.hash), bit = 8;
    } else if (k == "r") {
      ok = read_fixed_bin(in, a.random_hash), bit = 16;
    } else if (k == "o") {
      ok = read_fixed_bin(in, a.data_hash), bit = 32;
    } else if (k == "i") {
      ok = read_u32(in, a.segment_index), bit = 64;
    } else if (k == "l") {
      ok = read_u32(in, a.total_segments), bit = 128;
    } else if (k == "q") {
      bit = 256;
      std::uint8_t nil;
      // The nil test runs on a copy of the cursor, so a bin's tag is still unread when read_bin
      // starts.
      ByteReader peek = in;
      if (peek.read_u8(nil) && nil == 0xC0) {
        in = peek;
        // Matters when "q" is repeated: a later nil clears an id read earlier.
        a.request_id.reset();
      } else {
        ByteSpan b;
        ok = mp::read_bin(in, b);
        if (ok) a.request_id = Bytes(b.begin(), b.end());
      }
    } else if (k == "f") {
      ok = mp::read_uint(in, a.flags), bit = 512;
    } else if (k == "m") {
      ByteSpan b;
      ok = mp::read_bin(in, b), bit = 1024;
      if (ok) a.hashmap.assign(b.begin(), b.end());
    } else {
      // An unknown key leaves `bit` at 0 and so does not count towards the required ones.
      ok = mp::skip_value(in);
    }
    if (!ok) return std::nullopt;
    seen |= bit;
  }
  // 2047 is 1 + 2 + 4 + ... + 1024, all eleven bits. A repeated key sets the same bit again and
  // its last value wins, but it cannot stand in for an absent key.
  if (seen != 2047) return std::nullopt;
  return a;
}

}  // namespace orvim::reticulum

// Packet codec and packet hash; see packet.hpp for the layout.
#include "reticulum-core/packet/packet.hpp"

#include <cstring>

#include "orvim-crypto/hash.hpp"

namespace orvim::reticulum {

// Each byte gives two lowercase digits, high nibble first, so 0x0A becomes "0a". The string is
// sized up front and written by index; an empty input gives an empty string.
std::string fmt_hex_bytes(ByteSpan b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s(b.size() * 2, '0');
  for (std::size_t i = 0; i < b.size(); ++i) {
    s[2 * i] = kDigits[b[i] >> 4];
    s[2 * i + 1] = kDigits[b[i] & 0x0F];
  }
  return s;
}

// The return after the switch catches a value outside the enumerators, which a cast can produce.
// The view points at a literal, so it stays valid for the whole run.
std::string_view packet_type_name(PacketType t) {
  switch (t) {
    case PacketType::Data: return "Data";
    case PacketType::Announce: return "Announce";
    case PacketType::LinkRequest: return "LinkRequest";
    case PacketType::Proof: return "Proof";
  }
  return "Data";
}

std::string_view packet_context_name(std::uint8_t c) {
  static constexpr std::string_view kLow[] = {
      "None",        "Resource",    "ResourceAdv",  "ResourceReq", "ResourceHmu",
      "ResourcePrf", "ResourceIcl", "ResourceRcl",  "CacheRequest", "Request",
      "Response",    "PathResponse", "Command",     "CommandStatus", "Channel"};
  static constexpr std::string_view kHigh[] = {"Keepalive", "LinkIdentify", "LinkClose",
                                               "LinkProof", "Lrrtt",        "Lrproof"};
  // Each table is indexed by its distance from the start of its range, so 0xFC gives kHigh[2],
  // "LinkClose". The bounds match the table lengths, 15 and 6 entries; a name added to either
  // table needs its bound moved too.
  if (c <= 0x0E) return kLow[c];
  if (c >= 0xFA) return kHigh[c - 0xFA];
  return "Invalid";
}

std::string_view message(PacketError e) {
  switch (e) {
    case PacketError::TooShort: return "packet too short";
    case PacketError::TooLong: return "packet too long";
    case PacketError::InvalidFlags: return "invalid flags byte";
    case PacketError::InvalidContext: return "invalid context byte";
    case PacketError::PayloadTooLarge: return "payload too large";
  }
  return "packet too short";
}

std::string_view kind_code(PacketError e) {
  switch (e) {
    case PacketError::TooShort: return "too_short";
    case PacketError::TooLong: return "too_long";
    case PacketError::InvalidFlags: return "invalid_flags";
    case PacketError::InvalidContext: return "invalid_context";
    case PacketError::PayloadTooLarge: return "payload_too_large";
  }
  return "too_short";
}

// Bit 7 is ifac, bit 6 header_type, bit 5 context_flag, bit 4 transport_type, bits 3-2
// destination_type and bits 1-0 packet_type. The masks keep an oversized field from spilling into
// its neighbours. With header_type and transport_type 1 and the rest zero, the byte is 0x50;
// packet_unpack takes it apart by the same layout.
std::uint8_t Packet::flags() const {
  return static_cast<std::uint8_t>((ifac ? 0x80 : 0) | ((header_type & 1) << 6) | (context_flag ? 0x20 : 0) |
                                   ((transport_type & 1) << 4) |
                                   ((static_cast<std::uint8_t>(destination_type) & 3) << 2) |
                                   (static_cast<std::uint8_t>(packet_type) & 3));
}

namespace {
// Offset of the destination hash in raw bytes, or 0 when too short.
std::size_t hashable_start(ByteSpan raw) {
  if (raw.size() < 2) return 0;
  // Flags and hops take two bytes; when bit 6 is set, a 16-byte transport id follows them and
  // pushes the destination hash to offset 18.
  const std::size_t start = (raw[0] & 0x40) ? 18 : 2;
  return raw.size() < start ? 0 : start;
}
}  // namespace

// Keeps the low four flag bits and everything from the destination hash on. Hops, transport id and
// the upper flag bits are left out, so changing them in transit does not change the packet's hash.
Bytes Packet::hashable_part(ByteSpan raw) {
  const std::size_t start = hashable_start(raw);
  if (start == 0) return {};
  Bytes out;
  out.reserve(1 + raw.size() - start);
  out.push_back(static_cast<std::uint8_t>(raw[0] & 0x0F));
  out.insert(out.end(), raw.begin() + static_cast<std::ptrdiff_t>(start), raw.end());
  return out;
}

bool Packet::same_hashable_part(ByteSpan a, ByteSpan b) {
  const std::size_t sa = hashable_start(a), sb = hashable_start(b);
  // Two inputs that are both too short count as equal, just as hashable_part returns empty for
  // both.
  if (sa == 0 || sb == 0) return sa == sb;
  // The lengths are compared before the bytes because this form of std::equal reads as many bytes
  // from b as a has. Forms with different headers can match: 56 bytes from offset 18 and 40 from
  // offset 2 both leave 38.
  return (a[0] & 0x0F) == (b[0] & 0x0F) && a.size() - sa == b.size() - sb &&
         std::equal(a.begin() + static_cast<std::ptrdiff_t>(sa), a.end(), b.begin() + static_cast<std::ptrdiff_t>(sb));
}

Hash32 Packet::hash(ByteSpan raw) {
  const std::size_t start = hashable_start(raw);
  // Gives the digest of the empty hashable part, so this agrees with hashing what hashable_part
  // returns.
  if (start == 0) return crypto::sha256({});
  // Hash in two pieces to avoid copying the packet.
  crypto::Sha256 h;
  const std::uint8_t first = static_cast<std::uint8_t>(raw[0] & 0x0F);
  h.update(ByteSpan(&first, 1));
  h.update(raw.subspan(start));
  return h.finish();
}

// Same digest as hash over head and tail joined, for a packet held in two pieces.
Hash32 Packet::hash(ByteSpan head, ByteSpan tail) {
  if (tail.empty()) return hash(head);
  const std::size_t start = head.size() < 2 ? 0 : (head[0] & 0x40) ? 18 : 2;
  // The hashed region may begin inside tail, so the pieces are joined first. With bit 6 set, a
  // 10-byte head and a 30-byte tail, offset 18 is byte 8 of tail.
  if (start == 0 || head.size() < start) {
    Bytes whole(head.begin(), head.end());
    whole.insert(whole.end(), tail.begin(), tail.end());
    return hash(whole);
  }
  crypto::Sha256 h;
  const std::uint8_t first = static_cast<std::uint8_t>(head[0] & 0x0F);
  h.update(ByteSpan(&first, 1));
  h.update(head.subspan(start));
  h.update(tail);
  return h.finish();
}

Hash16 Packet::truncated_hash(ByteSpan raw) {
  const Hash32 full = hash(raw);
  Hash16 t;
  for (std::size_t i = 0; i < 16; ++i) t[i] = full[i];
  return t;
}

Packet Packet::new_proof(const Hash16& destination, ByteSpan data) {
  Packet p;
  p.destination_type = DestinationType::SINGLE;
  p.packet_type = PacketType::Proof;
  p.destination_hash = DestinationHash(destination);
  p.payload.assign(data.begin(), data.end());
  return p;
}

std::size_t pack_room(const Packet& p) { return p.payload.size() + (p.header_type ? kPackRoom2 : kPackRoom1); }
std::size_t packed_size(const Packet& p) { return p.payload.size() + (p.header_type ? kHeader2Size : kHeader1Size); }

Result<std::size_t, PacketError> packet_pack(const Packet& p, std::span<std::uint8_t> out) {
  // TooShort here refers to the output buffer, and nothing has been written yet.
  if (out.size() < pack_room(p)) return unexpected(PacketError::TooShort);
  // Whole-field copies: a relay packs every packet it forwards.
  std::uint8_t* w = out.data();
  *w++ = p.flags();
  *w++ = p.hops;
  if (p.header_type) {
    // Flags and hops are already in out at this point, so its contents mean nothing after an
    // error.
    if (!p.transport_id) return unexpected(PacketError::InvalidFlags);
    std::memcpy(w, p.transport_id->data(), p.transport_id->size());
    w += p.transport_id->size();
  }
  std::memcpy(w, p.destination_hash.bytes.data(), p.destination_hash.bytes.size());
  w += p.destination_hash.bytes.size();
  *w++ = p.context;
  // An empty payload may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!p.payload.empty()) std::memcpy(w, p.payload.data(), p.payload.size());
  w += p.payload.size();
  return static_cast<std::size_t>(w - out.data());
}

Result<Bytes, PacketError> packet_pack_to_vec(const Packet& p) {
  // The fields are appended to reserved room rather than written over a
  // zero-filled buffer: a packet may carry a quarter megabyte.
  if (p.header_type && !p.transport_id) return unexpected(PacketError::InvalidFlags);
  Bytes buf;
  buf.reserve(pack_room(p));
  buf.push_back(p.flags());
  buf.push_back(p.hops);
  if (p.header_type) buf.insert(buf.end(), p.transport_id->begin(), p.transport_id->end());
  buf.insert(buf.end(), p.destination_hash.bytes.begin(), p.destination_hash.bytes.end());
  buf.push_back(p.context);
  buf.insert(buf.end(), p.payload.begin(), p.payload.end());
  return buf;
}

Result<Bytes, PacketError> packet_pack_mtu(const Packet& p) {
  // Treats kMtu as the size of an output buffer, hence the same error as packet_pack; the test
  // uses pack_room, not packed_size.
  if (pack_room(p) > kMtu) return unexpected(PacketError::TooShort);
  return packet_pack_to_vec(p);
}

Result<Packet, PacketError> packet_unpack(ByteSpan raw) {
  // The reads below ignore their results, relying on this check and the one for the longer header.
  if (raw.size() < kHeader1Size) return unexpected(PacketError::TooShort);
  ByteReader r(raw);
  std::uint8_t flags = 0;
  Packet p;
  r.read_u8(flags);
  r.read_u8(p.hops);
  p.ifac = (flags & 0x80) != 0;
  p.header_type = (flags >> 6) & 1;
  p.context_flag = (flags & 0x20) != 0;
  p.transport_type = (flags >> 4) & 1;
  p.destination_type = static_cast<DestinationType>((flags >> 2) & 3);
  p.packet_type = static_cast<PacketType>(flags & 3);
  if (p.header_type) {
    // The longer minimum can only be tested once the flags byte has shown which header is present.
    if (raw.size() < kHeader2Size) return unexpected(PacketError::TooShort);
    Hash16 tid;
    r.read_into(tid);
    p.transport_id = tid;
  }
  r.read_into(p.destination_hash.bytes);
  r.read_u8(p.context);
  // Checked before the payload is copied, so a rejected packet costs no payload allocation.
  if (!context_is_valid(p.context)) return unexpected(PacketError::InvalidContext);
  const ByteSpan rest = r.rest();
  p.payload.assign(rest.begin(), rest.end());
  return p;
}

}  // namespace orvim::reticulum

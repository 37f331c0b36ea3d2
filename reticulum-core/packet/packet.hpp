// Reticulum packets: the in-memory record, its wire layout and the packet hash.
//
// Wire layout (nothing is byte-swapped; multi-byte fields are byte strings):
//
//   header type 1            header type 2            size  field
//   0                        0                        1     flags
//   1                        1                        1     hops
//   -                        2                        16    transport id
//   2                        18                       16    destination hash
//   18                       34                       1     context
//   19                       35                       rest  payload
//
// Flags byte, most significant bit first:
//   7 ifac | 6 header_type | 5 context_flag | 4 transport_type |
//   3-2 destination_type | 1-0 packet_type
//
// Invariants:
//   1. packet_unpack accepts exactly what packet_pack can write back byte for
//      byte (given the buffer rule), so unpack followed by pack is identity.
//   2. The packet hash excludes hops, the transport id and the four high flag
//      bits, so it survives relays rewriting header type 1 to 2 and counting
//      hops.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "reticulum-core/constants.hpp"

namespace orvim::reticulum {

using Hash32 = std::array<std::uint8_t, 32>;
using Hash16 = std::array<std::uint8_t, 16>;

// Lower-case hex, two digits per byte.
std::string fmt_hex_bytes(ByteSpan b);

// A 16-byte identifier, ordered bytewise. Tag keeps destination hashes and
// link ids apart in the type system.
template <class Tag>
struct Id16 {
  Hash16 bytes{};

  constexpr Id16() = default;
  constexpr explicit Id16(const Hash16& b) : bytes(b) {}
  static Id16 from_span(ByteSpan s) {  // s must hold at least 16 bytes
    Id16 id;
    for (std::size_t i = 0; i < 16; ++i) id.bytes[i] = s[i];
    return id;
  }
  ByteSpan view() const { return bytes; }
  // Display form: 32 lower-case hex digits.
  std::string hex() const { return fmt_hex_bytes(bytes); }
  // Debug form: "DestinationHash(<hex>)" / "LinkId(<hex>)".
  std::string debug() const { return std::string(Tag::kName) + "(" + hex() + ")"; }

  friend auto operator<=>(const Id16&, const Id16&) = default;
  friend bool operator==(const Id16&, const Id16&) = default;
};

struct DestinationHashTag {
  static constexpr const char* kName = "DestinationHash";
};
struct LinkIdTag {
  static constexpr const char* kName = "LinkId";
};
using DestinationHash = Id16<DestinationHashTag>;
using LinkId = Id16<LinkIdTag>;

inline LinkId as_link_id(const DestinationHash& d) { return LinkId(d.bytes); }
inline DestinationHash as_destination_hash(const LinkId& l) { return DestinationHash(l.bytes); }

enum class DestinationType : std::uint8_t { SINGLE = 0, GROUP = 1, PLAIN = 2, LINK = 3 };
enum class PacketType : std::uint8_t { Data = 0, Announce = 1, LinkRequest = 2, Proof = 3 };

std::string_view packet_type_name(PacketType t);

// Context byte values. A byte from 0x0F to 0xF9 is invalid.
namespace PacketContext {
inline constexpr std::uint8_t None = 0x00;
inline constexpr std::uint8_t Resource = 0x01;
inline constexpr std::uint8_t ResourceAdv = 0x02;
inline constexpr std::uint8_t ResourceReq = 0x03;
inline constexpr std::uint8_t ResourceHmu = 0x04;
inline constexpr std::uint8_t ResourcePrf = 0x05;
inline constexpr std::uint8_t ResourceIcl = 0x06;
inline constexpr std::uint8_t ResourceRcl = 0x07;
inline constexpr std::uint8_t CacheRequest = 0x08;
inline constexpr std::uint8_t Request = 0x09;
inline constexpr std::uint8_t Response = 0x0A;
inline constexpr std::uint8_t PathResponse = 0x0B;
inline constexpr std::uint8_t Command = 0x0C;
inline constexpr std::uint8_t CommandStatus = 0x0D;
inline constexpr std::uint8_t Channel = 0x0E;
inline constexpr std::uint8_t Keepalive = 0xFA;
inline constexpr std::uint8_t LinkIdentify = 0xFB;
inline constexpr std::uint8_t LinkClose = 0xFC;
inline constexpr std::uint8_t LinkProof = 0xFD;
inline constexpr std::uint8_t Lrrtt = 0xFE;
inline constexpr std::uint8_t Lrproof = 0xFF;
}  // namespace PacketContext

constexpr bool context_is_valid(std::uint8_t c) { return c <= 0x0E || c >= 0xFA; }
// Name of a valid context byte ("None", "Lrproof", ...); "Invalid" otherwise.
std::string_view packet_context_name(std::uint8_t c);

enum class PacketError : std::uint8_t { TooShort, TooLong, InvalidFlags, InvalidContext, PayloadTooLarge };
std::string_view message(PacketError e);
std::string_view kind_code(PacketError e);

struct Packet {
  bool ifac = false;
  std::uint8_t header_type = 0;  // 0 = header type 1, 1 = header type 2
  bool context_flag = false;
  std::uint8_t transport_type = 0;  // 0 = broadcast, 1 = transport
  DestinationType destination_type = DestinationType::SINGLE;
  PacketType packet_type = PacketType::Data;
  std::uint8_t hops = 0;
  std::optional<Hash16> transport_id;
  DestinationHash destination_hash;
  std::uint8_t context = PacketContext::None;
  Bytes payload;

  ByteSpan data() const { return payload; }
  std::uint8_t flags() const;

  // Hashable part of raw packet bytes: (flags & 0x0F) followed by the bytes
  // from the destination hash on; empty for inputs too short to hold it.
  static Bytes hashable_part(ByteSpan raw);
  static Hash32 hash(ByteSpan raw);
  // The hash of the packet `head` followed by `tail`, without joining them.
  static Hash32 hash(ByteSpan head, ByteSpan tail);
  // Whether the two byte strings have the same hashable part, and so the
  // same hash: a comparison, a fraction of the cost of hashing either.
  static bool same_hashable_part(ByteSpan a, ByteSpan b);
  static Hash16 truncated_hash(ByteSpan raw);

  // A header-type-1 SINGLE broadcast Proof addressed to `destination`.
  static Packet new_proof(const Hash16& destination, ByteSpan data);

  friend bool operator==(const Packet&, const Packet&) = default;
};

// Size packing needs for this record: payload + 22 or + 38.
std::size_t pack_room(const Packet& p);
// Packed size: payload + 19 or + 35.
std::size_t packed_size(const Packet& p);

// packet_pack writes `p` into `out` and returns the bytes written. Fails with
// TooShort when `out` is smaller than pack_room(p) (nothing written) and with
// InvalidFlags for header type 2 without a transport id.
Result<std::size_t, PacketError> packet_pack(const Packet& p, std::span<std::uint8_t> out);
// packet_pack into a fresh buffer of exactly pack_room(p) bytes, trimmed to
// the packed length.
Result<Bytes, PacketError> packet_pack_to_vec(const Packet& p);
// packet_pack into a 500-byte buffer, as senders of fixed-size packets do.
Result<Bytes, PacketError> packet_pack_mtu(const Packet& p);

// packet_unpack parses raw bytes; fails with TooShort or InvalidContext. The
// payload is copied into the record (one allocation).
Result<Packet, PacketError> packet_unpack(ByteSpan raw);

}  // namespace orvim::reticulum

// Resource advertisement: the MessagePack map that offers a resource on a
// link, the resource error texts, the hashes of a resource and the small
// MessagePack subset the resource code reads and writes itself.
//
// Advertisement, a map of 11 entries written in this order (one-character
// str keys):
//
//   "t" uint  transfer size (ciphertext bytes)   "d" uint  data size
//   "n" uint  number of parts                     "h" bin32 resource hash
//   "r" bin4  random hash                         "o" bin32 data hash
//   "i" uint  segment index (1)                   "l" uint  total segments (1)
//   "q" nil|bin request id                        "f" uint  flags
//   "m" bin   first hashmap segment (<= 74 map hashes of 4 bytes)
//
// Flags, bit 0 up: encrypted, compressed, split, is request, is response,
// has metadata.
//
// Reading accepts any key order: a fixmap of 1-15 entries, keys fixstr/str8/
// str16, all eleven keys present, unknown keys skipped. Integers are positive
// fixint or uint8-64, bins bin8/16/32. Values that cannot be skipped (ext,
// str32, array16/32, map16/32) make the advertisement invalid. Sizes and
// counts that do not fit their fields (n, i, l above 32 bits) are refused.
//
// Hashes (SHA-256; "data" includes the metadata prefix):
//   data hash = H(data); resource hash = H(data | random hash);
//   expected proof = H(data | resource hash); map hash = H(part | random)[0..4]
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes.hpp"
#include "reticulum-core/packet/packet.hpp"
#include "reticulum-core/resource/resource_error.hpp"

namespace orvim::reticulum {

inline constexpr std::string_view kTargetResourceIncoming = "deziridaz_uzez::resource::incoming";

// Short names used by the resource code for three of the error variants.
namespace resource_error {
inline constexpr ResourceError InvalidProof = ResourceError::InvalidProof;
inline constexpr ResourceError InvalidRequest = ResourceError::InvalidRequest;
inline constexpr ResourceError TooLarge = ResourceError::TooLarge;
}  // namespace resource_error
// Display text of every variant.
inline std::string_view resource_error_message(ResourceError e) { return message(e); }

inline constexpr std::size_t kMapHashLen = 4;
inline constexpr std::size_t kHashmapSegmentLen = 74;  // map hashes per segment
inline constexpr std::size_t kCollisionGuard = 224;
inline constexpr std::uint64_t kMaxCompressSize = 64ull * 1024 * 1024;

using MapHash = std::array<std::uint8_t, 4>;
using RandomHash4 = std::array<std::uint8_t, 4>;

enum class ResourceStatus : std::uint8_t {
  Advertised = 2,
  Transferring = 3,
  AwaitingProof = 4,
  Assembling = 5,
  Complete = 6,
  Failed = 7,
  Corrupt = 8,
};

namespace resource_flags {
inline constexpr std::uint8_t Encrypted = 0x01;
inline constexpr std::uint8_t Compressed = 0x02;
inline constexpr std::uint8_t Split = 0x04;
inline constexpr std::uint8_t IsRequest = 0x08;
inline constexpr std::uint8_t IsResponse = 0x10;
inline constexpr std::uint8_t HasMetadata = 0x20;
}  // namespace resource_flags

struct ResourceAdvertisement {
  std::uint64_t transfer_size = 0;  // t
  std::uint64_t data_size = 0;      // d
  std::uint32_t part_count = 0;     // n
  Hash32 hash{};                    // h
  RandomHash4 random_hash{};        // r
  Hash32 data_hash{};               // o
  std::uint32_t segment_index = 1;  // i
  std::uint32_t total_segments = 1; // l
  std::optional<Bytes> request_id;  // q
  std::uint64_t flags = 0;          // f
  Bytes hashmap;                    // m

  Bytes pack() const;
  static std::optional<ResourceAdvertisement> unpack(ByteSpan data);
  friend bool operator==(const ResourceAdvertisement&, const ResourceAdvertisement&) = default;
};

MapHash resource_map_hash(ByteSpan part, const RandomHash4& random_hash);

// The MessagePack subset shared by the resource and request code.
namespace mp {
void write_uint(Bytes& out, std::uint64_t v);
void write_bin(Bytes& out, ByteSpan b);
void write_nil(Bytes& out);
void write_f64(Bytes& out, double v);
void write_fixarray(Bytes& out, std::uint8_t count);
void write_fixstr(Bytes& out, std::string_view s);
// Readers consume from `in` and return false (consuming nothing useful) on a
// type mismatch or short input.
bool read_uint(ByteReader& in, std::uint64_t& out);
bool read_bin(ByteReader& in, ByteSpan& out);
// float 32 or float 64, widened to double.
bool read_float(ByteReader& in, double& out);
// Skips one value of any kind except ext, fixext, str32, array16/32 and
// map16/32; `depth` bounds nesting.
bool skip_value(ByteReader& in, int depth = 0);
// Takes the raw bytes of one complete value (any kind the decoder accepts).
bool raw_value(ByteReader& in, ByteSpan& out);
}  // namespace mp

}  // namespace orvim::reticulum

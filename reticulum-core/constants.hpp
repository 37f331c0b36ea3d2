// Wire constants of the mesh protocol core that several modules share.
//
// Sizes are in bytes, times in milliseconds of the host's monotonic node clock
// unless a name says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvim::reticulum {

// Largest packet any interface carries; every packer writes into a buffer of
// this size and interfaces report it as their MTU.
inline constexpr std::size_t kMtu = 500;

// Header sizes: flags + hops + destination hash + context, and the same with a
// 16-byte transport id in front of the destination hash.
inline constexpr std::size_t kHeader1Size = 19;
inline constexpr std::size_t kHeader2Size = 35;
// Room packing demands beyond the payload (three bytes more than the header).
inline constexpr std::size_t kPackRoom1 = 22;
inline constexpr std::size_t kPackRoom2 = 38;

inline constexpr std::size_t kHashLen = 32;            // SHA-256
inline constexpr std::size_t kTruncatedHashLen = 16;   // destination hashes, link ids
inline constexpr std::size_t kNameHashLen = 10;
inline constexpr std::size_t kRandomHashLen = 10;
inline constexpr std::size_t kKeyLen = 32;             // X25519 and Ed25519 keys
inline constexpr std::size_t kPublicKeyBlobLen = 64;
inline constexpr std::size_t kSignatureLen = 64;
inline constexpr std::size_t kRatchetIdLen = 10;

// Hop counts saturate at this value.
inline constexpr std::uint8_t kMaxHopsValue = 255;

// Saturating helpers for node-clock arithmetic: times never wrap.
constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}
constexpr std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
constexpr std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  return (a != 0 && b > UINT64_MAX / a) ? UINT64_MAX : a * b;
}
constexpr std::uint8_t sat_inc(std::uint8_t v) { return v == 255 ? v : static_cast<std::uint8_t>(v + 1); }

}  // namespace orvim::reticulum

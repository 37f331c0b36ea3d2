// Link packets as the floors of the mesh benchmarks send them, done
// directly: a 19-byte link header and its payload, framed as the TCP
// interface frames; an encrypted packet carries a link token of its payload.
// The reader takes the next packet into a buffer of its own, and a packet
// taken in costs its packet hash (`Packet::hash`), as it does a node.
// Nothing is allocated after construction.
#pragma once

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "base/bytes.hpp"
#include "floor_framing.hpp"
#include "reticulum-core/crypto/token.hpp"
#include "reticulum-core/packet/packet.hpp"

namespace orvim::bench {

inline constexpr std::size_t kLinkHeader = 19;

inline std::array<std::uint8_t, kLinkHeader> link_header(std::uint8_t context) {
  std::array<std::uint8_t, kLinkHeader> at{};
  at[0] = 0x0c;
  for (std::size_t i = 0; i < 16; ++i) at[2 + i] = static_cast<std::uint8_t>(0xa0 + i);
  at[18] = context;
  return at;
}

// A packet: the link header and its payload in pieces, framed into `frame`
// and written.
inline bool send_link_packet(int fd, Bytes& frame, std::uint8_t context, ByteSpan a, ByteSpan b = {}) {
  const auto header = link_header(context);
  const ByteSpan pieces[] = {header, a, b};
  return send_framed(fd, pieces, frame);
}

// A packet whose payload is a link token of `payload` under `key` (made in
// `token`, which has room for it).
inline bool send_encrypted(int fd, Bytes& frame, Bytes& token, ByteSpan key, ByteSpan payload,
                           const std::array<std::uint8_t, 16>& iv) {
  auto n = reticulum::token_encrypt(key, iv, payload, token);
  return n && send_link_packet(fd, frame, 0, ByteSpan(token).first(*n));
}

// The next packets on a socket, read as the TCP interface reads them.
class LinkReader {
 public:
  // Room for packets of up to `largest` bytes.
  explicit LinkReader(std::size_t largest) : packet_(reticulum::hdlc_unescape_room(largest)) {}

  // The next packet (a view into the reader's buffer, valid until the next
  // read); empty when the socket closed or failed.
  ByteSpan next(int fd) {
    std::size_t end[1] = {0};
    if (!deframer_.read(fd, packet_, end) || end[0] < kLinkHeader) return {};
    return ByteSpan(packet_).first(end[0]);
  }
  // The next ends.size() packets, one after another into `out` (room for
  // hdlc_unescape_room of their total), the end of each into `ends`.
  bool next_into(int fd, std::span<std::uint8_t> out, std::span<std::size_t> ends) {
    return deframer_.read(fd, out, ends);
  }

 private:
  FloorDeframer deframer_{64 * 1024};
  Bytes packet_;
};

// Packet hash and link decryption of an encrypted packet, into `out`; empty
// when there was no packet or its token does not open.
inline ByteSpan open_link_packet(ByteSpan key, ByteSpan packet, Bytes& out) {
  if (packet.size() < kLinkHeader) return {};
  benchmark::DoNotOptimize(reticulum::Packet::hash(packet));
  const ByteSpan pieces[] = {packet.subspan(kLinkHeader)};
  if (!reticulum::token_pieces_authentic(key, pieces)) return {};
  auto n = reticulum::token_pieces_decrypt(key, pieces, 0, out, [](ByteSpan) {});
  return n ? ByteSpan(out).first(*n) : ByteSpan{};
}

// A distinct IV per packet from a counter: drawing random ones costs the
// real road more, so a floor stays below it.
inline std::array<std::uint8_t, 16> counter_iv(std::uint64_t c, std::uint8_t which) {
  std::array<std::uint8_t, 16> v{};
  for (int i = 0; i < 8; ++i) v[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(c >> (8 * i));
  v[15] = which;
  return v;
}

}  // namespace orvim::bench

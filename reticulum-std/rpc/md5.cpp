/*
 * Computes MD5 digests and HMAC-MD5 tags in one call over a complete buffer. The hash runs a
 * four-word state through the block function, first for whole 64-byte blocks read straight from
 * the input, then for a padded copy of the remainder. The HMAC applies that hash twice, and no
 * state survives between calls.
 */
#include "reticulum-std/rpc/md5.hpp"

#include <bit>
#include <cstring>

namespace orvim::reticulum::std_::rpc {
namespace {

constexpr std::uint32_t kK[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr int kS[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 5, 9,  14, 20, 5, 9,
                        14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                        4, 11, 16, 23, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// Folds one 64-byte block at p into h; the caller guarantees that 64 bytes are readable. Words are
// assembled byte by byte, so the result does not depend on the host's byte order.
void block(std::uint32_t h[4], const std::uint8_t* p) {
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i)
    m[i] = std::uint32_t(p[4 * i]) | std::uint32_t(p[4 * i + 1]) << 8 | std::uint32_t(p[4 * i + 2]) << 16 |
           std::uint32_t(p[4 * i + 3]) << 24;
  std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
  for (int i = 0; i < 64; ++i) {
    std::uint32_t f;
    int g;
    if (i < 16) { f = (b & c) | (~b & d); g = i; }
    else if (i < 32) { f = (d & b) | (~d & c); g = (5 * i + 1) % 16; }
    else if (i < 48) { f = b ^ c ^ d; g = (3 * i + 5) % 16; }
    else { f = c ^ (b | ~d); g = (7 * i) % 16; }
    std::uint32_t t = d;
    d = c;
    c = b;
    b = b + std::rotl(a + f + kK[i] + m[g], kS[i]);
    a = t;
  }
  // Adds to the old state instead of replacing it, so h carries the chain on to the next block.
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
}

}  // namespace

Md5Digest md5(ByteSpan data) {
  std::uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  std::size_t full = data.size() / 64;
  for (std::size_t i = 0; i < full; ++i) block(h, data.data() + 64 * i);
  std::uint8_t tail[128] = {};
  std::size_t rest = data.size() - 64 * full;
  if (rest) std::memcpy(tail, data.data() + 64 * full, rest);
  tail[rest] = 0x80;
  // The padding needs one 0x80 byte and eight length bytes: a rest of 55 fits one block (55 + 9 =
  // 64), a rest of 56 spills into a second.
  std::size_t tlen = rest + 1 + 8 <= 64 ? 64 : 128;
  std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
  for (int i = 0; i < 8; ++i) tail[tlen - 8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bits >> (8 * i));
  block(h, tail);
  if (tlen == 128) block(h, tail + 64);
  Md5Digest out;
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k) out[static_cast<std::size_t>(4 * i + k)] = static_cast<std::uint8_t>(h[i] >> (8 * k));
  return out;
}

Md5Digest hmac_md5(ByteSpan key, ByteSpan data) {
  std::uint8_t k[64] = {};
  // Keys over 64 bytes are replaced by their 16-byte digest; shorter ones stay zero-padded to the
  // block size.
  if (key.size() > 64) {
    auto d = md5(key);
    std::memcpy(k, d.data(), d.size());
  } else if (!key.empty()) {
    std::memcpy(k, key.data(), key.size());
  }
  Bytes inner(64 + data.size());
  for (int i = 0; i < 64; ++i) inner[static_cast<std::size_t>(i)] = k[i] ^ 0x36;
  if (!data.empty()) std::memcpy(inner.data() + 64, data.data(), data.size());
  auto ih = md5(inner);
  // 64 bytes of padded key plus the 16-byte inner digest.
  std::uint8_t outer[80];
  for (int i = 0; i < 64; ++i) outer[i] = k[i] ^ 0x5c;
  std::memcpy(outer + 64, ih.data(), 16);
  return md5(ByteSpan(outer, 80));
}

}  // namespace orvim::reticulum::std_::rpc

// Hashes and MACs: SHA-256, SHA-512 (FIPS 180-4), HMAC (RFC 2104).
#pragma once

#include <array>
#include <cstdint>

#include "base/bytes.hpp"

namespace orvim::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha512Digest = std::array<std::uint8_t, 64>;

Sha256Digest sha256(ByteSpan data);
Sha512Digest sha512(ByteSpan data);
Sha256Digest hmac_sha256(ByteSpan key, ByteSpan data);
Sha512Digest hmac_sha512(ByteSpan key, ByteSpan data);

// Incremental SHA-256 for data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(ByteSpan data);
  Sha256Digest finish();
  // The digest of everything absorbed so far followed by `suffix`; this
  // state is left as it was, so one pass over a long prefix serves several
  // digests that differ only in what follows it.
  Sha256Digest finish_with(ByteSpan suffix) const;

 private:
  void* ctx_;
};

// Incremental HMAC-SHA256 (RFC 2104). Any key length, including empty.
// The context holds key material and is cleansed when released.
class HmacSha256 {
 public:
  explicit HmacSha256(ByteSpan key);
  ~HmacSha256();
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;
  void update(ByteSpan data);
  // Returns the tag; call reset() before reusing the object.
  Sha256Digest finish();
  // Starts a new MAC under the same key, without re-deriving the key pads.
  void reset();

 private:
  void* ctx_;
};

// hmac_sha256_verify compares the HMAC of `data` with `tag` in constant time;
// a tag that is not 32 bytes never matches.
bool hmac_sha256_verify(ByteSpan key, ByteSpan data, ByteSpan tag);

}  // namespace orvim::crypto

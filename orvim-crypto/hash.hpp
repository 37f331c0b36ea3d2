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

 private:
  void* ctx_;
};

}  // namespace orvim::crypto

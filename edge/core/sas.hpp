// Short authentication strings: a few words or digits that two operators
// compare out of band to confirm their edges hold each other's genuine
// Ed25519 keys. Both sides derive the same string whatever the key order.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace orvim::edge::sas {

using Key32 = std::array<std::uint8_t, 32>;

extern const std::array<std::string_view, 2048> kBip39English;

struct SasError {
  enum class Kind : std::uint8_t { WordCount, DigitCount, PeerNotFound };
  Kind kind = Kind::WordCount;
  std::uint64_t count = 0;
  std::string key_id;  // PeerNotFound
  // "peer_sas words must be in 1..=23, got {}",
  // "peer_sas_digits digits must be in 1..=19, got {}",
  // "peer key_id not found in federation directory: {}".
  std::string display() const;
};

// SHA-256 over the 64 key bytes sorted as single byte values, then the
// 25-byte domain tag.
std::array<std::uint8_t, 32> peer_sas_digest(const Key32& a, const Key32& b);
// Words from consecutive 11-bit groups of the digest (1 to 23 words).
Result<std::vector<std::string>, SasError> peer_sas_words(const Key32& a, const Key32& b, std::uint32_t count);
// The first 8 digest bytes (big-endian) modulo 10^count, zero-padded (1 to 19).
Result<std::string, SasError> peer_sas_digits(const Key32& a, const Key32& b, std::uint32_t count);

}  // namespace orvim::edge::sas

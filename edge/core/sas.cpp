// Short authentication string derivation.
#include "edge/core/sas.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "orvim-crypto/hash.hpp"

namespace orvim::edge::sas {

namespace {
// Fixed for the federation: changing it changes every string.
constexpr std::string_view kDomainTag = "orvim-edge/peer-sas/v1...";
// The digest buffer is exactly 64 key bytes plus this tag; a longer tag would write past its 89
// bytes.
static_assert(kDomainTag.size() == 25);
}  // namespace

std::string SasError::display() const {
  switch (kind) {
    case Kind::WordCount:
      return fmt::format("peer_sas words must be in 1..=23, got {}", count);
    case Kind::DigitCount:
      return fmt::format("peer_sas_digits digits must be in 1..=19, got {}", count);
    case Kind::PeerNotFound:
      return fmt::format("peer key_id not found in federation directory: {}", key_id);
  }
  return {};
}

std::array<std::uint8_t, 32> peer_sas_digest(const Key32& a, const Key32& b) {
  std::array<std::uint8_t, 89> buf{};
  std::copy(a.begin(), a.end(), buf.begin());
  std::copy(b.begin(), b.end(), buf.begin() + 32);
  // Sorting both keys' bytes together makes the result the same for (a, b) and (b, a). The tag is
  // added afterwards so that it stays in place.
  std::sort(buf.begin(), buf.begin() + 64);
  std::copy(kDomainTag.begin(), kDomainTag.end(), buf.begin() + 64);
  auto d = crypto::sha256(buf);
  std::array<std::uint8_t, 32> out{};
  std::copy(d.begin(), d.end(), out.begin());
  return out;
}

Result<std::vector<std::string>, SasError> peer_sas_words(const Key32& a, const Key32& b, std::uint32_t count) {
  // 23 words use 253 of the digest's 256 bits; a 24th would read past its end.
  if (count == 0 || count > 23) return unexpected(SasError{SasError::Kind::WordCount, count, {}});
  const auto d = peer_sas_digest(a, b);
  std::vector<std::string> out;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t v = 0;
    // Bits are taken from the high end of each byte. The second word covers bits 11 to 21: the low
    // five of byte 1, then the high six of byte 2. Eleven bits give at most 2047, the list's last
    // index.
    for (std::uint32_t bit = 11 * i; bit < 11 * i + 11; ++bit) {
      v = (v << 1) | ((d[bit / 8] >> (7 - bit % 8)) & 1U);
    }
    out.emplace_back(kBip39English[v]);
  }
  return out;
}

Result<std::string, SasError> peer_sas_digits(const Key32& a, const Key32& b, std::uint32_t count) {
  // 10^19 still fits in 64 bits, while 10^20 would overflow the modulus.
  if (count == 0 || count > 19) return unexpected(SasError{SasError::Kind::DigitCount, count, {}});
  const auto d = peer_sas_digest(a, b);
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | d[i];
  std::uint64_t mod = 1;
  for (std::uint32_t i = 0; i < count; ++i) mod *= 10;
  // The count is also the width: a remainder of 4217 with count 6 gives "004217".
  return fmt::format("{:0{}}", v % mod, count);
}

}  // namespace orvim::edge::sas

// Scope symbol sealing (scope_seal.hpp).
#include "persist/blob/scope_seal.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "orvim-crypto/primitives.hpp"
#include "orvim-crypto/symmetric.hpp"

namespace orvim::persist::blob {
namespace {

// Turns a plaintext symbol into a nonce, ciphertext and tag, and back again. Both directions take
// the same path: hchacha20 derives a subkey from the key and the nonce's first 16 bytes,
// inner_nonce carries the other 8, and aad_of binds the scope. No state is kept between calls, but
// changing the label, a byte order or the nonce split makes symbols sealed earlier fail to open.
constexpr std::string_view kAadLabel = "orvim-scope-blob-v1";

std::uint32_t load_le32(const std::uint8_t* p) {
  // Each byte is widened to 32 bits before its shift, so a top byte of 128 or more never reaches
  // an int's sign bit. Bytes 1, 2, 3, 4 load as 0x04030201.
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

void store_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void quarter(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d) {
  a += b, d ^= a, d = std::rotl(d, 16);
  c += d, b ^= c, b = std::rotl(b, 12);
  a += b, d ^= a, d = std::rotl(d, 8);
  c += d, b ^= c, b = std::rotl(b, 7);
}

// Every field has a fixed width (19 + 32 + 2 + 8 = 61 bytes), so two different scopes cannot yield
// the same bytes. Index 258 is written as 1, 2.
Bytes aad_of(const ScopeAddress& s) {
  Bytes aad(kAadLabel.begin(), kAadLabel.end());
  aad.insert(aad.end(), s.record_id.begin(), s.record_id.end());
  aad.push_back(static_cast<std::uint8_t>(s.symbol_index >> 8));
  aad.push_back(static_cast<std::uint8_t>(s.symbol_index));
  for (int i = 7; i >= 0; --i) aad.push_back(static_cast<std::uint8_t>(s.group_dek_epoch >> (8 * i)));
  return aad;
}

// The inner ChaCha20-Poly1305 nonce: 4 zero bytes then the last 8 of the 24.
std::array<std::uint8_t, 12> inner_nonce(const std::array<std::uint8_t, 24>& n) {
  std::array<std::uint8_t, 12> out{};
  std::copy(n.begin() + 16, n.end(), out.begin() + 4);
  return out;
}

}  // namespace

// Reads 32 key bytes and 16 nonce bytes without checking either length, so the caller must
// guarantee both.
std::array<std::uint8_t, 32> hchacha20(ByteSpan key, ByteSpan nonce16) {
  std::uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) x[4 + i] = load_le32(key.data() + 4 * i);
  for (int i = 0; i < 4; ++i) x[12 + i] = load_le32(nonce16.data() + 4 * i);
  for (int r = 0; r < 10; ++r) {
    quarter(x[0], x[4], x[8], x[12]);
    quarter(x[1], x[5], x[9], x[13]);
    quarter(x[2], x[6], x[10], x[14]);
    quarter(x[3], x[7], x[11], x[15]);
    quarter(x[0], x[5], x[10], x[15]);
    quarter(x[1], x[6], x[11], x[12]);
    quarter(x[2], x[7], x[8], x[13]);
    quarter(x[3], x[4], x[9], x[14]);
  }
  std::array<std::uint8_t, 32> out{};
  // Words 0-3 and 12-15 are taken as they stand; unlike a ChaCha20 block, the starting state is
  // not added back.
  for (int i = 0; i < 4; ++i) store_le32(out.data() + 4 * i, x[i]);
  for (int i = 0; i < 4; ++i) store_le32(out.data() + 16 + 4 * i, x[12 + i]);
  std::memset(x, 0, sizeof x);
  return out;
}

Result<ScopeSymbolSeal, BlobError> seal_scope_symbol(ByteSpan key, const ScopeAddress& scope, ByteSpan plaintext) {
  if (key.size() != 32) return unexpected(BlobError::invalid_argument("scope key must be 32 bytes"));
  auto random = crypto::os_random_bytes(24);
  if (!random) return unexpected(BlobError::backend("scope seal nonce: " + random.error().message()));
  ScopeSymbolSeal out;
  std::copy(random->begin(), random->end(), out.nonce.begin());
  auto subkey = hchacha20(key, ByteSpan(out.nonce.data(), 16));
  const auto n = inner_nonce(out.nonce);
  auto sealed = crypto::chacha20_poly1305_seal(subkey, n, aad_of(scope), plaintext);
  std::fill(subkey.begin(), subkey.end(), 0);
  if (!sealed) return unexpected(BlobError::backend("scope seal: " + sealed.error().message()));
  // The cipher's output is the ciphertext followed by its 16-byte tag; open_scope_symbol joins
  // them in that order again.
  std::copy(sealed->end() - 16, sealed->end(), out.tag.begin());
  out.ciphertext.assign(sealed->begin(), sealed->end() - 16);
  return out;
}

Result<Bytes, BlobError> open_scope_symbol(ByteSpan key, const ScopeAddress& scope, const ScopeSymbolSeal& seal) {
  if (key.size() != 32) return unexpected(BlobError::invalid_argument("scope key must be 32 bytes"));
  auto subkey = hchacha20(key, ByteSpan(seal.nonce.data(), 16));
  Bytes sealed = seal.ciphertext;
  sealed.insert(sealed.end(), seal.tag.begin(), seal.tag.end());
  auto opened = crypto::chacha20_poly1305_open(subkey, inner_nonce(seal.nonce), aad_of(scope), sealed);
  std::fill(subkey.begin(), subkey.end(), 0);
  if (!opened) return unexpected(BlobError::invalid_argument("scope symbol does not open under this key and scope"));
  return std::move(*opened);
}

}  // namespace orvim::persist::blob

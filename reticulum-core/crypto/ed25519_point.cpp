// Ed25519 public-key validity: does a 32-byte string decode to a curve point?
//
// Identities built from received public keys must refuse keys that are not
// points (RFC 8032, section 5.1.3) instead of failing later at every
// verification. The check decodes y, refuses y >= p, computes the candidate
// x = u v^3 (u v^7)^((p-5)/8) with u = y^2 - 1 and v = d y^2 + 1, and accepts
// when v x^2 = +-u, except x = 0 with the sign bit set. Field elements are
// five 51-bit limbs; the check works on public data only, so it need not be
// constant time.
#include <cstdint>

#include "reticulum-core/crypto/identity.hpp"

namespace orvim::reticulum {
namespace {

__extension__ typedef unsigned __int128 u128;
constexpr std::uint64_t kMask51 = (std::uint64_t{1} << 51) - 1;

struct Fe {
  std::uint64_t v[5];
};

void carry(Fe& a) {
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 4; ++i) {
      a.v[i + 1] += a.v[i] >> 51;
      a.v[i] &= kMask51;
    }
    const std::uint64_t c = a.v[4] >> 51;
    a.v[4] &= kMask51;
    a.v[0] += 19 * c;
  }
}

Fe fe_small(std::uint64_t x) { return Fe{{x, 0, 0, 0, 0}}; }

Fe fe_from_bytes(const std::uint8_t* s) {
  std::uint64_t w[4] = {0, 0, 0, 0};
  for (int i = 0; i < 32; ++i) w[i / 8] |= std::uint64_t{s[i]} << (8 * (i % 8));
  w[3] &= 0x7FFFFFFFFFFFFFFFull;
  Fe f;
  f.v[0] = w[0] & kMask51;
  f.v[1] = ((w[0] >> 51) | (w[1] << 13)) & kMask51;
  f.v[2] = ((w[1] >> 38) | (w[2] << 26)) & kMask51;
  f.v[3] = ((w[2] >> 25) | (w[3] << 39)) & kMask51;
  f.v[4] = (w[3] >> 12) & kMask51;
  return f;
}

Fe add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  carry(r);
  return r;
}

Fe sub(const Fe& a, const Fe& b) {
  // a + 2p - b keeps every limb positive for carried inputs.
  static constexpr std::uint64_t k2p[5] = {0xFFFFFFFFFFFDAull, 0xFFFFFFFFFFFFEull, 0xFFFFFFFFFFFFEull,
                                           0xFFFFFFFFFFFFEull, 0xFFFFFFFFFFFFEull};
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + k2p[i] - b.v[i];
  carry(r);
  return r;
}

Fe mul(const Fe& a, const Fe& b) {
  const std::uint64_t* x = a.v;
  const std::uint64_t* y = b.v;
  const std::uint64_t y1 = 19 * y[1], y2 = 19 * y[2], y3 = 19 * y[3], y4 = 19 * y[4];
  u128 r0 = (u128)x[0] * y[0] + (u128)x[1] * y4 + (u128)x[2] * y3 + (u128)x[3] * y2 + (u128)x[4] * y1;
  u128 r1 = (u128)x[0] * y[1] + (u128)x[1] * y[0] + (u128)x[2] * y4 + (u128)x[3] * y3 + (u128)x[4] * y2;
  u128 r2 = (u128)x[0] * y[2] + (u128)x[1] * y[1] + (u128)x[2] * y[0] + (u128)x[3] * y4 + (u128)x[4] * y3;
  u128 r3 = (u128)x[0] * y[3] + (u128)x[1] * y[2] + (u128)x[2] * y[1] + (u128)x[3] * y[0] + (u128)x[4] * y4;
  u128 r4 = (u128)x[0] * y[4] + (u128)x[1] * y[3] + (u128)x[2] * y[2] + (u128)x[3] * y[1] + (u128)x[4] * y[0];
  Fe r;
  r1 += static_cast<std::uint64_t>(r0 >> 51);
  r.v[0] = static_cast<std::uint64_t>(r0) & kMask51;
  r2 += static_cast<std::uint64_t>(r1 >> 51);
  r.v[1] = static_cast<std::uint64_t>(r1) & kMask51;
  r3 += static_cast<std::uint64_t>(r2 >> 51);
  r.v[2] = static_cast<std::uint64_t>(r2) & kMask51;
  r4 += static_cast<std::uint64_t>(r3 >> 51);
  r.v[3] = static_cast<std::uint64_t>(r3) & kMask51;
  const std::uint64_t c = static_cast<std::uint64_t>(r4 >> 51);
  r.v[4] = static_cast<std::uint64_t>(r4) & kMask51;
  r.v[0] += 19 * c;
  carry(r);
  return r;
}

// a^e with e given as 32 little-endian bytes.
Fe pow(const Fe& a, const std::uint8_t* e) {
  Fe r = fe_small(1);
  for (int bit = 255; bit >= 0; --bit) {
    r = mul(r, r);
    if ((e[bit / 8] >> (bit % 8)) & 1) r = mul(r, a);
  }
  return r;
}

// Fully reduced limbs, for comparison.
Fe canonical(Fe a) {
  carry(a);
  for (int round = 0; round < 2; ++round) {
    // Subtract p when a >= p.
    static constexpr std::uint64_t kP[5] = {0x7FFFFFFFFFFEDull, kMask51, kMask51, kMask51, kMask51};
    std::uint64_t t[5];
    std::int64_t borrow = 0;
    for (int i = 0; i < 5; ++i) {
      std::int64_t d = static_cast<std::int64_t>(a.v[i]) - static_cast<std::int64_t>(kP[i]) - borrow;
      borrow = d < 0 ? 1 : 0;
      t[i] = static_cast<std::uint64_t>(d + (borrow << 51));
    }
    if (borrow == 0)
      for (int i = 0; i < 5; ++i) a.v[i] = t[i];
  }
  return a;
}

bool equal(const Fe& a, const Fe& b) {
  const Fe x = canonical(a), y = canonical(b);
  for (int i = 0; i < 5; ++i)
    if (x.v[i] != y.v[i]) return false;
  return true;
}

bool is_zero(const Fe& a) { return equal(a, fe_small(0)); }

// Exponent bytes (little-endian) of p - 2 and (p - 5) / 8.
struct Exponents {
  std::uint8_t p_minus_2[32];
  std::uint8_t p_minus_5_over_8[32];
  Exponents() {
    // p - 2 = 2^255 - 21
    for (auto& b : p_minus_2) b = 0xFF;
    p_minus_2[0] = 0xEB;
    p_minus_2[31] = 0x7F;
    // (p - 5) / 8 = 2^252 - 3
    for (auto& b : p_minus_5_over_8) b = 0xFF;
    p_minus_5_over_8[0] = 0xFD;
    p_minus_5_over_8[31] = 0x0F;
  }
};

struct Constants {
  Exponents e;
  Fe d;
  Constants() {
    // d = -121665 / 121666
    const Fe inv = pow(fe_small(121666), e.p_minus_2);
    d = sub(fe_small(0), mul(fe_small(121665), inv));
  }
};

const Constants& constants() {
  static const Constants c;
  return c;
}

}  // namespace

bool ed25519_public_key_valid(ByteSpan key) {
  if (key.size() != 32) return false;
  const std::uint8_t* s = key.data();
  // Refuse a non-canonical y (y >= p).
  bool all_ff = true;
  for (int i = 1; i < 31; ++i) all_ff = all_ff && s[i] == 0xFF;
  if ((s[31] & 0x7F) == 0x7F && all_ff && s[0] >= 0xED) return false;
  const bool sign = (s[31] & 0x80) != 0;

  const Constants& c = constants();
  const Fe y = fe_from_bytes(s);
  const Fe y2 = mul(y, y);
  const Fe u = sub(y2, fe_small(1));
  const Fe v = add(mul(c.d, y2), fe_small(1));
  const Fe v3 = mul(mul(v, v), v);
  const Fe v7 = mul(mul(v3, v3), v);
  const Fe x = mul(mul(u, v3), pow(mul(u, v7), c.e.p_minus_5_over_8));
  const Fe vx2 = mul(v, mul(x, x));
  if (!equal(vx2, u) && !equal(vx2, sub(fe_small(0), u))) return false;
  if (is_zero(u) && sign) return false;  // x = 0 has no negative form
  return true;
}

}  // namespace orvim::reticulum

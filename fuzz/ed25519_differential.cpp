// Ed25519 verification decisions of libsodium and OpenSSL side by side, and
// ours against the strict rule, on mutated signatures, keys and messages.
//
// A fuzzer rarely finds a valid signature by itself, so every input starts
// from one: a key from a 32-byte seed, a message, and its signature. The rest
// of the input is a list of 3-byte mutations (operation, position, value):
// flip bits of the signature, key or message, put a small-order point (or a
// non-canonical encoding) in place of the key or of R, push S past the group
// order, or build the identity-key signature (R = B, S = 1).
//
// Checks:
//   - verify_ed25519 is an error exactly when the key does not decode (or a
//     length is wrong), and otherwise says what OpenSSL's cofactorless
//     verifier says once S < l is required;
//   - where libsodium and OpenSSL disagree, the case is one of the settled
//     differences: a key or R of small order (libsodium refuses them, our rule
//     does not), or a key that does not decode (our decoder decides first).
#include <openssl/evp.h>
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "orvim-crypto/ed25519.hpp"

namespace {

using orvim::Bytes;
using orvim::ByteSpan;

// Every encoding (both signs of x) of the eight small-order points, then the
// two non-canonical encodings of small-order y values (y = p, y = p + 1).
const char* const kSmallOrder[] = {
    "0100000000000000000000000000000000000000000000000000000000000000",
    "0100000000000000000000000000000000000000000000000000000000000080",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0000000000000000000000000000000000000000000000000000000000000080",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
};
constexpr int kCanonicalSmallOrder = 10;  // the first ten entries
constexpr int kSmallOrderCount = sizeof kSmallOrder / sizeof kSmallOrder[0];

const std::uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                 0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
const char* const kBase = "5866666666666666666666666666666666666666666666666666666666666666";

void from_hex(const char* hex, std::uint8_t* out) {
  for (int i = 0; i < 32; ++i) {
    auto nib = [](char c) { return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
    out[i] = static_cast<std::uint8_t>(nib(hex[2 * i]) << 4 | nib(hex[2 * i + 1]));
  }
}

bool canonical_small_order(const std::uint8_t* p) {
  std::uint8_t e[32];
  for (int i = 0; i < kCanonicalSmallOrder; ++i) {
    from_hex(kSmallOrder[i], e);
    if (std::memcmp(e, p, 32) == 0) return true;
  }
  return false;
}

bool s_reduced(const std::uint8_t* s) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] != kOrder[i]) return s[i] < kOrder[i];
  }
  return false;
}

bool openssl_verifies(const Bytes& pk, const Bytes& msg, const Bytes& sig) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk.data(), pk.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvim::crypto;
  if (size < 33 || sodium_init() < 0) return 0;
  const ByteSpan seed(data, 32);
  const std::size_t msg_len = data[32] % 48;
  if (size < 33 + msg_len) return 0;
  Bytes msg(data + 33, data + 33 + msg_len);
  Bytes pk = *ed25519_public_key(seed);
  Bytes sig = *ed25519_sign(seed, msg);

  for (std::size_t at = 33 + msg_len; at + 3 <= size; at += 3) {
    const std::uint8_t op = data[at] % 8, pos = data[at + 1], val = data[at + 2];
    switch (op) {
      case 0: sig[pos % 64] ^= val; break;
      case 1: pk[pos % 32] ^= val; break;
      case 2:
        if (!msg.empty()) msg[pos % msg.size()] ^= val;
        break;
      case 3: from_hex(kSmallOrder[val % kSmallOrderCount], pk.data()); break;
      case 4: from_hex(kSmallOrder[val % kSmallOrderCount], sig.data()); break;
      case 5: {  // S += l (or S = l when val is odd)
        unsigned carry = 0;
        for (int i = 0; i < 32; ++i) {
          const unsigned s = (val & 1 ? 0u : sig[32 + i]) + kOrder[i] + carry;
          sig[32 + i] = static_cast<std::uint8_t>(s);
          carry = s >> 8;
        }
        break;
      }
      case 6:  // the identity key: R = B, S = small, valid when S = 1
        from_hex(kSmallOrder[0], pk.data());
        from_hex(kBase, sig.data());
        std::memset(sig.data() + 32, 0, 32);
        sig[32] = static_cast<std::uint8_t>(val % 3);
        break;
      default: sig[32 + pos % 32] = val; break;
    }
  }

  const bool ossl = openssl_verifies(pk, msg, sig);
  const bool sodium = crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), pk.data()) == 0;
  const bool decodes = ed25519_point_decodes(pk);
  const auto ours = verify_ed25519(pk, msg, sig);

  if (!decodes) {
    if (ours || ours.error().kind != CryptoErrorKind::InvalidPublicKey) std::abort();
    return 0;  // settled: our decoder decides before either library
  }
  if (!ours) std::abort();
  if (*ours != (ossl && s_reduced(sig.data() + 32))) std::abort();
  if (ossl != sodium) {
    if (sodium) std::abort();  // libsodium never accepts what the cofactorless rule refuses
    if (!canonical_small_order(pk.data()) && !canonical_small_order(sig.data())) std::abort();
  }
  return 0;
}

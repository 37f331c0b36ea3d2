// SHA-256, SHA-512 and HMAC on OpenSSL 3.
//
// The algorithm objects are fetched once per process: fetching by name on
// every call costs more than hashing a short message. The hash functions
// cannot fail on valid input; the only failure OpenSSL can report here is
// memory exhaustion, on which we abort rather than hand back a digest that
// is not one (a zero digest compared against a zero tag would authenticate).
#include "orvim-crypto/hash.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdlib>
#include <cstring>

#include "base/secret.hpp"

namespace orvim::crypto {
namespace {

const EVP_MD* md_sha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  return md;
}
const EVP_MD* md_sha512() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA2-512", nullptr);
  return md;
}

[[noreturn]] void resource_failure() { std::abort(); }

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, ByteSpan data) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  if (md == nullptr || EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N) {
    resource_failure();
  }
  return out;
}

// HMAC (RFC 2104) over two digest states: the inner one has absorbed the
// key XOR ipad, the outer one the key XOR opad. OpenSSL's MAC object looks
// its digest up by name each time it is keyed: a MAC of 64 bytes took
// 1.9 us that way and takes 0.4 us here, and every mesh link packet carries
// one.
template <std::size_t Block>
void hmac_pads(const EVP_MD* md, ByteSpan key, EVP_MD_CTX* inner, EVP_MD_CTX* outer) {
  std::uint8_t k[Block] = {};
  if (key.size() > Block) {
    unsigned int len = 0;
    if (EVP_Digest(key.data(), key.size(), k, &len, md, nullptr) != 1) resource_failure();
  } else if (!key.empty()) {
    std::memcpy(k, key.data(), key.size());
  }
  std::uint8_t pad[Block];
  for (std::size_t i = 0; i < Block; ++i) pad[i] = static_cast<std::uint8_t>(k[i] ^ 0x36);
  bool ok = EVP_DigestInit_ex2(inner, md, nullptr) == 1 && EVP_DigestUpdate(inner, pad, Block) == 1;
  for (std::size_t i = 0; i < Block; ++i) pad[i] = static_cast<std::uint8_t>(k[i] ^ 0x5c);
  ok = ok && EVP_DigestInit_ex2(outer, md, nullptr) == 1 && EVP_DigestUpdate(outer, pad, Block) == 1;
  secure_wipe(k, Block);
  secure_wipe(pad, Block);
  if (!ok) resource_failure();
}

// Ends the MAC: `inner` holds the message, `outer` its pad; both are spent.
template <std::size_t N>
std::array<std::uint8_t, N> hmac_finish(EVP_MD_CTX* inner, EVP_MD_CTX* outer) {
  std::uint8_t ih[N];
  std::array<std::uint8_t, N> out{};
  unsigned int a = 0, b = 0;
  const bool ok = EVP_DigestFinal_ex(inner, ih, &a) == 1 && a == N && EVP_DigestUpdate(outer, ih, N) == 1 &&
                  EVP_DigestFinal_ex(outer, out.data(), &b) == 1 && b == N;
  secure_wipe(ih, N);
  if (!ok) resource_failure();
  return out;
}

template <std::size_t N, std::size_t Block>
std::array<std::uint8_t, N> hmac_once(const EVP_MD* md, ByteSpan key, ByteSpan data) {
  if (md == nullptr) resource_failure();
  EVP_MD_CTX* inner = EVP_MD_CTX_new();
  EVP_MD_CTX* outer = EVP_MD_CTX_new();
  if (inner == nullptr || outer == nullptr) resource_failure();
  hmac_pads<Block>(md, key, inner, outer);
  if (!data.empty() && EVP_DigestUpdate(inner, data.data(), data.size()) != 1) resource_failure();
  auto out = hmac_finish<N>(inner, outer);
  // Freeing a digest context cleanses its state.
  EVP_MD_CTX_free(inner);
  EVP_MD_CTX_free(outer);
  return out;
}

// The incremental MAC: the two keyed pad states, kept for reset(), and the
// running inner state.
struct HmacState {
  EVP_MD_CTX* inner_pad = EVP_MD_CTX_new();
  EVP_MD_CTX* outer_pad = EVP_MD_CTX_new();
  EVP_MD_CTX* running = EVP_MD_CTX_new();
  EVP_MD_CTX* closing = EVP_MD_CTX_new();
  ~HmacState() {
    EVP_MD_CTX_free(inner_pad);
    EVP_MD_CTX_free(outer_pad);
    EVP_MD_CTX_free(running);
    EVP_MD_CTX_free(closing);
  }
};

}  // namespace

Sha256Digest sha256(ByteSpan data) { return digest<32>(md_sha256(), data); }
Sha512Digest sha512(ByteSpan data) { return digest<64>(md_sha512(), data); }
Sha256Digest hmac_sha256(ByteSpan key, ByteSpan data) { return hmac_once<32, 64>(md_sha256(), key, data); }
Sha512Digest hmac_sha512(ByteSpan key, ByteSpan data) { return hmac_once<64, 128>(md_sha512(), key, data); }

bool hmac_sha256_verify(ByteSpan key, ByteSpan data, ByteSpan tag) {
  auto mac = hmac_sha256(key, data);
  const bool ok = ct_equal(mac, tag);
  secure_wipe(mac.data(), mac.size());
  return ok;
}

Sha256::Sha256() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || md_sha256() == nullptr || EVP_DigestInit_ex2(ctx, md_sha256(), nullptr) != 1) {
    resource_failure();
  }
  ctx_ = ctx;
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(ByteSpan data) {
  if (data.empty()) return;
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1) resource_failure();
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len) != 1 || len != 32) resource_failure();
  return out;
}

Sha256Digest Sha256::finish_with(ByteSpan suffix) const {
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  if (copy == nullptr || EVP_MD_CTX_copy_ex(copy, static_cast<EVP_MD_CTX*>(ctx_)) != 1) resource_failure();
  Sha256Digest out{};
  unsigned int len = 0;
  const bool ok = (suffix.empty() || EVP_DigestUpdate(copy, suffix.data(), suffix.size()) == 1) &&
                  EVP_DigestFinal_ex(copy, out.data(), &len) == 1 && len == 32;
  EVP_MD_CTX_free(copy);
  if (!ok) resource_failure();
  return out;
}

HmacSha256::HmacSha256(ByteSpan key) {
  auto* st = new HmacState;
  if (md_sha256() == nullptr || st->inner_pad == nullptr || st->outer_pad == nullptr || st->running == nullptr ||
      st->closing == nullptr) {
    resource_failure();
  }
  hmac_pads<64>(md_sha256(), key, st->inner_pad, st->outer_pad);
  if (EVP_MD_CTX_copy_ex(st->running, st->inner_pad) != 1) resource_failure();
  ctx_ = st;
}

HmacSha256::~HmacSha256() { delete static_cast<HmacState*>(ctx_); }

void HmacSha256::update(ByteSpan data) {
  if (data.empty()) return;
  if (EVP_DigestUpdate(static_cast<HmacState*>(ctx_)->running, data.data(), data.size()) != 1) resource_failure();
}

Sha256Digest HmacSha256::finish() {
  auto* st = static_cast<HmacState*>(ctx_);
  if (EVP_MD_CTX_copy_ex(st->closing, st->outer_pad) != 1) resource_failure();
  return hmac_finish<32>(st->running, st->closing);
}

void HmacSha256::reset() {
  auto* st = static_cast<HmacState*>(ctx_);
  if (EVP_MD_CTX_copy_ex(st->running, st->inner_pad) != 1) resource_failure();
}

}  // namespace orvim::crypto

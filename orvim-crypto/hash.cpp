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
EVP_MAC* mac_hmac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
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

// A non-null pointer for empty inputs: OpenSSL treats a null key as "keep
// the previous key" rather than "empty key".
const std::uint8_t kEmpty[1] = {0};
const std::uint8_t* nonnull(ByteSpan b) { return b.empty() ? kEmpty : b.data(); }

EVP_MAC_CTX* hmac_new(const char* digest_name, ByteSpan key) {
  EVP_MAC* mac = mac_hmac();
  if (mac == nullptr) resource_failure();
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  if (ctx == nullptr) resource_failure();
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest_name), 0),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_init(ctx, nonnull(key), key.size(), params) != 1) resource_failure();
  return ctx;
}

template <std::size_t N>
std::array<std::uint8_t, N> hmac_once(const char* digest_name, ByteSpan key, ByteSpan data) {
  EVP_MAC_CTX* ctx = hmac_new(digest_name, key);
  std::array<std::uint8_t, N> out{};
  std::size_t len = 0;
  const bool ok = EVP_MAC_update(ctx, data.data(), data.size()) == 1 &&
                  EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == N;
  EVP_MAC_CTX_free(ctx);
  if (!ok) resource_failure();
  return out;
}

}  // namespace

Sha256Digest sha256(ByteSpan data) { return digest<32>(md_sha256(), data); }
Sha512Digest sha512(ByteSpan data) { return digest<64>(md_sha512(), data); }
Sha256Digest hmac_sha256(ByteSpan key, ByteSpan data) { return hmac_once<32>("SHA2-256", key, data); }
Sha512Digest hmac_sha512(ByteSpan key, ByteSpan data) { return hmac_once<64>("SHA2-512", key, data); }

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

HmacSha256::HmacSha256(ByteSpan key) : ctx_(hmac_new("SHA2-256", key)) {}

HmacSha256::~HmacSha256() { EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(ctx_)); }

void HmacSha256::update(ByteSpan data) {
  if (data.empty()) return;
  if (EVP_MAC_update(static_cast<EVP_MAC_CTX*>(ctx_), data.data(), data.size()) != 1) resource_failure();
}

Sha256Digest HmacSha256::finish() {
  Sha256Digest out{};
  std::size_t len = 0;
  if (EVP_MAC_final(static_cast<EVP_MAC_CTX*>(ctx_), out.data(), &len, out.size()) != 1 || len != 32) {
    resource_failure();
  }
  return out;
}

void HmacSha256::reset() {
  // A null key makes OpenSSL restart the MAC with the key it already holds.
  if (EVP_MAC_init(static_cast<EVP_MAC_CTX*>(ctx_), nullptr, 0, nullptr) != 1) resource_failure();
}

}  // namespace orvim::crypto

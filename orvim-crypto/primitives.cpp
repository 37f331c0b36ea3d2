// AES-256-GCM, HKDF-SHA256, the gated OS random source and X25519.
//
// OpenSSL 3 does the arithmetic; this file fixes sizes, texts and the RNG
// health gate around it:
//   1. Every gated operation reads `rng_health_state` (acquire) before it
//      touches its arguments, so a refused call reports the refusal and not a
//      length error.
//   2. Secrets (HKDF output, X25519 secrets and shared secrets) live in
//      SecretBytes; OpenSSL contexts are released with their *_free
//      functions, which cleanse the key schedules they hold.
//   3. Decryption never releases plaintext whose tag did not verify: the
//      output buffer is wiped on failure.
#include "orvim-crypto/primitives.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "orvim-crypto/hash.hpp"
#include "orvim-crypto/sodium_init.hpp"

namespace orvim::crypto {
namespace {

constexpr std::uint8_t kRngFailedHealthTest = 2;
constexpr std::size_t kEntropyChunk = 256;  // getentropy's per-call limit

constexpr const char* kDrawRefusal = "OS RNG failed the SP 800-90B startup health-check; refusing to draw";
constexpr const char* kX25519Refusal = "OS RNG failed the SP 800-90B startup health-check; refusing X25519 keygen";
constexpr const char* kGcmKeyInit = "AES-256-GCM key initialization failed";
constexpr const char* kGcmSealFailed = "AES-256-GCM seal failed";
constexpr const char* kGcmOpenFailed = "AES-256-GCM open failed (tag mismatch or malformed ciphertext)";

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const EVP_CIPHER* aes256_gcm_cipher() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return c;
}

bool rng_refuses() { return rng_health_state().load(std::memory_order_acquire) == kRngFailedHealthTest; }

// Fills `out` from getentropy without consulting the gate (callers have).
Result<void, CryptoError> os_fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t n = std::min(kEntropyChunk, out.size() - done);
    if (getentropy(out.data() + done, n) != 0) {
      const int e = errno;
      secure_wipe(out.data(), out.size());
      return unexpected(CryptoError::serialization(fmt::format("OsRng fill: {}", std::generic_category().message(e))));
    }
    done += n;
  }
  return {};
}

// Feeds `n` bytes through the cipher in pieces that fit OpenSSL's int
// lengths. `out` null means the input is associated data.
bool cipher_update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* in, std::size_t n) {
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  while (n > 0) {
    const std::size_t take = std::min(n, kPiece);
    int outl = 0;
    if (EVP_CipherUpdate(ctx, out, &outl, in, static_cast<int>(take)) != 1) return false;
    if (out != nullptr) {
      if (static_cast<std::size_t>(outl) != take) return false;
      out += take;
    }
    in += take;
    n -= take;
  }
  return true;
}

CryptoError gcm_error(bool encrypt, const char* reason) {
  return CryptoError::aes_gcm(encrypt ? "encrypt" : "decrypt", reason);
}

}  // namespace

std::atomic<std::uint8_t>& rng_health_state() {
  static std::atomic<std::uint8_t> state{0};
  return state;
}

// ---------------------------------------------------------------------------
// AES-256-GCM

Result<Bytes, CryptoError> aes256_gcm_seal_aad(ByteSpan key, ByteSpan nonce, ByteSpan aad, ByteSpan plaintext) {
  if (key.size() != kAesGcmKeyLen) return unexpected(gcm_error(true, kGcmKeyInit));
  // A nonce of another length is a caller bug; it is reported with the seal
  // failure text so the set of texts stays closed.
  if (nonce.size() != kAesGcmNonceLen) return unexpected(gcm_error(true, kGcmSealFailed));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  const EVP_CIPHER* cipher = aes256_gcm_cipher();
  if (!ctx || cipher == nullptr || EVP_EncryptInit_ex2(ctx.get(), cipher, key.data(), nonce.data(), nullptr) != 1) {
    ERR_clear_error();
    return unexpected(gcm_error(true, kGcmKeyInit));
  }
  Bytes out(plaintext.size() + kAesGcmTagLen);
  std::uint8_t fin[kAesGcmTagLen];  // GCM's final step writes nothing; never point it at the tag
  int final_len = 0;
  const bool ok = cipher_update(ctx.get(), nullptr, aad.data(), aad.size()) &&
                  cipher_update(ctx.get(), out.data(), plaintext.data(), plaintext.size()) &&
                  EVP_EncryptFinal_ex(ctx.get(), fin, &final_len) == 1 && final_len == 0 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAesGcmTagLen),
                                      out.data() + plaintext.size()) == 1;
  if (!ok) {
    ERR_clear_error();
    OPENSSL_cleanse(out.data(), out.size());
    return unexpected(gcm_error(true, kGcmSealFailed));
  }
  return out;
}

Result<Bytes, CryptoError> aes256_gcm_open_aad(ByteSpan key, ByteSpan nonce, ByteSpan aad, ByteSpan sealed) {
  if (key.size() != kAesGcmKeyLen) return unexpected(gcm_error(false, kGcmKeyInit));
  if (nonce.size() != kAesGcmNonceLen || sealed.size() < kAesGcmTagLen) {
    return unexpected(gcm_error(false, kGcmOpenFailed));
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  const EVP_CIPHER* cipher = aes256_gcm_cipher();
  if (!ctx || cipher == nullptr || EVP_DecryptInit_ex2(ctx.get(), cipher, key.data(), nonce.data(), nullptr) != 1) {
    ERR_clear_error();
    return unexpected(gcm_error(false, kGcmKeyInit));
  }
  const std::size_t ct_len = sealed.size() - kAesGcmTagLen;
  std::uint8_t tag[kAesGcmTagLen];
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(ct_len), sealed.end(), tag);
  Bytes out(ct_len);
  std::uint8_t fin[kAesGcmTagLen];
  int final_len = 0;
  const bool ok =
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAesGcmTagLen), tag) == 1 &&
      cipher_update(ctx.get(), nullptr, aad.data(), aad.size()) &&
      cipher_update(ctx.get(), out.data(), sealed.data(), ct_len) &&
      EVP_DecryptFinal_ex(ctx.get(), fin, &final_len) == 1 && final_len == 0;
  if (!ok) {
    ERR_clear_error();
    OPENSSL_cleanse(out.data(), out.size());
    return unexpected(gcm_error(false, kGcmOpenFailed));
  }
  return out;
}

Result<Bytes, CryptoError> aes256_gcm_seal(ByteSpan key, ByteSpan nonce, ByteSpan plaintext) {
  return aes256_gcm_seal_aad(key, nonce, {}, plaintext);
}

Result<Bytes, CryptoError> aes256_gcm_open(ByteSpan key, ByteSpan nonce, ByteSpan sealed) {
  return aes256_gcm_open_aad(key, nonce, {}, sealed);
}

// ---------------------------------------------------------------------------
// HKDF-SHA256 (RFC 5869), written over HMAC so that no OpenSSL buffer limit
// on salt or info applies: only the output length is bounded.

Result<SecretBytes, CryptoError> hkdf_sha256(ByteSpan ikm, ByteSpan salt, ByteSpan info, std::size_t length) {
  if (length > kHkdfSha256MaxLen) {
    return unexpected(CryptoError::kdf_parameter("hkdf_sha256: invalid number of blocks, too large output"));
  }
  SecretBytes out(length);
  if (length == 0) return out;

  // Extract. An empty salt is HMAC's empty key, which HMAC pads to a block of
  // zeros, the same as RFC 5869's default salt of 32 zero bytes.
  Sha256Digest prk;
  {
    HmacSha256 h(salt);
    h.update(ikm);
    prk = h.finish();
  }
  // Expand: T(i) = HMAC(PRK, T(i-1) ‖ info ‖ i).
  Sha256Digest t{};
  std::size_t done = 0;
  HmacSha256 h(prk);
  for (std::uint8_t i = 1; done < length; ++i) {
    if (i > 1) {
      h.reset();
      h.update(t);
    }
    h.update(info);
    h.update(ByteSpan(&i, 1));
    t = h.finish();
    const std::size_t take = std::min(t.size(), length - done);
    std::copy_n(t.begin(), take, out.data() + done);
    done += take;
  }
  secure_wipe(prk.data(), prk.size());
  secure_wipe(t.data(), t.size());
  return out;
}

// ---------------------------------------------------------------------------
// Gated OS random source

Result<void, CryptoError> os_rng_fill_checked(std::span<std::uint8_t> out) {
  if (rng_refuses()) return unexpected(CryptoError::rng_health_check_failed(kDrawRefusal));
  return os_fill(out);
}

namespace {

Result<void, CryptoError> rand_bytes(std::span<std::uint8_t> out) {
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  for (std::size_t done = 0; done < out.size();) {
    const std::size_t n = std::min(kPiece, out.size() - done);
    if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1) {
      const unsigned long e = ERR_get_error();
      ERR_clear_error();
      secure_wipe(out.data(), out.size());
      char text[256] = "no reason given";
      if (e != 0) ERR_error_string_n(e, text, sizeof text);
      return unexpected(CryptoError::serialization(fmt::format("DRBG fill: {}", text)));
    }
    done += n;
  }
  return {};
}

// Forks seen by this process. A child inherits the forking thread's buffer
// below, bytes its parent will hand out too; the count tells the buffer it
// was copied.
std::atomic<std::uint64_t> g_forks{0};

// Small draws are served from a per-thread block of generator output: one
// generator call costs about as much as a few hundred bytes of its output,
// and a packet path draws a handful of 16-byte IVs per message. Bytes handed
// out are wiped from the block at once, and the rest at thread exit.
struct DrawBlock {
  static constexpr std::size_t kSize = 512;
  std::array<std::uint8_t, kSize> bytes{};
  std::size_t used = kSize;
  std::uint64_t forks = 0;
  ~DrawBlock() { secure_wipe(bytes.data(), bytes.size()); }
};

void count_fork_in_child() { g_forks.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

Result<void, CryptoError> drbg_fill_checked(std::span<std::uint8_t> out) {
  if (rng_refuses()) return unexpected(CryptoError::rng_health_check_failed(kDrawRefusal));
  if (out.size() > DrawBlock::kSize / 4) return rand_bytes(out);
  static const bool fork_hook = [] { return ::pthread_atfork(nullptr, nullptr, count_fork_in_child) == 0; }();
  if (!fork_hook) return rand_bytes(out);
  thread_local DrawBlock block;
  const std::uint64_t forks = g_forks.load(std::memory_order_relaxed);
  if (block.forks != forks || block.used + out.size() > block.bytes.size()) {
    block.used = block.bytes.size();
    block.forks = forks;
    if (auto filled = rand_bytes(block.bytes); !filled) return filled;
    block.used = 0;
  }
  std::uint8_t* from = block.bytes.data() + block.used;
  std::copy_n(from, out.size(), out.data());
  secure_wipe(from, out.size());
  block.used += out.size();
  return {};
}

Result<Bytes, CryptoError> os_random_bytes(std::size_t n) {
  Bytes out(n);
  if (auto r = os_rng_fill_checked(out); !r) return unexpected(std::move(r.error()));
  return out;
}

// ---------------------------------------------------------------------------
// X25519 (RFC 7748) through libsodium, which clamps the scalar at use and
// ignores the top bit of the peer's u, so a secret is kept exactly as drawn.
//
// libsodium reports an all-zero result (a peer key of small order) as a
// failure. All zeros is what RFC 7748 computes, and shared secrets are
// passed on as computed, so that report yields the zeros: no peer key is
// rejected here, and callers that need contributory behaviour check the
// result.

Bytes x25519_public_key(ByteSpan secret) {
  Bytes pub(kX25519Len, 0);
  if (secret.size() != kX25519Len) return pub;
  detail::ensure_sodium();
  if (crypto_scalarmult_curve25519_base(pub.data(), secret.data()) != 0) std::fill(pub.begin(), pub.end(), 0);
  return pub;
}

SecretBytes x25519_shared_secret(ByteSpan secret, ByteSpan peer_public_key) {
  SecretBytes shared(kX25519Len);
  if (secret.size() != kX25519Len || peer_public_key.size() != kX25519Len) return shared;
  detail::ensure_sodium();
  if (crypto_scalarmult_curve25519(shared.data(), secret.data(), peer_public_key.data()) != 0) {
    secure_wipe(shared.data(), shared.size());
  }
  return shared;
}

Result<X25519KeyPair, CryptoError> x25519_generate_keypair() {
  if (rng_refuses()) return unexpected(CryptoError::rng_health_check_failed(kX25519Refusal));
  X25519KeyPair kp;
  kp.secret = SecretBytes(kX25519Len);
  if (auto r = os_fill(kp.secret.span()); !r) return unexpected(std::move(r.error()));
  kp.public_key = x25519_public_key(kp.secret.view());
  return kp;
}

Result<X25519Agreement, CryptoError> x25519_ephemeral_agree(ByteSpan peer_public_key) {
  if (rng_refuses()) return unexpected(CryptoError::rng_health_check_failed(kX25519Refusal));
  if (peer_public_key.size() != kX25519Len) {
    return unexpected(CryptoError::invalid_public_key(
        fmt::format("X25519 public key must be {} bytes, got {}", kX25519Len, peer_public_key.size())));
  }
  SecretBytes secret(kX25519Len);
  if (auto r = os_fill(secret.span()); !r) return unexpected(std::move(r.error()));
  X25519Agreement a;
  a.ephemeral_public_key = x25519_public_key(secret.view());
  a.shared_secret = x25519_shared_secret(secret.view(), peer_public_key);
  return a;
}

}  // namespace orvim::crypto

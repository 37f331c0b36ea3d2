// AES-CBC with PKCS#7 padding and ChaCha20-Poly1305 on OpenSSL 3.
//
// The crypto error type has no variant of its own for these ciphers; their
// failures are reported as SerializationError with a text naming the cipher.
// Callers (the mesh token cipher, MLS) map them to their own errors. An AEAD
// open failure has one text whatever went wrong, and no plaintext is
// released: the output buffer is wiped before it is dropped.
#include "orvim-crypto/symmetric.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace orvim::crypto {
namespace {

constexpr std::size_t kBlock = 16;
constexpr std::size_t kChachaKeyLen = 32;
constexpr std::size_t kChachaNonceLen = 12;
constexpr std::size_t kChachaTagLen = 16;
constexpr const char* kChachaOpenFailed = "ChaCha20-Poly1305 open failed (tag mismatch or malformed ciphertext)";

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Each cipher is fetched from OpenSSL once per process, on the first call, and kept for good, so
// the returned pointer is borrowed and no caller frees it. The static locals are initialised
// thread-safely by the language. Any key length other than 16, 24 or 32 gives null, which
// check_cbc turns into the key length error.
const EVP_CIPHER* cbc_cipher(std::size_t key_len) {
  static EVP_CIPHER* c128 = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
  static EVP_CIPHER* c192 = EVP_CIPHER_fetch(nullptr, "AES-192-CBC", nullptr);
  static EVP_CIPHER* c256 = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  switch (key_len) {
    case 16: return c128;
    case 24: return c192;
    case 32: return c256;
    default: return nullptr;
  }
}

// Fetched once and kept, like the CBC ciphers. Both ChaCha functions test the result for null
// before they initialise a context with it.
const EVP_CIPHER* chacha_cipher() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return c;
}

CryptoError err(std::string text) { return CryptoError::serialization(std::move(text)); }

// Runs n bytes through the cipher in pieces that fit OpenSSL's int lengths,
// adding up the bytes written in `out_len`. `out` null feeds associated data.
bool update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, std::size_t& out_len, const std::uint8_t* in, std::size_t n) {
  // 2^30 is below INT_MAX, so the cast to int further down cannot overflow. An input of 2.5 GiB
  // goes through as pieces of 1, 1 and 0.5 GiB.
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  out_len = 0;
  // Empty input skips the loop and succeeds with out_len 0, so a null data pointer from an empty
  // span never reaches OpenSSL.
  while (n > 0) {
    const std::size_t take = std::min(n, kPiece);
    int outl = 0;
    if (EVP_CipherUpdate(ctx, out == nullptr ? nullptr : out + out_len, &outl, in, static_cast<int>(take)) != 1) {
      return false;
    }
    // OpenSSL reports a count for associated data too, though it writes nothing then. Counting
    // only when there is an output buffer keeps out_len equal to the bytes really written.
    if (out != nullptr) out_len += static_cast<std::size_t>(outl);
    in += take;
    n -= take;
  }
  return true;
}

// Shared by the one-shot and streaming forms, so both refuse the same inputs with the same texts.
// The key is checked before the IV: when both lengths are wrong, the key is the one reported.
Result<void, CryptoError> check_cbc(ByteSpan key, ByteSpan iv) {
  if (cbc_cipher(key.size()) == nullptr)
    return unexpected(err(fmt::format("AES-CBC key must be 16, 24 or 32 bytes, got {}", key.size())));
  if (iv.size() != kBlock) return unexpected(err(fmt::format("AES-CBC IV must be 16 bytes, got {}", iv.size())));
  return {};
}

Result<Bytes, CryptoError> cbc(bool encrypt, ByteSpan key, ByteSpan iv, ByteSpan input) {
  if (auto r = check_cbc(key, iv); !r) return unexpected(std::move(r.error()));
  const EVP_CIPHER* cipher = cbc_cipher(key.size());
  if (!encrypt && (input.empty() || input.size() % kBlock != 0)) {
    return unexpected(
        err(fmt::format("AES-CBC ciphertext length must be a non-zero multiple of 16, got {}", input.size())));
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), iv.data(), encrypt ? 1 : 0, nullptr) != 1) {
    ERR_clear_error();
    return unexpected(err("AES-CBC key initialization failed"));
  }
  // One spare block covers the padding: 16 plaintext bytes become 32, and 17 also become 32. The
  // buffer is cut to the real length after the final step.
  Bytes out(input.size() + kBlock);
  std::size_t n = 0;
  int fin = 0;
  const bool ok = update(ctx.get(), out.data(), n, input.data(), input.size()) &&
                  EVP_CipherFinal_ex(ctx.get(), out.data() + n, &fin) == 1;
  // A failed decryption has already written plaintext for the earlier blocks into the buffer,
  // hence the wipe. The error queue is per thread, so it is cleared to keep a stale entry from
  // being read by a later OpenSSL user on this thread.
  if (!ok) {
    ERR_clear_error();
    OPENSSL_cleanse(out.data(), out.size());
    return unexpected(err(encrypt ? "AES-CBC encryption failed" : "AES-CBC decryption failed (bad padding)"));
  }
  // Decrypting 32 bytes that hold a 17-byte message gives n = 16 from the update and fin = 1 from
  // the final step, so the result is 17 bytes long.
  out.resize(n + static_cast<std::size_t>(fin));
  return out;
}

Result<void, CryptoError> chacha_check(ByteSpan key, ByteSpan nonce) {
  if (key.size() != kChachaKeyLen) {
    return unexpected(err(fmt::format("ChaCha20-Poly1305 key must be 32 bytes, got {}", key.size())));
  }
  if (nonce.size() != kChachaNonceLen) {
    return unexpected(err(fmt::format("ChaCha20-Poly1305 nonce must be 12 bytes, got {}", nonce.size())));
  }
  return {};
}

}  // namespace

// The context is a raw pointer because AesCbc stores it as void*. On success the new object takes
// ownership; on failure it is freed here, which is a no-op for null.
Result<AesCbc, CryptoError> AesCbc::start(bool encrypt, ByteSpan key, ByteSpan iv) {
  if (auto r = check_cbc(key, iv); !r) return unexpected(std::move(r.error()));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr || EVP_CipherInit_ex2(ctx, cbc_cipher(key.size()), key.data(), iv.data(), encrypt ? 1 : 0, nullptr) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    ERR_clear_error();
    return unexpected(err("AES-CBC key initialization failed"));
  }
  return AesCbc(ctx, encrypt);
}

Result<Bytes, CryptoError> aes_cbc_encrypt(ByteSpan key, ByteSpan iv, ByteSpan plaintext) {
  return cbc(true, key, iv, plaintext);
}

Result<Bytes, CryptoError> aes_cbc_decrypt(ByteSpan key, ByteSpan iv, ByteSpan ciphertext) {
  return cbc(false, key, iv, ciphertext);
}

Result<AesCbc, CryptoError> AesCbc::encryptor(ByteSpan key, ByteSpan iv) { return start(true, key, iv); }
Result<AesCbc, CryptoError> AesCbc::decryptor(ByteSpan key, ByteSpan iv) { return start(false, key, iv); }

// The source is left with a null context. Its update and finish then answer that the stream is
// finished, and its destructor frees nothing, so the context has one owner at a time.
AesCbc::AesCbc(AesCbc&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)),
      pending_(other.pending_),
      total_in_(other.total_in_),
      encrypt_(other.encrypt_) {}

AesCbc& AesCbc::operator=(AesCbc&& other) noexcept {
  // Without this test a self-assignment would free the very context it is about to keep.
  if (this != &other) {
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_));
    ctx_ = std::exchange(other.ctx_, nullptr);
    pending_ = other.pending_;
    total_in_ = other.total_in_;
    encrypt_ = other.encrypt_;
  }
  return *this;
}

// The context holds the expanded key; OpenSSL cleanses it when freed.
AesCbc::~AesCbc() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

Result<std::size_t, CryptoError> AesCbc::update(ByteSpan in, std::span<std::uint8_t> out) {
  if (ctx_ == nullptr) return unexpected(err("AES-CBC stream already finished"));
  // Checked before any byte is fed, so a call refused for its buffer leaves the cipher state and
  // both counters as they were, and can be repeated with a larger buffer.
  if (out.size() < update_bound(in.size())) return unexpected(err("AES-CBC output buffer too small"));
  std::size_t n = 0;
  // The qualified name is needed: inside the class, plain update would find this member and not
  // the free helper.
  if (!crypto::update(static_cast<EVP_CIPHER_CTX*>(ctx_), out.data(), n, in.data(), in.size())) {
    ERR_clear_error();
    return unexpected(err(encrypt_ ? "AES-CBC encryption failed" : "AES-CBC decryption failed (bad padding)"));
  }
  total_in_ += in.size();
  // An encryptor fed 5 bytes writes none and has 5 pending; 27 more complete two blocks and bring
  // it back to 0. A decryptor fed 16 bytes writes none and has 16 pending, because that block may
  // carry the padding.
  pending_ = pending_ + in.size() - n;
  return n;
}

Result<std::size_t, CryptoError> AesCbc::finish(std::span<std::uint8_t> out) {
  if (ctx_ == nullptr) return unexpected(err("AES-CBC stream already finished"));
  // Ownership leaves the object before any check, so every return below frees the context and
  // leaves the stream spent, also when the output buffer is refused as too small.
  CipherCtx ctx(static_cast<EVP_CIPHER_CTX*>(std::exchange(ctx_, nullptr)));
  // A stream learns its total length only at the end, so the test that the one-shot form makes
  // first is made here.
  if (!encrypt_ && (total_in_ == 0 || total_in_ % kBlock != 0)) {
    return unexpected(
        err(fmt::format("AES-CBC ciphertext length must be a non-zero multiple of 16, got {}", total_in_)));
  }
  if (out.size() < kBlock) return unexpected(err("AES-CBC output buffer too small"));
  int fin = 0;
  if (EVP_CipherFinal_ex(ctx.get(), out.data(), &fin) != 1) {
    ERR_clear_error();
    // Only the last block is wiped. Blocks written by earlier updates are already in the caller's
    // buffer, so a caller should treat them as provisional until finish succeeds.
    OPENSSL_cleanse(out.data(), kBlock);
    return unexpected(err(encrypt_ ? "AES-CBC encryption failed" : "AES-CBC decryption failed (bad padding)"));
  }
  pending_ = 0;
  return static_cast<std::size_t>(fin);
}

Result<Bytes, CryptoError> chacha20_poly1305_seal(ByteSpan key, ByteSpan nonce, ByteSpan aad, ByteSpan plaintext) {
  if (auto r = chacha_check(key, nonce); !r) return unexpected(std::move(r.error()));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  const EVP_CIPHER* cipher = chacha_cipher();
  if (!ctx || cipher == nullptr || EVP_EncryptInit_ex2(ctx.get(), cipher, key.data(), nonce.data(), nullptr) != 1) {
    ERR_clear_error();
    return unexpected(err("ChaCha20-Poly1305 key initialization failed"));
  }
  Bytes out(plaintext.size() + kChachaTagLen);
  std::uint8_t fin_buf[kBlock];
  std::size_t n = 0, ignored = 0;
  int fin = 0;
  // The order is fixed by the AEAD interface: associated data, then plaintext, then the final
  // step, and only then can the tag be read. A stream cipher writes as many bytes as it takes in
  // and has nothing left at the end, so n must equal the plaintext length and fin must be 0.
  const bool ok = update(ctx.get(), nullptr, ignored, aad.data(), aad.size()) &&
                  update(ctx.get(), out.data(), n, plaintext.data(), plaintext.size()) && n == plaintext.size() &&
                  EVP_EncryptFinal_ex(ctx.get(), fin_buf, &fin) == 1 && fin == 0 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kChachaTagLen),
                                      out.data() + plaintext.size()) == 1;
  if (!ok) {
    ERR_clear_error();
    OPENSSL_cleanse(out.data(), out.size());
    return unexpected(err("ChaCha20-Poly1305 seal failed"));
  }
  return out;
}

Result<Bytes, CryptoError> chacha20_poly1305_open(ByteSpan key, ByteSpan nonce, ByteSpan aad, ByteSpan sealed) {
  if (auto r = chacha_check(key, nonce); !r) return unexpected(std::move(r.error()));
  // Without this test the subtraction below would wrap around for an input shorter than the tag.
  if (sealed.size() < kChachaTagLen) return unexpected(err(kChachaOpenFailed));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  const EVP_CIPHER* cipher = chacha_cipher();
  if (!ctx || cipher == nullptr || EVP_DecryptInit_ex2(ctx.get(), cipher, key.data(), nonce.data(), nullptr) != 1) {
    ERR_clear_error();
    return unexpected(err("ChaCha20-Poly1305 key initialization failed"));
  }
  // A 20-byte input splits into 4 bytes of ciphertext and the tag in bytes 4 to 19. The tag is
  // copied to a local array because the ctrl call takes a non-const pointer.
  const std::size_t ct_len = sealed.size() - kChachaTagLen;
  std::uint8_t tag[kChachaTagLen];
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(ct_len), sealed.end(), tag);
  Bytes out(ct_len);
  std::uint8_t fin_buf[kBlock];
  std::size_t n = 0, ignored = 0;
  int fin = 0;
  // The expected tag is set first and compared in the final step. The update writes plaintext to
  // the buffer before that comparison, which is why a failure must wipe it.
  const bool ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kChachaTagLen), tag) == 1 &&
                  update(ctx.get(), nullptr, ignored, aad.data(), aad.size()) &&
                  update(ctx.get(), out.data(), n, sealed.data(), ct_len) && n == ct_len &&
                  EVP_DecryptFinal_ex(ctx.get(), fin_buf, &fin) == 1 && fin == 0;
  if (!ok) {
    ERR_clear_error();
    OPENSSL_cleanse(out.data(), out.size());
    return unexpected(err(kChachaOpenFailed));
  }
  return out;
}

}  // namespace orvim::crypto

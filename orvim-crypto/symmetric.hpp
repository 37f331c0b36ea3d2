// Further symmetric primitives wrapped from OpenSSL: AES-256-CBC with PKCS#7
// padding and ChaCha20-Poly1305 (RFC 8439).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "orvim-crypto/crypto_error.hpp"

namespace orvim::crypto {

// AES-CBC with PKCS#7 padding; the key is 16, 24 or 32 bytes (AES-128/192/
// 256), the IV 16. Decryption refuses bad lengths and bad padding. Failures
// are SerializationError values whose text names the cipher.
Result<Bytes, CryptoError> aes_cbc_encrypt(ByteSpan key, ByteSpan iv, ByteSpan plaintext);
Result<Bytes, CryptoError> aes_cbc_decrypt(ByteSpan key, ByteSpan iv, ByteSpan ciphertext);

// AES-CBC with PKCS#7 padding over input that arrives in pieces, written
// straight into the caller's buffer: a megabyte message is then neither
// gathered into one piece first nor copied out of a temporary. The same
// keys, IVs, texts and failures as the one-shot functions above.
class AesCbc {
 public:
  static Result<AesCbc, CryptoError> encryptor(ByteSpan key, ByteSpan iv);
  static Result<AesCbc, CryptoError> decryptor(ByteSpan key, ByteSpan iv);
  AesCbc(AesCbc&& other) noexcept;
  AesCbc& operator=(AesCbc&& other) noexcept;
  AesCbc(const AesCbc&) = delete;
  AesCbc& operator=(const AesCbc&) = delete;
  ~AesCbc();

  // The most bytes the next update over `n` input bytes can write: the whole
  // blocks of the input not yet written out.
  std::size_t update_bound(std::size_t n) const { return ((pending_ + n) / 16) * 16; }
  // Feeds `in` and writes the blocks it completes to `out` (which must hold
  // update_bound(in.size()) bytes); the number written. A decryptor keeps
  // the last block back until finish, since it carries the padding.
  Result<std::size_t, CryptoError> update(ByteSpan in, std::span<std::uint8_t> out);
  // Writes the last block (encryption: the padded block, 16 bytes;
  // decryption: the data before the padding, 0-15 bytes) into `out`, which
  // must hold 16 bytes. Decryption refuses a total that is not a non-zero
  // multiple of 16 and bad padding. The object is spent afterwards.
  Result<std::size_t, CryptoError> finish(std::span<std::uint8_t> out);

 private:
  static Result<AesCbc, CryptoError> start(bool encrypt, ByteSpan key, ByteSpan iv);
  AesCbc(void* ctx, bool encrypt) : ctx_(ctx), encrypt_(encrypt) {}
  void* ctx_ = nullptr;
  std::size_t pending_ = 0;  // bytes taken in but not yet written out
  std::size_t total_in_ = 0;
  bool encrypt_ = true;
};

// ChaCha20-Poly1305: 32-byte key, 12-byte nonce; output ciphertext ‖ 16-byte tag.
// Any open failure gives the one text "ChaCha20-Poly1305 open failed (tag
// mismatch or malformed ciphertext)" and releases no plaintext.
Result<Bytes, CryptoError> chacha20_poly1305_seal(ByteSpan key, ByteSpan nonce, ByteSpan aad, ByteSpan plaintext);
Result<Bytes, CryptoError> chacha20_poly1305_open(ByteSpan key, ByteSpan nonce, ByteSpan aad, ByteSpan sealed);

}  // namespace orvim::crypto

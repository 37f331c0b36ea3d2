// Further symmetric primitives wrapped from OpenSSL: AES-256-CBC with PKCS#7
// padding and ChaCha20-Poly1305 (RFC 8439).
#pragma once

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "orvim-crypto/crypto_error.hpp"

namespace orvim::crypto {

// AES-CBC with PKCS#7 padding; the key is 16, 24 or 32 bytes (AES-128/192/
// 256), the IV 16. Decryption refuses bad lengths and bad padding. Failures
// are SerializationError values whose text names the cipher.
Result<Bytes, CryptoError> aes_cbc_encrypt(ByteSpan key, ByteSpan iv, ByteSpan plaintext);
Result<Bytes, CryptoError> aes_cbc_decrypt(ByteSpan key, ByteSpan iv, ByteSpan ciphertext);

// ChaCha20-Poly1305: 32-byte key, 12-byte nonce; output ciphertext ‖ 16-byte tag.
// Any open failure gives the one text "ChaCha20-Poly1305 open failed (tag
// mismatch or malformed ciphertext)" and releases no plaintext.
Result<Bytes, CryptoError> chacha20_poly1305_seal(ByteSpan key, ByteSpan nonce, ByteSpan aad, ByteSpan plaintext);
Result<Bytes, CryptoError> chacha20_poly1305_open(ByteSpan key, ByteSpan nonce, ByteSpan aad, ByteSpan sealed);

}  // namespace orvim::crypto

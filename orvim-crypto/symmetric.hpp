// Further symmetric primitives wrapped from OpenSSL: AES-256-CBC with PKCS#7
// padding and ChaCha20-Poly1305 (RFC 8439).
#pragma once

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "orvim-crypto/crypto_error.hpp"

namespace orvim::crypto {

// AES-CBC with PKCS#7 padding; the key is 16 (AES-128) or 32 (AES-256)
// bytes, the IV 16. Decryption refuses bad lengths and bad padding.
Result<Bytes, CryptoError> aes_cbc_encrypt(ByteSpan key, ByteSpan iv, ByteSpan plaintext);
Result<Bytes, CryptoError> aes_cbc_decrypt(ByteSpan key, ByteSpan iv, ByteSpan ciphertext);

// ChaCha20-Poly1305: 32-byte key, 12-byte nonce; output ciphertext ‖ 16-byte tag.
Result<Bytes, CryptoError> chacha20_poly1305_seal(ByteSpan key, ByteSpan nonce, ByteSpan aad, ByteSpan plaintext);
Result<Bytes, CryptoError> chacha20_poly1305_open(ByteSpan key, ByteSpan nonce, ByteSpan aad, ByteSpan sealed);

}  // namespace orvim::crypto

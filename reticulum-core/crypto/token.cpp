// Token encryption and decryption; see token.hpp.
#include "reticulum-core/crypto/token.hpp"

#include <cstring>

#include "base/secret.hpp"
#include "orvim-crypto/hash.hpp"
#include "orvim-crypto/symmetric.hpp"

namespace orvim::reticulum {

std::string_view message(TokenError e) {
  switch (e) {
    case TokenError::InvalidKeyLength: return "invalid token key length";
    case TokenError::InvalidIvLength: return "invalid token IV length";
    case TokenError::BufferTooSmall: return "token output buffer too small";
    case TokenError::TooShort: return "token too short";
    case TokenError::TagMismatch: return "token authentication failed";
    case TokenError::InvalidCiphertext: return "invalid token ciphertext length";
    case TokenError::InvalidPadding: return "invalid token padding";
    case TokenError::CipherFailure: return "token cipher failure";
  }
  return "token cipher failure";
}

std::string_view kind_code(TokenError e) {
  switch (e) {
    case TokenError::InvalidKeyLength: return "invalid_key_length";
    case TokenError::InvalidIvLength: return "invalid_iv_length";
    case TokenError::BufferTooSmall: return "buffer_too_small";
    case TokenError::TooShort: return "too_short";
    case TokenError::TagMismatch: return "tag_mismatch";
    case TokenError::InvalidCiphertext: return "invalid_ciphertext";
    case TokenError::InvalidPadding: return "invalid_padding";
    case TokenError::CipherFailure: return "cipher_failure";
  }
  return "cipher_failure";
}

Result<std::size_t, TokenError> token_encrypt(ByteSpan key, ByteSpan iv, ByteSpan plaintext,
                                              std::span<std::uint8_t> out) {
  if (key.size() != kTokenKeyLen) return unexpected(TokenError::InvalidKeyLength);
  if (iv.size() != kTokenIvLen) return unexpected(TokenError::InvalidIvLength);
  const std::size_t total = token_length(plaintext.size());
  if (out.size() < (plaintext.size() / 16) * 16 + 64) return unexpected(TokenError::BufferTooSmall);
  auto ct = crypto::aes_cbc_encrypt(key.subspan(32, 32), iv, plaintext);
  if (!ct || ct->size() != total - kTokenIvLen - kTokenTagLen) return unexpected(TokenError::CipherFailure);
  // Whole copies: a resource encrypts megabytes in one token.
  std::size_t o = 0;
  std::memcpy(out.data(), iv.data(), iv.size());
  o += iv.size();
  if (!ct->empty()) std::memcpy(out.data() + o, ct->data(), ct->size());
  o += ct->size();
  const auto tag = crypto::hmac_sha256(key.first(32), ByteSpan(out.data(), o));
  std::memcpy(out.data() + o, tag.data(), tag.size());
  o += tag.size();
  return o;
}

Result<Bytes, TokenError> token_encrypt_vec(ByteSpan key, ByteSpan iv, ByteSpan plaintext) {
  Bytes out(token_length(plaintext.size()));
  auto n = token_encrypt(key, iv, plaintext, out);
  if (!n) return unexpected(n.error());
  out.resize(*n);
  return out;
}

Result<Bytes, TokenError> token_decrypt(ByteSpan key, ByteSpan token) {
  if (key.size() != kTokenKeyLen) return unexpected(TokenError::InvalidKeyLength);
  if (token.size() < kTokenMinLen) return unexpected(TokenError::TooShort);
  const std::size_t body = token.size() - kTokenTagLen;
  const auto tag = crypto::hmac_sha256(key.first(32), token.first(body));
  if (!ct_equal(tag, token.subspan(body))) return unexpected(TokenError::TagMismatch);
  const ByteSpan ct = token.subspan(kTokenIvLen, body - kTokenIvLen);
  if (ct.empty() || ct.size() % 16 != 0) return unexpected(TokenError::InvalidCiphertext);
  auto pt = crypto::aes_cbc_decrypt(key.subspan(32, 32), token.first(kTokenIvLen), ct);
  if (!pt) return unexpected(TokenError::InvalidPadding);
  return std::move(*pt);
}

}  // namespace orvim::reticulum

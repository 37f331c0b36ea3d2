// The token: authenticated symmetric encryption used by links, resources and
// packets encrypted to a single destination.
//
//   | IV (16) | AES-256-CBC(PKCS#7(plaintext)) (16 x (n/16 + 1)) | HMAC-SHA256 tag (32) |
//
// Token key (64 bytes): bytes 0-31 the HMAC key, bytes 32-63 the AES key.
// The tag covers IV and ciphertext and is checked, in constant time, before
// any decryption work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <array>
#include <atomic>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "orvim-crypto/hash.hpp"
#include "orvim-crypto/symmetric.hpp"

namespace orvim::reticulum {

inline constexpr std::size_t kTokenKeyLen = 64;
inline constexpr std::size_t kTokenIvLen = 16;
inline constexpr std::size_t kTokenTagLen = 32;
inline constexpr std::size_t kTokenMinLen = 64;

enum class TokenError : std::uint8_t {
  InvalidKeyLength,   // key not 64 bytes
  InvalidIvLength,    // IV not 16 bytes
  BufferTooSmall,     // output shorter than (n rounded down to 16) + 64
  TooShort,           // token under 64 bytes
  TagMismatch,
  InvalidCiphertext,  // ciphertext not a non-zero multiple of 16
  InvalidPadding,
  CipherFailure,
};
std::string_view message(TokenError e);
std::string_view kind_code(TokenError e);

// Token length for an n-byte plaintext: 48 + 16 x (n/16 + 1).
constexpr std::size_t token_length(std::size_t n) { return 48 + 16 * (n / 16 + 1); }

// token_encrypt writes the token for `plaintext` into `out` and returns its
// length. `iv` must be 16 fresh bytes from a secure random source.
Result<std::size_t, TokenError> token_encrypt(ByteSpan key, ByteSpan iv, ByteSpan plaintext,
                                              std::span<std::uint8_t> out);
// token_encrypt into a fresh, exactly sized buffer.
Result<Bytes, TokenError> token_encrypt_vec(ByteSpan key, ByteSpan iv, ByteSpan plaintext);
// token_decrypt checks the tag, decrypts and strips the padding; nothing of
// the plaintext is returned on failure.
Result<Bytes, TokenError> token_decrypt(ByteSpan key, ByteSpan token);

// A token in two steps, for large plaintexts: token_encrypt_body writes IV
// and ciphertext of the concatenated `pieces` into `out` (which must hold
// token_length of their total) without gathering them first, and returns
// the token length; token_seal then writes the tag into the last 32 bytes
// of `token`. Between the two, the ciphertext may be read (hashed) by
// others while the tag is computed.
Result<std::size_t, TokenError> token_encrypt_body(ByteSpan key, ByteSpan iv, std::span<const ByteSpan> pieces,
                                                   std::span<std::uint8_t> out);
void token_seal(ByteSpan key, std::span<std::uint8_t> token);

// The same two steps side by side: token_encrypt_body publishes in `ready`
// how many leading bytes of `out` are final as it goes (IV and ciphertext
// so far; at the end the token length less the tag, or kProgressFailed),
// and token_seal_following computes the tag over them as they become
// final. false when the encryption failed (no tag is written then).
Result<std::size_t, TokenError> token_encrypt_body(ByteSpan key, ByteSpan iv, std::span<const ByteSpan> pieces,
                                                   std::span<std::uint8_t> out, std::atomic<std::size_t>& ready);
bool token_seal_following(ByteSpan key, std::span<std::uint8_t> token, const std::atomic<std::size_t>& ready);

// A token received in pieces (the parts of a resource), checked and
// decrypted in two passes that a caller may run side by side. Plaintext
// from token_pieces_decrypt must be dropped unless token_pieces_authentic
// accepts the same pieces: the decryption does not look at the tag.
// Both refuse what token_decrypt refuses, with the same errors.
Result<void, TokenError> token_pieces_authentic(ByteSpan key, std::span<const ByteSpan> pieces);
// Decrypts into `out` (at least the token length - 48 bytes), leaving out
// the first `skip` bytes of plaintext, and hands each run of what it keeps
// to `consume` in order as soon as it is written, so a hash over the
// plaintext reads it while it is still in cache. The work does not depend
// on whether the padding turns out valid (the last block aside), so its
// timing tells nothing about it. Returns the whole plaintext length,
// skipped bytes included (the bytes kept: the excess over `skip`).
Result<std::size_t, TokenError> token_pieces_decrypt(ByteSpan key, std::span<const ByteSpan> pieces, std::size_t skip,
                                                     std::span<std::uint8_t> out,
                                                     const std::function<void(ByteSpan)>& consume);

// Opens a token that arrives in pieces, in order, while it arrives: each
// piece is run through the tag and the cipher as it is fed, so little is
// left once the last one is in. Decrypted bytes, less the first `skip`,
// collect in plaintext() and each run of them goes to `consume` as it is
// written. The tag is known only at the end: nothing decrypted may be used
// unless finish succeeds. finish refuses what token_decrypt refuses, with
// the same errors in the same order, and returns the whole plaintext
// length (skipped bytes included).
class TokenReader {
 public:
  TokenReader(ByteSpan key, std::size_t skip, std::size_t expected_len, std::function<void(ByteSpan)> consume);
  ~TokenReader();
  TokenReader(const TokenReader&) = delete;
  TokenReader& operator=(const TokenReader&) = delete;

  void feed(ByteSpan piece);
  Result<std::size_t, TokenError> finish();
  Bytes& plaintext() { return plain_; }

 private:
  void absorb(ByteSpan run);  // bytes known not to be the tag
  void decrypt(ByteSpan run);

  std::array<std::uint8_t, 32> aes_key_{};
  std::optional<crypto::HmacSha256> mac_;
  std::optional<crypto::AesCbc> aes_;
  std::array<std::uint8_t, kTokenIvLen> iv_{};
  std::array<std::uint8_t, kTokenTagLen> tail_{};  // the last bytes fed: the tag, once all are in
  std::size_t tail_len_ = 0;
  std::size_t absorbed_ = 0;
  std::size_t produced_ = 0;  // plaintext out of the cipher, skipped bytes included
  std::size_t skip_ = 0;
  Bytes plain_;
  std::function<void(ByteSpan)> consume_;
  bool key_ok_ = true;
  bool failed_ = false;
};

}  // namespace orvim::reticulum

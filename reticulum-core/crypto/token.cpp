// Token encryption and decryption; see token.hpp.
#include "reticulum-core/crypto/token.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/secret.hpp"
#include "orvim-crypto/hash.hpp"
#include "orvim-crypto/symmetric.hpp"
#include "reticulum-core/tasks.hpp"

namespace orvim::reticulum {

// Writes and opens tokens made of an IV, AES-CBC ciphertext and an HMAC tag over both. The
// encrypting calls share encrypt_body, which leaves the last 32 bytes free for token_seal, or for
// token_seal_following, which hashes behind a running encryption by reading its published
// progress. For opening, token_decrypt takes a whole token and checks the tag first, the
// token_pieces functions check and decrypt in separate passes, and TokenReader does both while
// bytes arrive. The latter two give out plaintext before the tag is known to match, so callers
// must drop it on failure.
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

// The return after the switch serves values outside the enumerators, such as one made by a cast. A
// new enumerator needs a case here and in message.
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
  const ByteSpan pieces[] = {plaintext};
  auto n = token_encrypt_body(key, iv, pieces, out);
  if (!n) return unexpected(n.error());
  // Only the first *n bytes are sealed, so the tag follows the ciphertext directly even when out
  // is longer than the token.
  token_seal(key, out.first(*n));
  return *n;
}

Result<std::size_t, TokenError> token_encrypt_body(ByteSpan key, ByteSpan iv, std::span<const ByteSpan> pieces,
                                                   std::span<std::uint8_t> out) {
  std::atomic<std::size_t> ready{0};
  return token_encrypt_body(key, iv, pieces, out, ready);
}

namespace {

// Lays out everything but the tag. For 20 plaintext bytes, in one piece or several, total is 48 +
// 16 x 2 = 80: IV in bytes 0-15, ciphertext in 16-47, and 48-79 left for the tag.
Result<std::size_t, TokenError> encrypt_body(ByteSpan key, ByteSpan iv, std::span<const ByteSpan> pieces,
                                             std::span<std::uint8_t> out, std::atomic<std::size_t>& ready) {
  if (key.size() != kTokenKeyLen) return unexpected(TokenError::InvalidKeyLength);
  if (iv.size() != kTokenIvLen) return unexpected(TokenError::InvalidIvLength);
  std::size_t n = 0;
  for (const ByteSpan& p : pieces) n += p.size();
  const std::size_t total = token_length(n);
  if (out.size() < total) return unexpected(TokenError::BufferTooSmall);
  auto aes = crypto::AesCbc::encryptor(key.subspan(32, 32), iv);
  if (!aes) return unexpected(TokenError::CipherFailure);
  // The ciphertext goes straight into the token, piece after piece, in
  // runs of 64 KiB after each of which the bytes written so far are
  // announced: a resource encrypts megabytes in one token, and its tag and
  // part hashes follow close behind.
  constexpr std::size_t kRun = 64 * 1024;
  std::memcpy(out.data(), iv.data(), iv.size());
  std::size_t o = kTokenIvLen;
  for (const ByteSpan& p : pieces) {
    for (std::size_t at = 0; at < p.size(); at += kRun) {
      // The output window ends where the tag begins. CBC puts out whole blocks, so *w can differ
      // from the input length when pieces are not multiples of 16; o has to follow *w.
      auto w = aes->update(p.subspan(at, std::min(kRun, p.size() - at)), out.subspan(o, total - kTokenTagLen - o));
      if (!w) return unexpected(TokenError::CipherFailure);
      o += *w;
      if (*w > 0) publish(ready, o);
    }
  }
  // finish adds the padded last block, and the count must then land exactly on the start of the
  // tag.
  auto w = aes->finish(out.subspan(o, total - kTokenTagLen - o));
  if (!w || o + *w != total - kTokenTagLen) return unexpected(TokenError::CipherFailure);
  return total;
}

}  // namespace

// Publishes an end state on every path, argument errors included, or a follower would wait
// forever. The block written by finish is announced only here: an 80-byte token ends with a count
// of 48.
Result<std::size_t, TokenError> token_encrypt_body(ByteSpan key, ByteSpan iv, std::span<const ByteSpan> pieces,
                                                   std::span<std::uint8_t> out, std::atomic<std::size_t>& ready) {
  auto r = encrypt_body(key, iv, pieces, out, ready);
  // Whoever follows stops waiting either way.
  publish(ready, r ? *r - kTokenTagLen : kProgressFailed);
  return r;
}

// token must span exactly the token's length, as the loop ends only when the hashed count reaches
// its size less 32. A failure may come after some bytes were hashed; the tag area is then left
// untouched.
bool token_seal_following(ByteSpan key, std::span<std::uint8_t> token, const std::atomic<std::size_t>& ready) {
  const std::size_t body = token.size() - kTokenTagLen;
  crypto::HmacSha256 mac(key.first(32));
  std::size_t done = 0;
  while (done < body) {
    const std::size_t r = wait_past(ready, done);
    if (r == kProgressFailed) return false;
    const std::size_t upto = std::min(r, body);
    mac.update(ByteSpan(token.data() + done, upto - done));
    done = upto;
  }
  const auto tag = mac.finish();
  std::memcpy(token.data() + body, tag.data(), tag.size());
  return true;
}

void token_seal(ByteSpan key, std::span<std::uint8_t> token) {
  const std::size_t body = token.size() - kTokenTagLen;
  const auto tag = crypto::hmac_sha256(key.first(32), ByteSpan(token.data(), body));
  std::memcpy(token.data() + body, tag.data(), tag.size());
}

Result<Bytes, TokenError> token_encrypt_vec(ByteSpan key, ByteSpan iv, ByteSpan plaintext) {
  Bytes out(token_length(plaintext.size()));
  auto n = token_encrypt(key, iv, plaintext, out);
  if (!n) return unexpected(n.error());
  out.resize(*n);
  return out;
}

// Checks go from lengths to tag to ciphertext shape. A 70-byte token gives TagMismatch unless its
// tag fits, and only then InvalidCiphertext for its 22 ciphertext bytes. Padding is looked at
// last, so an altered token gives TagMismatch whatever its padding.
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

namespace orvim::reticulum {
namespace {

// Calls `fn` with the runs of the concatenated `pieces` that fall in
// [from, to), in order.
template <typename Fn>
void for_each_run(std::span<const ByteSpan> pieces, std::size_t from, std::size_t to, Fn&& fn) {
  // The offset of the current piece in the whole. With pieces of 40 and 50 bytes and the range
  // [16, 58), fn gets bytes 16-39 of the first and 0-17 of the second. Empty pieces cause no call.
  std::size_t at = 0;
  for (const ByteSpan& p : pieces) {
    const std::size_t lo = std::max(from, at), hi = std::min(to, at + p.size());
    if (lo < hi) fn(p.subspan(lo - at, hi - lo));
    at += p.size();
    if (at >= to) break;
  }
}

// The token's total length, or the error token_decrypt gives for it.
Result<std::size_t, TokenError> pieces_length(ByteSpan key, std::span<const ByteSpan> pieces) {
  if (key.size() != kTokenKeyLen) return unexpected(TokenError::InvalidKeyLength);
  std::size_t total = 0;
  for (const ByteSpan& p : pieces) total += p.size();
  // The minimum lets callers subtract the IV and tag lengths without wrapping, and leaves at least
  // 16 bytes of ciphertext.
  if (total < kTokenMinLen) return unexpected(TokenError::TooShort);
  return total;
}

}  // namespace

Result<void, TokenError> token_pieces_authentic(ByteSpan key, std::span<const ByteSpan> pieces) {
  auto total = pieces_length(key, pieces);
  if (!total) return unexpected(total.error());
  const std::size_t body = *total - kTokenTagLen;
  crypto::HmacSha256 mac(key.first(32));
  for_each_run(pieces, 0, body, [&](ByteSpan run) { mac.update(run); });
  // The tag may straddle the last two pieces.
  std::array<std::uint8_t, kTokenTagLen> tag{};
  std::size_t t = 0;
  for_each_run(pieces, body, *total, [&](ByteSpan run) {
    std::memcpy(tag.data() + t, run.data(), run.size());
    t += run.size();
  });
  auto computed = mac.finish();
  const bool ok = ct_equal(computed, tag);
  // This is the right tag for the bytes received even when the check fails, so it is not left on
  // the stack.
  secure_wipe(computed.data(), computed.size());
  if (!ok) return unexpected(TokenError::TagMismatch);
  return {};
}

Result<std::size_t, TokenError> token_pieces_decrypt(ByteSpan key, std::span<const ByteSpan> pieces, std::size_t skip,
                                                     std::span<std::uint8_t> out,
                                                     const std::function<void(ByteSpan)>& consume) {
  auto total = pieces_length(key, pieces);
  if (!total) return unexpected(total.error());
  const std::size_t ct_len = *total - kTokenIvLen - kTokenTagLen;
  if (ct_len == 0 || ct_len % 16 != 0) return unexpected(TokenError::InvalidCiphertext);
  if (out.size() < ct_len) return unexpected(TokenError::BufferTooSmall);
  std::array<std::uint8_t, kTokenIvLen> iv{};
  std::size_t i = 0;
  for_each_run(pieces, 0, kTokenIvLen, [&](ByteSpan run) {
    std::memcpy(iv.data() + i, run.data(), run.size());
    i += run.size();
  });
  auto aes = crypto::AesCbc::decryptor(key.subspan(32, 32), iv);
  if (!aes) return unexpected(TokenError::CipherFailure);
  std::size_t produced = 0;  // plaintext bytes out of the cipher, skipped ones included
  std::size_t kept = 0;      // bytes in `out`
  // `w` bytes just written at out[kept]: the skipped ones are moved over
  // (at most one run, still in cache) and the rest handed on.
  auto took = [&](std::size_t w) {
    // With skip 20 and two writes of 16 bytes, the first is dropped whole and kept stays 0, so the
    // second lands in the same place; it loses 4 bytes, and the other 12 move to the front and go
    // to consume.
    const std::size_t drop = produced < skip ? std::min(skip - produced, w) : 0;
    if (drop > 0) std::memmove(out.data() + kept, out.data() + kept + drop, w - drop);
    produced += w;
    if (w > drop) consume(ByteSpan(out.data() + kept, w - drop));
    kept += w - drop;
  };
  // Runs of 64 KiB: decrypted and handed on while they sit in cache.
  constexpr std::size_t kRun = 64 * 1024;
  // The return in the lambda leaves only the current piece; this flag keeps later pieces away from
  // the cipher after an error.
  bool failed = false;
  for_each_run(pieces, kTokenIvLen, kTokenIvLen + ct_len, [&](ByteSpan run) {
    for (std::size_t at = 0; at < run.size() && !failed; at += kRun) {
      auto w = aes->update(run.subspan(at, std::min(kRun, run.size() - at)), out.subspan(kept));
      if (!w) {
        failed = true;
        return;
      }
      took(*w);
    }
  });
  if (failed) return unexpected(TokenError::CipherFailure);
  // By the time bad padding shows up here, consume may already have been given earlier plaintext.
  auto w = aes->finish(out.subspan(kept));
  if (!w) return unexpected(TokenError::InvalidPadding);
  took(*w);
  return produced;
}

// expected_len only sizes the reservation: 80 reserves 32 bytes, and 48 or less reserves none
// instead of wrapping. The AES half of the key is copied because the cipher cannot be set up
// before the IV has arrived. A wrong key length is remembered and reported by finish.
TokenReader::TokenReader(ByteSpan key, std::size_t skip, std::size_t expected_len,
                         std::function<void(ByteSpan)> consume)
    : skip_(skip), consume_(std::move(consume)) {
  if (key.size() != kTokenKeyLen) {
    key_ok_ = false;
    return;
  }
  mac_.emplace(key.first(32));
  std::memcpy(aes_key_.data(), key.data() + 32, aes_key_.size());
  plain_.reserve(expected_len > kTokenIvLen + kTokenTagLen ? expected_len - kTokenIvLen - kTokenTagLen : 0);
}

TokenReader::~TokenReader() {
  // The key is still here only if the IV never arrived in full; otherwise absorb has already wiped
  // it.
  secure_wipe(aes_key_.data(), aes_key_.size());
  secure_wipe(plain_.data(), plain_.size());
}

// Passes bytes on once 32 later ones exist, since until then they may belong to the tag. With a
// full tail, a 10-byte piece pushes out the 10 oldest tail bytes and 22 move forward; a 100-byte
// piece pushes out all 32, followed by its own first 68. The tail goes first because MAC and CBC
// both depend on order.
void TokenReader::feed(ByteSpan piece) {
  if (!key_ok_) return;
  // Everything but the last 32 bytes seen so far is tag-covered body.
  const std::size_t seen = tail_len_ + piece.size();
  if (seen <= kTokenTagLen) {
    std::memcpy(tail_.data() + tail_len_, piece.data(), piece.size());
    tail_len_ = seen;
    return;
  }
  const std::size_t out = seen - kTokenTagLen;
  const std::size_t from_tail = std::min(out, tail_len_);
  absorb(ByteSpan(tail_.data(), from_tail));
  absorb(piece.first(out - from_tail));
  // The new tail: what the tail kept, then the end of the piece.
  const std::size_t keep = tail_len_ - from_tail;
  std::memmove(tail_.data(), tail_.data() + from_tail, keep);
  const ByteSpan rest = piece.subspan(out - from_tail);
  std::memcpy(tail_.data() + keep, rest.data(), rest.size());
  tail_len_ = keep + rest.size();
}

void TokenReader::absorb(ByteSpan run) {
  if (run.empty()) return;
  mac_->update(run);
  // The IV may be spread over several calls. It goes into the MAC like all other bytes but not
  // into the cipher.
  if (absorbed_ < kTokenIvLen) {
    const std::size_t take = std::min(kTokenIvLen - absorbed_, run.size());
    std::memcpy(iv_.data() + absorbed_, run.data(), take);
    absorbed_ += take;
    run = run.subspan(take);
    if (absorbed_ == kTokenIvLen) {
      auto aes = crypto::AesCbc::decryptor(aes_key_, iv_);
      secure_wipe(aes_key_.data(), aes_key_.size());
      if (aes) aes_.emplace(std::move(*aes));
      else failed_ = true;
    }
  }
  absorbed_ += run.size();
  decrypt(run);
}

void TokenReader::decrypt(ByteSpan run) {
  // After a cipher failure absorb still feeds the MAC, so that finish can report a bad tag ahead
  // of it.
  if (failed_ || !aes_) return;
  // Decrypted a block at a time into memory that stays in cache, hashed
  // there and appended: growing the plaintext by resizing it first would
  // fill it with zeros, a pass over cold memory of its own.
  constexpr std::size_t kBlock = 16 * 1024;
  constexpr std::size_t kAppend = 2048;
  std::array<std::uint8_t, kBlock + 16> block;  // an update may also write the block held back
  for (std::size_t at = 0; at < run.size(); at += kBlock) {
    auto w = aes_->update(run.subspan(at, std::min(kBlock, run.size() - at)), block);
    if (!w) {
      // Leaving by break keeps the wipe of block below on this path too.
      failed_ = true;
      break;
    }
    const std::size_t drop = produced_ < skip_ ? std::min(skip_ - produced_, *w) : 0;
    produced_ += *w;
    if (*w == drop) continue;
    const ByteSpan out(block.data() + drop, *w - drop);
    // Appended a few kilobytes at a time: a longer copy would go to the
    // C library's string-move instruction, which on some processors moves
    // into cold memory at a fraction of the speed of vector stores.
    for (std::size_t k = 0; k < out.size(); k += kAppend) {
      const ByteSpan piece = out.subspan(k, std::min(kAppend, out.size() - k));
      plain_.insert(plain_.end(), piece.begin(), piece.end());
    }
    // The span points into block, which the next round overwrites and the end wipes, so consume
    // must not hold on to it.
    consume_(out);
  }
  secure_wipe(block.data(), block.size());
}

Result<std::size_t, TokenError> TokenReader::finish() {
  if (!key_ok_) return unexpected(TokenError::InvalidKeyLength);
  const std::size_t total = absorbed_ + tail_len_;
  if (total < kTokenMinLen) return unexpected(TokenError::TooShort);
  // With 64 bytes or more in total, tail_ is full and holds exactly the tag. A cipher failure
  // noted earlier is reported only after the tag has matched.
  auto computed = mac_->finish();
  const bool ok = ct_equal(computed, tail_);
  secure_wipe(computed.data(), computed.size());
  if (!ok) return unexpected(TokenError::TagMismatch);
  const std::size_t ct_len = total - kTokenIvLen - kTokenTagLen;
  if (ct_len == 0 || ct_len % 16 != 0) return unexpected(TokenError::InvalidCiphertext);
  if (failed_ || !aes_) return unexpected(TokenError::CipherFailure);
  std::array<std::uint8_t, 16> last{};
  auto w = aes_->finish(last);
  if (!w) return unexpected(TokenError::InvalidPadding);
  const std::size_t drop = produced_ < skip_ ? std::min(skip_ - produced_, *w) : 0;
  produced_ += *w;
  const std::size_t kept = plain_.size();
  plain_.insert(plain_.end(), last.begin() + static_cast<std::ptrdiff_t>(drop), last.begin() + static_cast<std::ptrdiff_t>(*w));
  secure_wipe(last.data(), last.size());
  // last is wiped by now, so consume reads the final bytes from their place in plain_.
  if (*w > drop) consume_(ByteSpan(plain_.data() + kept, *w - drop));
  return produced_;
}

}  // namespace orvim::reticulum

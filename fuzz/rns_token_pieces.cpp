// A token read in pieces (the parts of a resource) on hostile input, against
// the whole-token reader: input = 64-byte key | cut seed | token bytes. With
// the seed's top bit set the harness tags the bytes itself, so the cipher
// and the padding are reached, not only the tag. The two-pass reader and
// the reader fed while pieces arrive must give token_decrypt's plaintext or
// its error, wherever the seed cuts.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "orvim-crypto/hash.hpp"
#include "reticulum-core/crypto/token.hpp"

using namespace orvim;
using namespace orvim::reticulum;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kTokenKeyLen + 1) return 0;
  const ByteSpan key(data, kTokenKeyLen);
  std::uint8_t seed = data[kTokenKeyLen];
  Bytes token(data + kTokenKeyLen + 1, data + size);
  if ((seed & 0x80) && token.size() >= kTokenTagLen) {
    const auto tag = crypto::hmac_sha256(key.first(32), ByteSpan(token).first(token.size() - kTokenTagLen));
    std::copy(tag.begin(), tag.end(), token.end() - kTokenTagLen);
  }
  std::vector<ByteSpan> pieces;
  for (std::size_t at = 0; at < token.size();) {
    seed = static_cast<std::uint8_t>(seed * 37 + 11);
    const std::size_t len = std::min<std::size_t>(token.size() - at, seed % 41);
    pieces.push_back(ByteSpan(token).subspan(at, len));
    at += len;
  }
  const std::size_t skip = seed % 6;
  auto whole = token_decrypt(key, token);

  auto authentic = token_pieces_authentic(key, pieces);
  Bytes out(token.size()), consumed;
  auto decrypted = token_pieces_decrypt(key, pieces, skip, out, [&](ByteSpan r) { consumed.insert(consumed.end(), r.begin(), r.end()); });
  Bytes streamed;
  TokenReader reader(key, skip, token.size(), [&](ByteSpan r) { streamed.insert(streamed.end(), r.begin(), r.end()); });
  for (ByteSpan p : pieces) reader.feed(p);
  auto read = reader.finish();

  if (!whole) {
    const TokenError two_pass = !authentic ? authentic.error() : (decrypted ? TokenError::CipherFailure : decrypted.error());
    if (two_pass != whole.error() || read || read.error() != whole.error()) std::abort();
    return 0;
  }
  const Bytes want(whole->begin() + static_cast<std::ptrdiff_t>(std::min(skip, whole->size())), whole->end());
  if (!authentic || !decrypted || *decrypted != whole->size() || consumed != want ||
      Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(want.size())) != want)
    std::abort();
  if (!read || *read != whole->size() || streamed != want || reader.plaintext() != want) std::abort();
  return 0;
}
